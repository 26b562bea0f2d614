#include "scanner/pattern/literal_automaton.h"

#include <algorithm>
#include <cstring>

namespace vestrel {

namespace {

// The trie of the literals while it grows: each state's children in a list,
// a few per state, so that building it costs one small entry per state.
struct Trie {
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::vector<std::uint32_t> firstChild{kNone};
  std::vector<std::uint32_t> nextSibling{kNone};
  std::vector<std::uint16_t> classOf{0};  // the class of the unit that leads to the state
  std::vector<std::uint32_t> literalEndingAt{kNone};

  std::uint32_t Child(std::uint32_t state, std::uint16_t cls) {
    for (std::uint32_t child = firstChild[state]; child != kNone; child = nextSibling[child]) {
      if (classOf[child] == cls) return child;
    }
    const auto added = static_cast<std::uint32_t>(classOf.size());
    firstChild.push_back(kNone);
    nextSibling.push_back(firstChild[state]);
    classOf.push_back(cls);
    literalEndingAt.push_back(kNone);
    firstChild[state] = added;
    return added;
  }
};

}  // namespace

LiteralAutomaton::LiteralAutomaton(const std::vector<std::u16string>& literals, std::size_t denseTableBytes)
    : literalCount_(literals.size()), classOf_(0x10000, 0), denseTableBytes_(denseTableBytes) {
  // Only the code units that literals use get a class of their own; every
  // other unit sends the automaton back to its root.
  Trie trie;
  for (std::uint32_t id = 0; id < literals.size(); ++id) {
    longestLiteral_ = std::max(longestLiteral_, literals[id].size());
    if (literals[id].empty()) continue;
    std::uint32_t state = 0;
    for (const char16_t unit : literals[id]) {
      if (classOf_[unit] == 0) classOf_[unit] = static_cast<std::uint16_t>(classCount_++);
      state = trie.Child(state, classOf_[unit]);
    }
    trie.literalEndingAt[state] = id;
  }
  stateCount_ = trie.classOf.size();

  // States are numbered breadth-first: a state's failure state (a proper
  // suffix, so nearer the root) then always comes before it, and the states
  // a walk visits most, those near the root, share the first rows.
  std::vector<std::uint32_t> order;  // trie state by number
  order.reserve(stateCount_);
  order.push_back(0);
  std::vector<std::uint32_t> numberOf(stateCount_, 0);
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (std::uint32_t child = trie.firstChild[order[i]]; child != Trie::kNone; child = trie.nextSibling[child]) {
      numberOf[child] = static_cast<std::uint32_t>(order.size());
      order.push_back(child);
    }
  }
  literalEndingAt_.resize(stateCount_);
  for (std::size_t s = 0; s < stateCount_; ++s) literalEndingAt_[s] = trie.literalEndingAt[order[s]];

  // Half-size entries when every state number fits, so that more of the
  // table stays in the cache.
  if (stateCount_ < 0x8000) {
    Build(narrowTransitions_, trie, order, numberOf);
  } else {
    Build(transitions_, trie, order, numberOf);
  }
}

template <typename Entry, typename TrieType>
void LiteralAutomaton::Build(std::unique_ptr<Entry[]>& table, const TrieType& trie,
                             const std::vector<std::uint32_t>& order, const std::vector<std::uint32_t>& numberOf) {
  // Rows for the states nearest the root, as many as fit the budget: a walk
  // over text spends nearly all its steps there. The states beyond, mostly
  // the inner states of single long literals, keep their children in a list.
  denseStates_ = std::clamp<std::size_t>(denseTableBytes_ / (classCount_ * sizeof(Entry)), 1, stateCount_);
  table = std::make_unique_for_overwrite<Entry[]>(denseStates_ * classCount_);
  Entry* transitions = table.get();
  sparseFailure_.assign(stateCount_ - denseStates_, 0);
  sparseFirstChild_.assign(stateCount_ - denseStates_ + 1, 0);
  sparseChildClass_.clear();
  sparseChildEntry_.clear();

  // States are completed in number order. A dense row is written once: a
  // copy of the failure state's row (complete already, as that state comes
  // first), then the state's own children. The table is never cleared
  // first: a table of megabytes costs as much to clear as to fill, most of
  // it in first touches of its pages.
  std::vector<std::uint32_t> failure(stateCount_, 0);
  outputLink_.assign(stateCount_, kNoState);
  for (std::uint32_t state = 0; state < stateCount_; ++state) {
    const std::uint32_t fail = failure[state];
    const bool dense = state < denseStates_;
    Entry* row = dense ? transitions + std::size_t{state} * classCount_ : nullptr;
    if (state == 0) {
      std::fill(row, row + classCount_, Entry{0});  // the root never reports: no literal is empty
    } else if (dense) {
      std::memcpy(row, transitions + std::size_t{fail} * classCount_, classCount_ * sizeof(Entry));
    } else {
      sparseFailure_[state - denseStates_] = fail;
      sparseFirstChild_[state - denseStates_] = static_cast<std::uint32_t>(sparseChildClass_.size());
    }
    for (std::uint32_t child = trie.firstChild[order[state]]; child != TrieType::kNone;
         child = trie.nextSibling[child]) {
      const std::uint16_t cls = trie.classOf[child];
      const std::uint32_t number = numberOf[child];
      // The child's failure state: where the failure state leads on the
      // same unit (for the root's children, the root). It is nearer the root
      // than the child, so its own output link is known.
      const std::uint32_t childFail = state == 0 ? 0 : Step(transitions, fail, cls) >> 1;
      failure[number] = childFail;
      outputLink_[number] = literalEndingAt_[childFail] != kNoState ? childFail : outputLink_[childFail];
      const bool reports = literalEndingAt_[number] != kNoState || outputLink_[number] != kNoState;
      const std::uint32_t entry = number << 1 | (reports ? 1u : 0u);
      if (dense) {
        row[cls] = static_cast<Entry>(entry);
      } else {
        sparseChildClass_.push_back(cls);
        sparseChildEntry_.push_back(entry);
      }
    }
  }
  sparseFirstChild_.back() = static_cast<std::uint32_t>(sparseChildClass_.size());
}

template <typename Entry>
std::uint32_t LiteralAutomaton::Step(const Entry* transitions, std::uint32_t state, std::uint16_t cls) const {
  // A state without a row: its own children, else the failure state's way
  // on, until a state with a row. Each failure leads nearer the root.
  while (state >= denseStates_) {
    const std::size_t sparse = state - denseStates_;
    for (std::uint32_t k = sparseFirstChild_[sparse]; k < sparseFirstChild_[sparse + 1]; ++k) {
      if (sparseChildClass_[k] == cls) return sparseChildEntry_[k];
    }
    state = sparseFailure_[sparse];
  }
  return transitions[std::size_t{state} * classCount_ + cls];
}

void LiteralAutomaton::ReportOutputs(std::uint32_t state, std::vector<std::uint8_t>& seen,
                                     std::vector<std::uint32_t>& found) const {
  for (std::uint32_t s = state; s != kNoState; s = outputLink_[s]) {
    const std::uint32_t id = literalEndingAt_[s];
    if (id == kNoState || seen[id]) continue;
    seen[id] = 1;
    found.push_back(id);
  }
}

void LiteralAutomaton::FindAll(std::u16string_view text, std::vector<std::uint8_t>& seen,
                               std::vector<std::uint32_t>& found) const {
  if (narrowTransitions_) {
    Walk(narrowTransitions_.get(), text, seen, found);
  } else {
    Walk(transitions_.get(), text, seen, found);
  }
}

template <typename Entry>
void LiteralAutomaton::Walk(const Entry* transitions, std::u16string_view text, std::vector<std::uint8_t>& seen,
                            std::vector<std::uint32_t>& found) const {
  const std::uint16_t* classOf = classOf_.data();
  const std::size_t classCount = classCount_;
  const std::size_t denseStates = denseStates_;
  auto step = [&](std::uint32_t entry, char16_t unit) -> std::uint32_t {  // entry: state << 1 | reports
    const std::uint32_t state = entry >> 1;
    if (state < denseStates) [[likely]] {
      return transitions[state * classCount + classOf[unit]];
    }
    return Step(transitions, state, classOf[unit]);
  };

  // Each step waits for the previous one's table look-up, so one walk over
  // the text is bound by memory latency. Four walks over four stretches of
  // it, interleaved, keep four look-ups in flight. A stretch starts early by
  // the longest literal less one unit, so a literal that ends in it is seen
  // whole; one seen twice is reported once all the same.
  constexpr std::size_t kWalks = 4;
  const std::size_t overlap = longestLiteral_ > 0 ? longestLiteral_ - 1 : 0;
  std::size_t done = 0;
  if (text.size() >= kWalks * (overlap + 64)) {
    const std::size_t stretch = text.size() / kWalks;
    const char16_t* starts[kWalks];
    for (std::size_t w = 0; w < kWalks; ++w) starts[w] = text.data() + (w == 0 ? 0 : w * stretch - overlap);
    const std::size_t length = stretch + overlap;  // the first walk reads overlap units into the second stretch
    std::uint32_t entries[kWalks] = {};
    for (std::size_t i = 0; i < length; ++i) {
      for (std::size_t w = 0; w < kWalks; ++w) entries[w] = step(entries[w], starts[w][i]);
      if ((entries[0] | entries[1] | entries[2] | entries[3]) & 1u) {
        for (std::size_t w = 0; w < kWalks; ++w) {
          if (entries[w] & 1u) ReportOutputs(entries[w] >> 1, seen, found);
        }
      }
    }
    // The last walk goes on to the end of the text.
    std::uint32_t entry = entries[kWalks - 1];
    for (const char16_t* unit = starts[kWalks - 1] + length; unit < text.data() + text.size(); ++unit) {
      entry = step(entry, *unit);
      if (entry & 1u) ReportOutputs(entry >> 1, seen, found);
    }
    done = text.size();
  }
  std::uint32_t entry = 0;
  for (std::size_t i = done; i < text.size(); ++i) {
    entry = step(entry, text[i]);
    if (entry & 1u) ReportOutputs(entry >> 1, seen, found);
  }
}

}  // namespace vestrel
