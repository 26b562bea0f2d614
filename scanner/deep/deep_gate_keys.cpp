// How the deep gate is built from the deep signatures: each signature's
// keys (the runs its deep view must hold, as squeezed bytes), their
// expressions for the byte matcher, and the matcher itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "scanner/deep/deep_gate.h"
#include "scanner/deep/deep_gate_bytes.h"
#include "scanner/text/text_codec.h"

namespace vestrel {

using namespace deep_gate_bytes;

const char* DeepGate::TriggerName(std::size_t trigger) {
  static constexpr const char* kNames[] = {"not code-page text",
                                           "escape",
                                           "%XX",
                                           "character code",
                                           "decoder",
                                           "comment gap",
                                           "blank escape gap",
                                           "line continuation",
                                           "script-encoded block",
                                           "folding character",
                                           "concatenation gap"};
  return trigger < static_cast<std::size_t>(kTriggerCount) ? kNames[trigger] : "?";
}

std::string DeepGate::VerdictText(const FilterVerdict& verdict) {
  switch (verdict.kind) {
    case FilterVerdict::Kind::RuledOut: return "ruled out";
    case FilterVerdict::Kind::Always: return "every file passes";
    case FilterVerdict::Kind::Trigger: return std::string("trigger: ") + TriggerName(verdict.which);
    case FilterVerdict::Kind::Signature: return "keys of signature " + std::to_string(verdict.which);
  }
  return "?";
}

std::vector<std::string> DeepGate::KeysOf(std::u16string_view signature) {
  constexpr auto kMinWords = static_cast<std::ptrdiff_t>(kMinKeyBytes);
  std::vector<std::string> keys;
  std::string key;
  const auto add = [&keys, &key] {
    // Wildcards at either end say nothing; a long key is cut in parts that
    // must all occur (the gate reads keys of at most kMaxKeyLength).
    for (std::size_t at = 0; at < key.size(); at += kMaxKeyLength) {
      std::string part = key.substr(at, kMaxKeyLength);
      const std::size_t first = part.find_first_not_of(kWildcard);
      if (first == npos) continue;
      part = part.substr(first, part.find_last_not_of(kWildcard) - first + 1);
      if (std::find(keys.begin(), keys.end(), part) == keys.end()) keys.push_back(part);
    }
    key.clear();
  };
  for (const char16_t c : signature) {
    if (c == u'*' || c == 0) {
      add();
    } else if (c == u'?' || c >= 0x80) {
      key.push_back(kWildcard);  // one character of the view: at most one squeezed byte
      // A run of wildcards after a piece of one character ("$???") cuts
      // the key: each part must occur anyway, and every gap after a "$"
      // would have the key looked back at. So does a long run after any
      // piece: every gap is looked back at as far as the longest run
      // reaches.
      if (key.size() > kLongestWildcardRun &&
          key.find_first_not_of(kWildcard, key.size() - kLongestWildcardRun - 1) == npos) {
        add();
      } else if (key.size() > kCutWildcards && key.find_first_not_of(kWildcard, key.size() - kCutWildcards) == npos) {
        const std::size_t pieceEnd = key.size() - kCutWildcards;
        if (key[pieceEnd - 1] != kWildcard && (pieceEnd == 1 || key[pieceEnd - 2] == kWildcard)) add();
      }
    } else if (!IsSqueezed(static_cast<unsigned char>(c))) {
      key.push_back(static_cast<char>(Lower(static_cast<unsigned char>(c))));
    }
  }
  add();
  // Keys with words in them are rare in clean code; short runs of
  // punctuation (");$") are everywhere. Since every key of a signature must
  // occur, the weak ones can go: the keys with kMinKeyBytes word characters
  // or kMinPunctuationBytes characters, when some key has the words; else
  // the one with the most word characters, then bytes.
  const auto words = [](const std::string& k) { return std::count_if(k.begin(), k.end(), IsIdentByte); };
  const auto strong = [&](const std::string& k) {
    return words(k) >= kMinWords || std::count_if(k.begin(), k.end(), [](char c) { return c != kWildcard; }) >=
                                        static_cast<std::ptrdiff_t>(kMinPunctuationBytes);
  };
  if (std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return words(k) >= kMinWords; })) {
    std::erase_if(keys, [&](const std::string& k) { return !strong(k); });
  } else if (!keys.empty()) {
    const auto best = std::max_element(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
      return std::pair(words(a), a.size()) < std::pair(words(b), b.size());
    });
    keys = {*best};
  }
  return keys;
}

std::string DeepGate::KeyExpression(std::string_view key) {
  std::string expression;
  for (std::size_t k = 0; k < key.size();) {
    if (key[k] == kWildcard) {
      std::size_t run = 0;
      while (k < key.size() && key[k] == kWildcard) ++run, ++k;
      expression += ".{0," + std::to_string(run) + "}";
      continue;
    }
    const auto b = static_cast<unsigned char>(key[k++]);
    if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
      expression.push_back(static_cast<char>(b));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      expression += "\\x";
      expression.push_back(kHex[b >> 4]);
      expression.push_back(kHex[b & 15]);
    }
  }
  return expression;
}

std::string DeepGate::Squeeze(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (!IsSqueezed(b)) out.push_back(static_cast<char>(Lower(b)));
  }
  return out;
}

DeepGate::DeepGate(const SignatureList& deepSignatures, const std::string& cacheFolder)
    : matcher_(Build(deepSignatures, cacheFolder)) {
  // Each key's place among the matcher's keys, to hand over the keys made
  // at gaps.
  std::unordered_map<std::string, std::uint32_t> places;
  const std::vector<std::string>& patterns = matcher_.patterns();
  for (std::size_t p = matcher_.triggerCount(); p < patterns.size(); ++p) {
    places.emplace(patterns[p], static_cast<std::uint32_t>(p - matcher_.triggerCount()));
  }
  matcherKeys_.reserve(keys_.size());
  for (const std::string& key : keys_) {
    const auto it = places.find(KeyExpression(key));
    matcherKeys_.push_back(it == places.end() ? kNoMatcherKey : it->second);
  }
}

ByteKeyMatcher DeepGate::Build(const SignatureList& deepSignatures, const std::string& cacheFolder) {
  std::vector<std::vector<ByteKey>> expressions;
  std::vector<bool> never;
  std::unordered_set<std::string> seen;  // every key once in keys_
  for (const std::u16string& signature : deepSignatures) {
    const bool empty = IsEmptySignature(signature);
    const std::vector<std::string> keys = empty ? std::vector<std::string>() : KeysOf(signature);
    expressions.emplace_back();
    for (const std::string& key : keys) {
      expressions.back().push_back(KeyExpression(key));
      if (seen.insert(key).second) keys_.push_back(key);
    }
    never.push_back(empty);
  }
  // Where wildcards follow a piece of a key, and which bytes follow which.
  std::vector<std::pair<std::uint32_t, Tail>> tails;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> starts;
  std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>> spans;
  std::vector<std::pair<std::uint32_t, SpanAfter>> spansAfter;
  for (std::uint32_t id = 0; id < keys_.size(); ++id) {
    const std::string& key = keys_[id];
    for (std::size_t k = 0; k < key.size();) {
      const std::size_t end = std::min(key.size(), key.find(kWildcard, k));
      std::size_t run = 0;
      while (end + run < key.size() && key[end + run] == kWildcard) ++run;
      if (run > 0) {
        const auto last = static_cast<std::uint32_t>(key[end - 1] & 127);
        const std::uint32_t list =
            end - k == 1 ? last : 128 + (static_cast<std::uint32_t>(key[end - 2] & 127) << 7 | last);
        tails.push_back(
            {list,
             {id, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(end), static_cast<std::uint32_t>(run)}});
        mostWildcards_ = std::max(mostWildcards_, run);
      }
      k = end + run;
    }
    if (key[0] != kWildcard) starts.emplace_back(static_cast<unsigned char>(key[0]) & 127U, id);
    for (std::uint32_t k = 0; k + 1 < key.size(); ++k) {
      const auto a = static_cast<unsigned char>(key[k]);
      const auto b = static_cast<unsigned char>(key[k + 1]);
      if (a >= 128 || b >= 128) continue;
      follows_[a][b] = true;
      // By the character before too, where there is one to tell: a pair
      // alone is held in many keys.
      const unsigned w = k > 0 ? static_cast<unsigned char>(key[k - 1]) : 128U;
      if (w < 128) {
        spansAfter.push_back({SpanPair(a, b), {static_cast<unsigned char>(w), id, k}});
      } else {
        spans.push_back({SpanPair(a, b), {id, k}});
      }
      precedes_[a] = true;
    }
    for (const char c : key) {
      if (c != kWildcard) relevant_[static_cast<unsigned char>(c)] = true;
    }
  }
  constexpr std::size_t kTailLists = 128 + 128 * 128;
  // Each list with the most wildcards first (the lists keep the order given).
  std::stable_sort(tails.begin(), tails.end(),
                   [](const auto& a, const auto& b) { return a.second.wildcards > b.second.wildcards; });
  tails_ = FlatLists<Tail>(kTailLists, tails);
  tailReach_.assign(kTailLists, 0);
  for (const auto& [list, tail] : tails) {
    const auto reach = static_cast<std::uint8_t>(std::min<std::size_t>(255, tail.wildcards + 1));
    tailReach_[list] = std::max(tailReach_[list], reach);
  }
  for (std::size_t list = 0; list < kTailLists; ++list) {
    const std::size_t last = list < 128 ? list : list & 127;
    junctionReach_[last] = std::max(junctionReach_[last], tailReach_[list]);
  }
  starts_ = FlatLists<std::uint32_t>(128, starts);
  spans_ = FlatLists<std::pair<std::uint32_t, std::uint32_t>>(128 * 128, spans);
  std::stable_sort(spansAfter.begin(), spansAfter.end(),
                   [](const auto& a, const auto& b) { return a.second.before < b.second.before; });
  spansAfter_ = FlatLists<SpanAfter>(128 * 128, spansAfter);
  forward_.reserve(keys_.size());
  reverse_.reserve(keys_.size());
  for (const std::string& key : keys_) {
    forward_.emplace_back(key);
    reverse_.emplace_back(std::string(key.rbegin(), key.rend()));
  }
  for (unsigned char c = 1; c < 128; ++c) relevant_[c] = relevant_[c] || IsSqueezed(c);
  for (char32_t c = 0x80; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::u16string text(1, static_cast<char16_t>(c));
    const bool folds = AnsiLowerCaseUnit(text[0]) < 0x80;
    if (!folds && !IsWideBlank(text[0])) continue;
    if (folds) utf8Folding_.push_back(Utf8Encode(text));
    if (!AnsiCanEncode(text)) continue;
    const std::string encoded = AnsiEncode(text);
    if (folds ||
        std::any_of(encoded.begin(), encoded.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; })) {
      codePageFolding_.push_back(encoded);
    }
  }
  return ByteKeyMatcher({}, expressions, never, cacheFolder, /*expressions=*/true, /*lowerCase=*/true);
}

}  // namespace vestrel
