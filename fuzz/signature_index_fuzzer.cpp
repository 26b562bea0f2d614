// The compiled signature index against the slow search, and the wildcard
// matcher against a literal reading of its recursive definition.
//
// Input: text, then signatures, separated by 0xFF bytes; characters come
// from a narrow alphabet (ASCII plus a few letters with case mappings), so
// signatures and text meet often. Properties:
// - SignatureIndex::FindFirst gives the index of the first signature that
//   FindSignature accepts (counted by its misses), or none when it accepts
//   none;
// - WildcardMatch(subject, "*" + signature + "*") over the lower-cased texts
//   equals M(0, 0) of the definition, evaluated with memoisation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "scanner/pattern/wildcard.h"
#include "scanner/search/signature_search.h"
#include "scanner/text/text_codec.h"

namespace {

using namespace vestrel;

// M(i, j) exactly as defined: the first NUL ends either text; "remaining
// pattern is exactly one *" is tested first, "subject used up" second.
class ReferenceMatch {
 public:
  ReferenceMatch(std::u16string_view subject, std::u16string_view pattern)
      : s_(UpToNul(subject)), p_(UpToNul(pattern)), memo_((s_.size() + 1) * (p_.size() + 1), kUnknown) {}

  bool Match() {
    // Iterate from the ends so that no recursion is needed.
    for (std::size_t i = s_.size() + 1; i-- > 0;) {
      for (std::size_t j = p_.size() + 1; j-- > 0;) memo_[Slot(i, j)] = Compute(i, j);
    }
    return memo_[Slot(0, 0)] == 1;
  }

 private:
  static constexpr std::uint8_t kUnknown = 2;

  static std::u16string_view UpToNul(std::u16string_view text) {
    return text.substr(0, std::min(text.size(), text.find(u'\0')));
  }
  std::size_t Slot(std::size_t i, std::size_t j) const { return i * (p_.size() + 1) + j; }
  bool At(std::size_t i, std::size_t j) const { return memo_[Slot(i, j)] == 1; }

  std::uint8_t Compute(std::size_t i, std::size_t j) const {
    if (p_.size() - j == 1 && p_[j] == u'*') return 1;
    if (i == s_.size()) return j == p_.size();
    if (j == p_.size()) return 0;  // rule 5 with p[j] the end: never equals a character
    if (p_[j] == u'*') return At(i, j + 1) || At(i + 1, j);
    if (p_[j] == u'?') return At(i + 1, j + 1);
    return p_[j] == s_[i] && At(i + 1, j + 1);
  }

  std::u16string_view s_;
  std::u16string_view p_;
  std::vector<std::uint8_t> memo_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // the reference is quadratic
  const std::vector<std::string_view> parts = fuzz::Split(fuzz::Bytes(data, size), '\xFF');
  const std::u16string text = fuzz::NarrowAlphabetText(parts[0]);
  SignatureList signatures;
  for (std::size_t i = 1; i < parts.size(); ++i) signatures.push_back(fuzz::NarrowAlphabetText(parts[i]));

  std::u16string last = u"(unchanged)";
  std::size_t misses = 0;
  const bool found = FindSignature(text, signatures, last, [&] { ++misses; });
  const SignatureIndex index(signatures);
  const std::size_t first = index.FindFirst(text);
  if (found) {
    VESTREL_FUZZ_CHECK(first == misses);
    VESTREL_FUZZ_CHECK(last == signatures[first]);
  } else {
    VESTREL_FUZZ_CHECK(first == SignatureIndex::npos);
    VESTREL_FUZZ_CHECK(last == u"(unchanged)");
  }

  const std::u16string subject = AnsiLowerCase(text);
  for (const auto& signature : signatures) {
    const std::u16string pattern = AnsiLowerCase(u"*" + signature + u"*");
    VESTREL_FUZZ_CHECK(WildcardMatch(subject, pattern) == ReferenceMatch(subject, pattern).Match());
    // The signature as a whole pattern too: stars at its ends, or none.
    VESTREL_FUZZ_CHECK(WildcardMatch(subject, signature) == ReferenceMatch(subject, signature).Match());
  }
  return 0;
}
