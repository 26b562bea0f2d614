#include "scanner/bytefilter/literal_prefilter.h"

#include <algorithm>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scanner/text/text_codec.h"
#include "scanner/text/text_load.h"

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
struct KeptBytes {
  std::string_view bytes;
  // A quote or ampersand came out right after a CR. The text's line breaks
  // are made CR LF before they come out, so the CR and an LF after them are
  // two line breaks there, while the kept bytes show one: contexts cannot
  // be read across them.
  bool removedAfterCr = false;
};

// Copies one byte, unless it is a double quote or an ampersand.
inline void Keep(char byte, char*& out, const char* start, bool& removedAfterCr) {
  *out = byte;
  const bool removed = byte == '"' || byte == '&';
  removedAfterCr |= removed && out != start && out[-1] == '\r';
  out += removed ? 0 : 1;
}

KeptBytes WithoutQuotesAndAmpersands(std::string_view bytes) {
  thread_local std::string kept;
  if (kept.size() < bytes.size()) kept.resize(bytes.size());
  const char* in = bytes.data();
  const char* const end = in + bytes.size();
  char* const start = kept.data();
  char* out = start;
  bool removedAfterCr = false;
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
    for (int i = 0; i < 16; ++i) Keep(in[i], out, start, removedAfterCr);
  }
#endif
  for (; in < end; ++in) Keep(*in, out, start, removedAfterCr);
  return {{start, static_cast<std::size_t>(out - start)}, removedAfterCr};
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

std::vector<ByteKey> LiteralPrefilter::KeysOf(std::u16string_view signature) {
  signature = signature.substr(0, std::min(signature.size(), signature.find(u'\0')));
  const std::u16string lowered = AnsiLowerCase(signature);
  struct Run {
    std::size_t segmentStart, segmentEnd, start, end;
  };
  // Per part between "*": its longest run of key units (the first, if
  // several are as long).
  std::vector<Run> longest;
  std::size_t segmentStart = 0;
  for (std::size_t i = 0; i <= lowered.size(); ++i) {
    if (i < lowered.size() && lowered[i] != u'*') continue;
    std::optional<Run> best;
    std::size_t start = segmentStart;
    for (std::size_t k = segmentStart; k <= i; ++k) {
      if (k < i && IsKeyUnit(lowered[k])) continue;
      if (k > start && (!best || k - start > best->end - best->start)) best = Run{segmentStart, i, start, k};
      start = k + 1;
    }
    if (best) longest.push_back(*best);
    segmentStart = i + 1;
  }
  // Parts with a run of kMinKeyBytes are enough; only when no part has one
  // ("'^??????;$") do shorter runs serve, since a signature without keys
  // would let every file through.
  const bool anyLong =
      std::any_of(longest.begin(), longest.end(), [](const Run& run) { return run.end - run.start >= kMinKeyBytes; });
  const std::size_t shortest = anyLong ? kMinKeyBytes : kMinShortKeyBytes;
  std::vector<ByteKey> keys;
  for (const Run& run : longest) {
    if (run.end - run.start < shortest) continue;
    // The context: the fixed-length stretch around the run, out to the
    // nearest unit that is neither a key unit nor "?".
    std::size_t from = run.start;
    while (from > run.segmentStart && (IsKeyUnit(lowered[from - 1]) || lowered[from - 1] == u'?')) --from;
    std::size_t to = run.end;
    while (to < run.segmentEnd && (IsKeyUnit(lowered[to]) || lowered[to] == u'?')) ++to;
    std::string key(lowered.begin() + static_cast<std::ptrdiff_t>(run.start),
                    lowered.begin() + static_cast<std::ptrdiff_t>(run.end));
    std::string context;
    if (to - from > key.size()) {
      for (std::size_t k = from; k < to; ++k) {
        context.push_back(lowered[k] == u'?' ? ByteKey::kAnyByte : static_cast<char>(lowered[k]));
      }
    }
    const std::size_t keyOffset = context.empty() ? 0 : run.start - from;
    ByteKey byteKey(std::move(key), std::move(context), keyOffset);
    if (std::find(keys.begin(), keys.end(), byteKey) == keys.end()) keys.push_back(std::move(byteKey));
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
  std::vector<std::vector<ByteKey>> keys;
  std::vector<bool> never;
  keylessCount = 0;
  for (const std::u16string& signature : signatures) {
    const bool empty = IsEmptySignature(signature);
    keys.push_back(empty ? std::vector<ByteKey>() : KeysOf(signature));
    if (!empty && keys.back().empty()) ++keylessCount;
    never.push_back(empty);
  }
  return ByteKeyMatcher(FoldingTriggers(), keys, never, cacheFolder);
}

bool LiteralPrefilter::WindowFitsIn(std::string_view bytes) {
  std::size_t outsideAscii = 0;
  std::size_t quotesAndAmpersands = 0;
  for (const char byte : bytes) {
    outsideAscii += static_cast<unsigned char>(byte) >= 0x80 ? 1 : 0;
    quotesAndAmpersands += (byte == '"' || byte == '&') ? 1 : 0;
  }
  // At least this many characters, less one that the end may cut.
  const std::size_t characters = std::max(bytes.size() - outsideAscii, bytes.size() / 2);
  return characters >= quotesAndAmpersands + 1 + kTextWindow;
}

bool LiteralPrefilter::RulesOutFromPrefix(std::string_view bytes) const {
  return WindowFitsIn(bytes) && RulesOut(bytes);
}

bool LiteralPrefilter::RulesOut(std::string_view bytes) const {
  if (matcher_.passesEverything() || !IsCodePageText(bytes)) return false;
  const KeptBytes kept = WithoutQuotesAndAmpersands(bytes);
  if (kept.removedAfterCr || StartsLikeGif89(kept.bytes)) return false;
  return !matcher_.Why(kept.bytes).passes();
}

}  // namespace vestrel
