// Finds which of a fixed set of literals occur in a text, in one pass: an
// Aho-Corasick automaton over UTF-16 code units, compiled to a dense table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel {

class LiteralAutomaton {
 public:
  // Literal ids are positions in this list; the literals must be distinct.
  // Empty literals are never found.
  explicit LiteralAutomaton(const std::vector<std::u16string>& literals);

  std::size_t literalCount() const { return literalCount_; }
  std::size_t stateCount() const { return stateCount_; }

  // Appends to found the id of every literal that occurs in text, once each.
  // seen has one entry per literal, all zero on entry; the entries of the
  // found ids are left set (the caller clears them for the next text).
  void FindAll(std::u16string_view text, std::vector<std::uint8_t>& seen, std::vector<std::uint32_t>& found) const;

 private:
  static constexpr std::uint32_t kNoState = 0xFFFFFFFFu;

  template <typename Entry>
  void Walk(const Entry* transitions, std::u16string_view text, std::vector<std::uint8_t>& seen,
            std::vector<std::uint32_t>& found) const;
  void ReportOutputs(std::uint32_t state, std::vector<std::uint8_t>& seen, std::vector<std::uint32_t>& found) const;

  std::size_t literalCount_ = 0;
  std::size_t longestLiteral_ = 0;
  std::size_t stateCount_ = 0;
  std::size_t classCount_ = 1;  // class 0: a code unit that no literal holds
  std::vector<std::uint16_t> classOf_;  // one entry per code unit
  // transitions_[state * classCount_ + class] = next state << 1 | (next state
  // or one of its suffixes ends a literal), so the scan loop tests one bit.
  // Only one of the two is filled: the narrow one when the states fit.
  std::vector<std::uint32_t> transitions_;
  std::vector<std::uint16_t> narrowTransitions_;
  std::vector<std::uint32_t> literalEndingAt_;  // per state, or kNoState
  std::vector<std::uint32_t> outputLink_;       // nearest proper suffix state ending a literal, or kNoState
};

}  // namespace vestrel
