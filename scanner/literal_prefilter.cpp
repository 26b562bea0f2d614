#include "scanner/literal_prefilter.h"

#include <cstring>

#include "scanner/text_codec.h"

namespace vestrel {
namespace {

bool IsKeyUnit(char16_t c) { return c >= 0x20 && c < 0x7F && c != u'"' && c != u'&' && c != u'*' && c != u'?'; }

// Characters of the code page that lower-case to ASCII (U+0130, U+212A and
// the like), as byte patterns: a file holding one takes the exact path.
std::vector<std::string> FoldingTriggers() {
  std::vector<std::string> triggers;
  for (char32_t c = 0x80; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const auto unit = static_cast<char16_t>(c);
    if (AnsiLowerCaseUnit(unit) >= 0x80) continue;
    const std::u16string text(1, unit);
    if (AnsiCanEncode(text)) triggers.push_back(ByteKeyMatcher::EscapeLiteral(AnsiEncode(text)));
  }
  return triggers;
}

// The file's bytes without double quotes and ampersands, as the search text
// is without them; in a buffer each thread reuses.
std::string_view WithoutQuotesAndAmpersands(std::string_view bytes) {
  thread_local std::string kept;
  if (kept.size() < bytes.size()) kept.resize(bytes.size());
  char* out = kept.data();
  for (const char c : bytes) {
    *out = c;
    out += (c != '"' && c != '&') ? 1 : 0;  // branch-free: vectorises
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

std::string LiteralPrefilter::KeyOf(std::u16string_view signature) {
  signature = signature.substr(0, std::min(signature.size(), signature.find(u'\0')));
  const std::u16string lowered = AnsiLowerCase(signature);
  std::size_t bestStart = 0, bestLength = 0, start = 0;
  for (std::size_t i = 0; i <= lowered.size(); ++i) {
    if (i < lowered.size() && IsKeyUnit(lowered[i])) continue;
    if (i - start > bestLength) {
      bestStart = start;
      bestLength = i - start;
    }
    start = i + 1;
  }
  if (bestLength < kMinKeyBytes) return {};
  return std::string(lowered.begin() + static_cast<std::ptrdiff_t>(bestStart),
                     lowered.begin() + static_cast<std::ptrdiff_t>(bestStart + bestLength));
}

bool LiteralPrefilter::IsCodePageText(std::string_view bytes) {
  return !(bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xEF\xBB\xBF") ||
           bytes.starts_with("{\\rtf"));
}

LiteralPrefilter::LiteralPrefilter(const SignatureList& signatures) : matcher_(Build(signatures, keylessCount_)) {}

ByteKeyMatcher LiteralPrefilter::Build(const SignatureList& signatures, std::size_t& keylessCount) {
  std::vector<std::vector<std::string>> keys;
  std::vector<bool> never;
  keylessCount = 0;
  for (const std::u16string& signature : signatures) {
    const bool empty = IsEmptySignature(signature);
    std::string key = empty ? std::string() : KeyOf(signature);
    if (!empty && key.empty()) ++keylessCount;
    keys.emplace_back();
    if (!key.empty()) keys.back().push_back(ByteKeyMatcher::EscapeLiteral(key));
    never.push_back(empty);
  }
  return ByteKeyMatcher(FoldingTriggers(), keys, never);
}

bool LiteralPrefilter::RulesOut(std::string_view bytes) const {
  if (matcher_.passesEverything() || !IsCodePageText(bytes)) return false;
  const std::string_view kept = WithoutQuotesAndAmpersands(bytes);
  if (StartsLikeGif89(kept)) return false;
  return matcher_.Reason(kept) == ByteKeyMatcher::kNoMatch;
}

}  // namespace vestrel
