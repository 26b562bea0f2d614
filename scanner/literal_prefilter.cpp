#include "scanner/literal_prefilter.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scanner/text_codec.h"

namespace vestrel {
namespace {

bool IsKeyUnit(char16_t c) { return c >= 0x20 && c < 0x7F && c != u'"' && c != u'&' && c != u'*' && c != u'?'; }

// Characters of the code page that lower-case to ASCII (U+0130, U+212A and
// the like), as byte literals: a file holding one takes the exact path.
std::vector<std::string> FoldingTriggers() {
  std::vector<std::string> triggers;
  for (char32_t c = 0x80; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const auto unit = static_cast<char16_t>(c);
    if (AnsiLowerCaseUnit(unit) >= 0x80) continue;
    const std::u16string text(1, unit);
    if (AnsiCanEncode(text)) triggers.push_back(AnsiEncode(text));
  }
  return triggers;
}

// The file's bytes without double quotes and ampersands, as the search text
// is without them; in a buffer each thread reuses.
std::string_view WithoutQuotesAndAmpersands(std::string_view bytes) {
  thread_local std::string kept;
  if (kept.size() < bytes.size()) kept.resize(bytes.size());
  const char* in = bytes.data();
  const char* const end = in + bytes.size();
  char* out = kept.data();
#if defined(__SSE2__)
  // Most blocks of sixteen bytes hold neither: copied whole. (The output
  // never runs ahead of the input, so a block always fits.)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i ampersand = _mm_set1_epi8('&');
  for (; end - in >= 16; in += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, ampersand)));
    if (found == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
      out += 16;
      continue;
    }
    for (int i = 0; i < 16; ++i) {
      *out = in[i];
      out += (in[i] != '"' && in[i] != '&') ? 1 : 0;
    }
  }
#endif
  for (; in < end; ++in) {
    *out = *in;
    out += (*in != '"' && *in != '&') ? 1 : 0;
  }
  return {kept.data(), static_cast<std::size_t>(out - kept.data())};
}

bool StartsLikeGif89(std::string_view kept) {
  constexpr std::string_view kGif = "gif89";
  if (kept.size() < kGif.size()) return false;
  for (std::size_t i = 0; i < kGif.size(); ++i) {
    const char c = kept[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != kGif[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> LiteralPrefilter::KeysOf(std::u16string_view signature) {
  signature = signature.substr(0, std::min(signature.size(), signature.find(u'\0')));
  const std::u16string lowered = AnsiLowerCase(signature);
  std::vector<std::string> runs;  // every run of key units, in order
  std::size_t start = 0;
  for (std::size_t i = 0; i <= lowered.size(); ++i) {
    if (i < lowered.size() && IsKeyUnit(lowered[i])) continue;
    if (i > start) runs.emplace_back(lowered.begin() + static_cast<std::ptrdiff_t>(start), lowered.begin() + static_cast<std::ptrdiff_t>(i));
    start = i + 1;
  }
  const auto longest = std::max_element(runs.begin(), runs.end(),
                                        [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  if (longest == runs.end()) return {};
  if (longest->size() >= kMinKeyBytes) return {*longest};
  // Only short runs ("'^??????;$"): together they are still rare, while a
  // signature without keys would let every file through.
  std::vector<std::string> keys;
  for (std::string& run : runs) {
    if (run.size() >= kMinShortKeyBytes && std::find(keys.begin(), keys.end(), run) == keys.end()) {
      keys.push_back(std::move(run));
    }
  }
  return keys;
}

bool LiteralPrefilter::IsCodePageText(std::string_view bytes) {
  return !(bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xEF\xBB\xBF") ||
           bytes.starts_with("{\\rtf"));
}

LiteralPrefilter::LiteralPrefilter(const SignatureList& signatures, const std::string& cacheFolder)
    : matcher_(Build(signatures, cacheFolder, keylessCount_)) {}

ByteKeyMatcher LiteralPrefilter::Build(const SignatureList& signatures, const std::string& cacheFolder,
                                       std::size_t& keylessCount) {
  std::vector<std::vector<std::string>> keys;
  std::vector<bool> never;
  keylessCount = 0;
  for (const std::u16string& signature : signatures) {
    const bool empty = IsEmptySignature(signature);
    keys.push_back(empty ? std::vector<std::string>() : KeysOf(signature));
    if (!empty && keys.back().empty()) ++keylessCount;
    never.push_back(empty);
  }
  return ByteKeyMatcher(FoldingTriggers(), keys, never, cacheFolder);
}

bool LiteralPrefilter::RulesOut(std::string_view bytes) const {
  if (matcher_.passesEverything() || !IsCodePageText(bytes)) return false;
  const std::string_view kept = WithoutQuotesAndAmpersands(bytes);
  if (StartsLikeGif89(kept)) return false;
  return matcher_.Reason(kept) == ByteKeyMatcher::kNoMatch;
}

}  // namespace vestrel
