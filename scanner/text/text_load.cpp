// Plain-text reads of a file's bytes: the rich-text control's fallback when
// the content is not rich text, and the plain-text box of the second pass.
// The two test byte-order marks in different orders.

#include "scanner/text/text_load.h"
#include "scanner/text/rich_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "scanner/text/text_codec.h"

namespace vestrel {
namespace {

constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

enum class Encoding { kAnsi, kUtf8, kUtf16Le, kUtf16Be };

// UTF-16 code units are taken as they are (unpaired surrogates included); an
// odd trailing byte is dropped.
std::u16string DecodeUtf16(std::string_view bytes, bool little_endian) {
  std::u16string text(bytes.size() / 2, u'\0');
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned first = data[2 * i];
    const unsigned second = data[2 * i + 1];
    text[i] = static_cast<char16_t>(little_endian ? first | (second << 8) : (first << 8) | second);
  }
  return text;
}

std::u16string Decode(std::string_view bytes, Encoding encoding) {
  switch (encoding) {
    case Encoding::kUtf8: return Utf8Decode(bytes.substr(kUtf8Mark.size()));
    case Encoding::kUtf16Le: return DecodeUtf16(bytes.substr(kUtf16LeMark.size()), true);
    case Encoding::kUtf16Be: return DecodeUtf16(bytes.substr(kUtf16BeMark.size()), false);
    case Encoding::kAnsi: break;
  }
  return AnsiDecode(bytes);
}

// CR, LF and CR LF all become CR LF.
std::u16string NormalizeLineBreaks(std::u16string text) {
  const std::size_t size = text.size();
  const char16_t* in = text.data();
  std::size_t lone_breaks = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (in[i] == u'\n') {
      lone_breaks += (i == 0 || in[i - 1] != u'\r') ? 1 : 0;
    } else if (in[i] == u'\r') {
      lone_breaks += (i + 1 == size || in[i + 1] != u'\n') ? 1 : 0;
    }
  }
  if (lone_breaks == 0) return text;

  std::u16string result(size + lone_breaks, u'\0');
  char16_t* out = result.data();
  for (std::size_t i = 0; i < size; ++i) {
    const char16_t c = in[i];
    if (c == u'\r' && (i + 1 == size || in[i + 1] != u'\n')) {
      *out++ = u'\r';
      *out++ = u'\n';
    } else if (c == u'\n' && (i == 0 || in[i - 1] != u'\r')) {
      *out++ = u'\r';
      *out++ = u'\n';
    } else {
      *out++ = c;
    }
  }
  return result;
}

}  // namespace

std::u16string DecodePlainText(std::string_view bytes) {
  Encoding encoding = Encoding::kAnsi;
  if (bytes.starts_with(kUtf16LeMark)) {
    encoding = Encoding::kUtf16Le;
  } else if (bytes.starts_with(kUtf16BeMark)) {
    encoding = Encoding::kUtf16Be;
  } else if (bytes.starts_with(kUtf8Mark)) {
    encoding = Encoding::kUtf8;
  }
  return NormalizeLineBreaks(Decode(bytes, encoding));
}

std::u16string LoadFirstPassText(std::string_view bytes) {
  if (std::optional<std::u16string> rich = ReadRichText(bytes)) {
    return std::move(*rich);
  }
  return DecodePlainText(bytes);
}

namespace {

// ASCII characters that the search text keeps, lower-cased: all but NUL, CR,
// LF, the double quote and the ampersand. (Bytes from 0x80 up are not ASCII.)
constexpr auto kPlainAscii = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 128; ++c) plain[c] = c != 0 && c != '\r' && c != '\n' && c != '"' && c != '&';
  return plain;
}();

constexpr auto kLowerAscii = [] {
  std::array<char16_t, 128> lower{};
  for (int c = 0; c < 128; ++c) lower[c] = static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower;
}();

constexpr std::size_t kBlockBytes = 16;

// Copies blocks of sixteen bytes that are all plain ASCII (printable but for
// the double quote and the ampersand, or a tab) as lower-cased units, with
// vector operations, and stops at the first block that is not.
void CopyPlainBlocks(const unsigned char* b, std::size_t n, std::size_t& i, char16_t*& o, const char16_t* end) {
  using Bytes = std::uint8_t __attribute__((vector_size(kBlockBytes)));
  while (n - i >= kBlockBytes && static_cast<std::size_t>(end - o) >= kBlockBytes) {
    Bytes v;
    std::memcpy(&v, b + i, sizeof v);
    const auto plain = ((v - 0x20) < 0x5F && v != '"' && v != '&') || v == '\t';
    std::uint64_t halves[2];
    static_assert(sizeof plain == sizeof halves);
    std::memcpy(halves, &plain, sizeof halves);
    if ((halves[0] & halves[1]) != ~std::uint64_t{0}) return;
    const Bytes lower = v + (((v - 'A') < 26) & 32);
    for (std::size_t k = 0; k < kBlockBytes; ++k) o[k] = lower[k];
    i += kBlockBytes;
    o += kBlockBytes;
  }
}

}  // namespace

SearchText BuildAnsiSearchText(std::string_view bytes, bool wholeFile, std::size_t limit, std::u16string& buffer) {
  if (bytes.starts_with(kUtf16LeMark) || bytes.starts_with(kUtf16BeMark) || bytes.starts_with(kUtf8Mark) ||
      bytes.starts_with("{\\rtf")) {
    return {SearchTextStatus::kNotApplicable, {}};
  }
  // A prefix shorter than a mark cannot rule the mark out.
  if (!wholeFile && bytes.size() < 5) return {SearchTextStatus::kNeedMoreBytes, {}};

  // Room for the whole window at once (a CR LF may stick out by one); the
  // loop writes through a pointer.
  if (buffer.size() < limit + 2) buffer.resize(limit + 2);
  char16_t* const begin = buffer.data();
  char16_t* const end = begin + limit;
  char16_t* o = begin;
  bool afterCr = false;  // the previous unit was a CR (already written as CR LF)
  // One decoded unit: line breaks become CR LF, then lower-casing and the
  // removal of quotes and ampersands.
  auto put = [&](char16_t u) {
    if (u == u'\n') {
      if (!afterCr) {
        *o++ = u'\r';
        *o++ = u'\n';
      }
      afterCr = false;
      return;
    }
    afterCr = u == u'\r';
    if (afterCr) {
      *o++ = u'\r';
      *o++ = u'\n';
    } else if (u != u'"' && u != u'&') {
      *o++ =
          u < 0x80 ? static_cast<char16_t>(u + (static_cast<unsigned>(u - u'A') < 26u ? 32 : 0)) : AnsiLowerCaseUnit(u);
    }
  };

  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n && o < end) {
    if (b[i] < 0x80) {
      if (kPlainAscii[b[i]]) {
        // The common run: characters that only lower-casing changes, and
        // line feeds (which follow no CR here) that become CR LF.
        for (;;) {
          CopyPlainBlocks(b, n, i, o, end);
          // Then byte by byte, to the next stretch of sixteen plain ones.
          const std::size_t stop = std::min(n, i + kBlockBytes);
          while (i < stop && o < end && (kPlainAscii[b[i]] || b[i] == '\n')) {
            const unsigned char c = b[i++];
            if (c == '\n') {
              *o++ = u'\r';
              *o++ = u'\n';
            } else {
              *o++ = kLowerAscii[c];
            }
          }
          if (i < stop || i == n || o >= end) break;
        }
        afterCr = false;
        continue;
      }
      if (b[i] == 0)
        return {SearchTextStatus::kComplete, std::u16string_view(begin, static_cast<std::size_t>(o - begin))};
      put(b[i++]);
      continue;
    }
    // A run of other bytes, through the first ASCII byte after it: an ASCII
    // byte always ends a character of the code page (as a character of its
    // own or as a trail byte), so the run decodes as it does inside the
    // whole text.
    std::size_t j = i;
    while (j < n && b[j] >= 0x80) ++j;
    if (j < n) {
      ++j;
    } else if (!wholeFile) {
      return {SearchTextStatus::kNeedMoreBytes, {}};
    }
    const std::u16string decoded = AnsiDecode(bytes.substr(i, j - i));
    for (const char16_t u : decoded) {
      if (u >= 0xD800 && u <= 0xDFFF) return {SearchTextStatus::kNotApplicable, {}};
      if (o >= end) break;
      if (u == 0) return {SearchTextStatus::kComplete, std::u16string_view(begin, static_cast<std::size_t>(o - begin))};
      put(u);
    }
    i = j;
  }
  if (o < end && !wholeFile) return {SearchTextStatus::kNeedMoreBytes, {}};
  return {SearchTextStatus::kComplete,
          std::u16string_view(begin, std::min<std::size_t>(static_cast<std::size_t>(o - begin), limit))};
}

namespace {

// The first byte from `from` (before n) outside ASCII or a CR or LF, or n;
// sixteen bytes at a time.
std::size_t NextLineBreakOrWide(const unsigned char* b, std::size_t from, std::size_t n) {
  using Bytes = std::uint8_t __attribute__((vector_size(kBlockBytes)));
  std::size_t k = from;
  if constexpr (std::endian::native == std::endian::little) {
    for (; n - k >= kBlockBytes; k += kBlockBytes) {
      Bytes v;
      std::memcpy(&v, b + k, sizeof v);
      const auto stop = v >= 0x80 || v == '\r' || v == '\n';
      std::uint64_t halves[2];
      static_assert(sizeof stop == sizeof halves);
      std::memcpy(halves, &stop, sizeof halves);
      if (halves[0] != 0) return k + static_cast<std::size_t>(std::countr_zero(halves[0])) / 8;
      if (halves[1] != 0) return k + 8 + static_cast<std::size_t>(std::countr_zero(halves[1])) / 8;
    }
  }
  while (k < n && b[k] < 0x80 && b[k] != '\r' && b[k] != '\n') ++k;
  return k;
}

// How many bytes are 0x80 or above: counted in sixteen byte lanes, each
// emptied before it can overflow.
std::size_t CountHighBytes(const unsigned char* b, std::size_t n) {
  using Bytes = std::uint8_t __attribute__((vector_size(kBlockBytes)));
  constexpr std::size_t kBlocksPerRound = 255;  // a lane counts to 255 at most
  std::size_t high = 0;
  std::size_t k = 0;
  while (n - k >= kBlockBytes) {
    Bytes counts{};
    for (std::size_t round = 0; round < kBlocksPerRound && n - k >= kBlockBytes; ++round, k += kBlockBytes) {
      Bytes v;
      std::memcpy(&v, b + k, sizeof v);
      counts += v >> 7;
    }
    for (std::size_t lane = 0; lane < kBlockBytes; ++lane) high += counts[lane];
  }
  for (; k < n; ++k) high += b[k] >> 7;
  return high;
}

// Writes decoded units with every line break (CR, LF, CR LF) made CR LF, as
// DecodePlainText does; afterCr: the unit before was a CR. The runs between
// line breaks are copied eight units at a time.
char16_t* PutWithLineBreaks(const char16_t* in, std::size_t count, char16_t* o, bool& afterCr) {
  using Units = std::uint16_t __attribute__((vector_size(16)));
  constexpr std::size_t kUnits = sizeof(Units) / sizeof(std::uint16_t);
  std::size_t k = 0;
  while (k < count) {
    if (count - k >= kUnits) {
      Units v;
      std::memcpy(&v, in + k, sizeof v);
      const Units breaks = (v == std::uint16_t{'\r'}) | (v == std::uint16_t{'\n'});
      std::uint64_t halves[2];
      static_assert(sizeof breaks == sizeof halves);
      std::memcpy(halves, &breaks, sizeof halves);
      if ((halves[0] | halves[1]) == 0) {
        std::memcpy(o, &v, sizeof v);
        o += kUnits;
        k += kUnits;
        afterCr = false;
        continue;
      }
    }
    // Eight units (or what is left) one by one.
    for (const std::size_t stop = std::min(count, k + kUnits); k < stop; ++k) {
      const char16_t u = in[k];
      if (u == u'\n') {
        if (!afterCr) {
          *o++ = u'\r';
          *o++ = u'\n';
        }
        afterCr = false;
      } else if (u == u'\r') {
        *o++ = u'\r';
        *o++ = u'\n';
        afterCr = true;
      } else {
        *o++ = u;
        afterCr = false;
      }
    }
  }
  return o;
}

// DecodePlainText of a text without byte-order mark, into out: ASCII bytes
// are widened directly, runs of other bytes go through the code page (a run
// through the ASCII byte after it decodes as it does inside the whole text:
// an ASCII byte always ends a character of the code page). A text dense in
// such bytes (a picture) is decoded in one call instead. False when the
// decoder failed.
bool DecodeAnsiLines(std::string_view bytes, UnitBuffer& out, UnitBuffer& scratch) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  out.Reserve(2 * n + 2);  // every unit may become CR LF
  char16_t* const begin = out.data();
  char16_t* o = begin;
  bool afterCr = false;
  const std::size_t high = CountHighBytes(b, n);
  constexpr std::size_t kDenseShare = 16;  // more than one byte in 16 outside ASCII
  if (high * kDenseShare > n) {
    scratch.Reserve(n + 1);
    const std::optional<std::size_t> units = AnsiDecodeInto(bytes, scratch.data(), scratch.capacity());
    if (!units) return false;
    o = PutWithLineBreaks(scratch.data(), *units, o, afterCr);
    out.SetSize(static_cast<std::size_t>(o - begin));
    return true;
  }
  std::size_t i = 0;
  while (i < n) {
    const std::size_t stop = NextLineBreakOrWide(b, i, n);
    if (stop != i) {
      for (std::size_t k = i; k < stop; ++k) o[k - i] = b[k];
      o += stop - i;
      i = stop;
      afterCr = false;
      if (i == n) break;
    }
    if (b[i] < 0x80) {  // a line break
      const char16_t unit = b[i++];
      o = PutWithLineBreaks(&unit, 1, o, afterCr);
      continue;
    }
    std::size_t j = i;
    while (j < n && b[j] >= 0x80) ++j;
    if (j < n) ++j;
    scratch.Reserve(j - i + 1);
    const std::optional<std::size_t> units = AnsiDecodeInto(bytes.substr(i, j - i), scratch.data(), scratch.capacity());
    if (!units) return false;
    o = PutWithLineBreaks(scratch.data(), *units, o, afterCr);
    i = j;
  }
  out.SetSize(static_cast<std::size_t>(o - begin));
  return true;
}

}  // namespace

std::u16string_view LoadDeepSourceText(std::string_view bytes, UnitBuffer& out, UnitBuffer& scratch) {
  out.clear();
  if (!bytes.starts_with(kUtf16LeMark) && !bytes.starts_with(kUtf16BeMark) && !bytes.starts_with(kUtf8Mark) &&
      !bytes.starts_with("{\\rtf")) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    out.Reserve(n + 1);
    char16_t* const o = out.data();
    // Widened a chunk at a time (plain loops, which vectorise), until a
    // byte outside ASCII shows.
    constexpr std::size_t kChunk = 4096;
    bool ascii = true;
    for (std::size_t i = 0; ascii && i < n; i += kChunk) {
      const std::size_t end = std::min(n, i + kChunk);
      unsigned char any = 0;
      for (std::size_t k = i; k < end; ++k) any |= b[k];
      ascii = any < 0x80;
      for (std::size_t k = i; k < end; ++k) o[k] = b[k];
    }
    if (ascii) {
      out.SetSize(n);
      return out.view();
    }
    if (DecodeAnsiLines(bytes, out, scratch)) return out.view();
  }
  const std::u16string text = LoadFirstPassText(bytes);
  out.clear();
  out.Reserve(text.size());
  std::copy(text.begin(), text.end(), out.data());
  out.SetSize(text.size());
  return out.view();
}

std::u16string ReadPlainBoxText(std::string_view bytes) {
  Encoding encoding = Encoding::kAnsi;
  if (bytes.starts_with(kUtf8Mark)) {
    encoding = Encoding::kUtf8;
  } else if (bytes.starts_with(kUtf16LeMark)) {
    encoding = Encoding::kUtf16Le;
  } else if (bytes.starts_with(kUtf16BeMark)) {
    encoding = Encoding::kUtf16Be;
  } else {
    // No byte of a code page 936 character is zero, so the text can be cut
    // at the first zero byte before decoding.
    bytes = bytes.substr(0, bytes.find('\0'));
  }
  std::u16string text = Decode(bytes, encoding);
  text.resize(std::min(text.size(), text.find(u'\0')));
  return NormalizeLineBreaks(std::move(text));
}

}  // namespace vestrel
