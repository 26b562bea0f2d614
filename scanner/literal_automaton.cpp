#include "scanner/literal_automaton.h"

#include <algorithm>
#include <deque>
#include <map>

namespace vestrel {

LiteralAutomaton::LiteralAutomaton(const std::vector<std::u16string>& literals)
    : literalCount_(literals.size()), classOf_(0x10000, 0) {
  // Only the code units that literals use get a class of their own; every
  // other unit sends the automaton back to its root.
  for (const auto& literal : literals) {
    longestLiteral_ = std::max(longestLiteral_, literal.size());
    for (const char16_t unit : literal) {
      if (classOf_[unit] == 0) classOf_[unit] = static_cast<std::uint16_t>(classCount_++);
    }
  }

  // The trie, with sparse children while it grows.
  std::vector<std::map<std::uint16_t, std::uint32_t>> children(1);
  literalEndingAt_.assign(1, kNoState);
  for (std::uint32_t id = 0; id < literals.size(); ++id) {
    if (literals[id].empty()) continue;
    std::uint32_t state = 0;
    for (const char16_t unit : literals[id]) {
      const std::uint16_t cls = classOf_[unit];
      auto found = children[state].find(cls);
      if (found == children[state].end()) {
        const auto next = static_cast<std::uint32_t>(children.size());
        children[state].emplace(cls, next);
        children.emplace_back();
        literalEndingAt_.push_back(kNoState);
        state = next;
      } else {
        state = found->second;
      }
    }
    literalEndingAt_[state] = id;
  }
  stateCount_ = children.size();

  // Breadth-first: each state's failure state is already complete when the
  // state is reached, so its missing transitions can be copied from there.
  std::vector<std::uint32_t> failure(stateCount_, 0);
  outputLink_.assign(stateCount_, kNoState);
  std::vector<std::uint32_t> next(stateCount_ * classCount_, 0);
  std::deque<std::uint32_t> queue;
  for (const auto& [cls, child] : children[0]) {
    next[cls] = child;
    queue.push_back(child);
  }
  while (!queue.empty()) {
    const std::uint32_t state = queue.front();
    queue.pop_front();
    const std::uint32_t fail = failure[state];
    outputLink_[state] = literalEndingAt_[fail] != kNoState ? fail : outputLink_[fail];
    for (std::size_t cls = 0; cls < classCount_; ++cls) {
      next[state * classCount_ + cls] = next[fail * classCount_ + cls];
    }
    for (const auto& [cls, child] : children[state]) {
      failure[child] = next[fail * classCount_ + cls];
      next[state * classCount_ + cls] = child;
      queue.push_back(child);
    }
  }

  // Half-size entries when every state number fits, so that more of the
  // table stays in the cache.
  const bool narrow = stateCount_ < 0x8000;
  (narrow ? narrowTransitions_.resize(next.size()) : transitions_.resize(next.size()));
  for (std::size_t i = 0; i < next.size(); ++i) {
    const std::uint32_t target = next[i];
    const bool reports = literalEndingAt_[target] != kNoState || outputLink_[target] != kNoState;
    const std::uint32_t entry = target << 1 | (reports ? 1u : 0u);
    if (narrow) {
      narrowTransitions_[i] = static_cast<std::uint16_t>(entry);
    } else {
      transitions_[i] = entry;
    }
  }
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
  if (!narrowTransitions_.empty()) {
    Walk(narrowTransitions_.data(), text, seen, found);
  } else {
    Walk(transitions_.data(), text, seen, found);
  }
}

template <typename Entry>
void LiteralAutomaton::Walk(const Entry* transitions, std::u16string_view text, std::vector<std::uint8_t>& seen,
                            std::vector<std::uint32_t>& found) const {
  const std::uint16_t* classOf = classOf_.data();
  const std::size_t classCount = classCount_;
  auto step = [&](std::uint32_t entry, char16_t unit) -> std::uint32_t {  // entry: state << 1 | reports
    return transitions[(entry >> 1) * classCount + classOf[unit]];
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
