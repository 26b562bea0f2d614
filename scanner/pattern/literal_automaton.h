// Finds which of a fixed set of literals occur in a text, in one pass: an
// Aho-Corasick automaton over UTF-16 code units, compiled to a dense table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel {

class LiteralAutomaton {
 public:
  // Literal ids are positions in this list; the literals must be distinct.
  // Empty literals are never found. The table has rows for the states
  // nearest the root up to denseTableBytes (at least the root's); the other
  // states, a walk's rare visitors, keep lists of their children.
  static constexpr std::size_t kDenseTableBytes = std::size_t{1} << 20;
  explicit LiteralAutomaton(const std::vector<std::u16string>& literals,
                            std::size_t denseTableBytes = kDenseTableBytes);

  std::size_t literalCount() const { return literalCount_; }
  std::size_t stateCount() const { return stateCount_; }

  // Appends to found the id of every literal that occurs in text, once each.
  // seen has one entry per literal, all zero on entry; the entries of the
  // found ids are left set (the caller clears them for the next text).
  void FindAll(std::u16string_view text, std::vector<std::uint8_t>& seen, std::vector<std::uint32_t>& found) const;

 private:
  static constexpr std::uint32_t kNoState = 0xFFFFFFFFu;

  // Fills the table (its rows for the first denseStates_ states) and the
  // other states' child lists from the trie, whose states are numbered by
  // order (numberOf: the reverse).
  template <typename Entry, typename TrieType>
  void Build(std::unique_ptr<Entry[]>& table, const TrieType& trie, const std::vector<std::uint32_t>& order,
             const std::vector<std::uint32_t>& numberOf);
  // The entry that state leads to on a code unit of class cls.
  template <typename Entry>
  std::uint32_t Step(const Entry* transitions, std::uint32_t state, std::uint16_t cls) const;
  template <typename Entry>
  void Walk(const Entry* transitions, std::u16string_view text, std::vector<std::uint8_t>& seen,
            std::vector<std::uint32_t>& found) const;
  void ReportOutputs(std::uint32_t state, std::vector<std::uint8_t>& seen, std::vector<std::uint32_t>& found) const;

  std::size_t literalCount_ = 0;
  std::size_t longestLiteral_ = 0;
  std::size_t stateCount_ = 0;
  std::size_t classCount_ = 1;          // class 0: a code unit that no literal holds
  std::vector<std::uint16_t> classOf_;  // one entry per code unit
  // For states below denseStates_ (numbered breadth-first, so the nearest
  // the root): transitions_[state * classCount_ + class] = next state << 1 |
  // (next state or one of its suffixes ends a literal), so the scan loop
  // tests one bit. Only one of the two is allocated: the narrow one when the
  // states fit.
  std::size_t denseTableBytes_;
  std::size_t denseStates_ = 1;
  std::unique_ptr<std::uint32_t[]> transitions_;
  std::unique_ptr<std::uint16_t[]> narrowTransitions_;
  // The states beyond, by state - denseStates_: the failure state, and the
  // children (sparseFirstChild_[i] up to sparseFirstChild_[i + 1]) as a
  // class and the entry it leads to.
  std::vector<std::uint32_t> sparseFailure_;
  std::vector<std::uint32_t> sparseFirstChild_;
  std::vector<std::uint16_t> sparseChildClass_;
  std::vector<std::uint32_t> sparseChildEntry_;
  std::vector<std::uint32_t> literalEndingAt_;  // per state, or kNoState
  std::vector<std::uint32_t> outputLink_;       // nearest proper suffix state ending a literal, or kNoState
};

}  // namespace vestrel
