/*
 * Turns hits, skipped paths and other records into single lines, as text or as JSON. Both forms
 * step through the bytes with Utf8SequenceLength, one valid sequence at a time, and rewrite what a
 * terminal would act on or hide. HitLine sends both its halves through EscapeForText; HitJson and
 * SkippedJson build a record and end in JsonLine, which dumps it and hands the text to
 * EscapeJsonControls. A path that is not valid UTF-8 also carries its exact bytes in base64,
 * because its decoded form cannot give them back. No state is kept between calls.
 */
#include "cli/output_format.h"

#include <unicode/uchar.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cli/file_digest.h"
#include "scanner/scanner.h"

namespace vestrel {
namespace {

// Length of the valid UTF-8 sequence starting at bytes[i], or 0.
std::size_t Utf8SequenceLength(std::string_view bytes, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char c = b(i);
  std::size_t length = 0;
  char32_t code = 0;
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong two-byte forms, so they are left out here and the overlong
  // test below needs no case for length 2.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input counts as invalid, which also keeps the loop below
  // within bytes.
  if (i + length > bytes.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b(i + k) & 0x3F);
  }
  // E0 80 AF has the right shape but gives 0x2F, below 0x800, so it is refused: each character has
  // one accepted spelling. Surrogates and values past U+10FFFF are refused too.
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

void AppendHexEscape(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 0xF];
}

// The code point of the valid UTF-8 sequence of length n at bytes[i].
char32_t CodePointAt(std::string_view bytes, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  if (n == 1) return b(i);
  // The shift leaves the lead byte's payload bits: 0x1F for n = 2, 0x0F for 3, 0x07 for 4.
  char32_t code = b(i) & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) code = (code << 6) | (b(i + k) & 0x3F);
  return code;
}

// Characters that are invisible yet change how the text around them shows:
// the format characters (bidirectional overrides such as U+202E, which can
// make "gpj.php" read as "php.jpg", zero-width spaces and joiners, the byte
// order mark) and the line and paragraph separators.
bool IsHiddenFormatting(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

void AppendJsonEscape(std::string& out, char32_t c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto unit = [&](unsigned u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(u >> shift) & 0xF];
  };
  if (c < 0x10000) {
    unit(c);
  } else {
    unit(0xD800 + ((c - 0x10000) >> 10));
    unit(0xDC00 + ((c - 0x10000) & 0x3FF));
  }
}

// JSON escapes only C0 controls; DEL, the C1 controls (U+0080..U+009F, which
// include the 8-bit CSI) and the hidden formatting characters would reach a
// terminal that shows the output raw. They can only occur inside strings of
// the dumped text (which is valid UTF-8), where a \u escape means the same
// character: the record stays lossless.
std::string EscapeJsonControls(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    // At least 1, so that the loop moves on even at a byte that starts no valid sequence.
    const std::size_t n = std::max<std::size_t>(1, Utf8SequenceLength(json, i));
    const char32_t c = CodePointAt(json, i, n);
    if (c == 0x7F || (c >= 0x80 && c <= 0x9F) || (n > 1 && IsHiddenFormatting(c))) {
      AppendJsonEscape(out, c);
    } else {
      out.append(json, i, n);
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string EscapeForText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    const std::size_t n = Utf8SequenceLength(bytes, i);
    // Only the one byte is escaped and reading resumes at the next, so a valid character right
    // after a stray byte is still shown as itself.
    if (n == 0) {
      AppendHexEscape(out, c);
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        // Doubling the backslash keeps the escapes unambiguous: a name that really holds the four
        // characters \x41 comes out as \\x41.
        case '\\': out += "\\\\"; break;
        case '|': out += "\\|"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendHexEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if ((n == 2 && c == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) < 0xA0) ||
               IsHiddenFormatting(CodePointAt(bytes, i, n))) {
      // C1 control characters (U+0080..U+009F) can act as terminal controls;
      // hidden formatting can disguise a name. Both are shown byte by byte.
      for (std::size_t k = 0; k < n; ++k) AppendHexEscape(out, static_cast<unsigned char>(bytes[i + k]));
    } else {
      out.append(bytes.substr(i, n));
    }
    i += n;
  }
  return out;
}

// A "|" within either half is escaped, so the one bare "|" on the line is the separator.
std::string HitLine(const Hit& hit) {
  return EscapeForText(hit.nativePath) + "|" + EscapeForText(Utf8Encode(hit.signature));
}

std::string HitJson(const Hit& hit) { return HitJson(hit, nlohmann::json::object()); }

std::string HitJson(const Hit& hit, const nlohmann::json& moreFields) {
  nlohmann::json line;
  line["path"] = Utf8Encode(hit.path);
  line["file_name"] = Utf8Encode(ExtractFileName(hit.path));
  line["signature"] = Utf8Encode(hit.signature);
  line["pass"] = hit.pass == MatchPass::First   ? "first"
                 : hit.pass == MatchPass::Gif89 ? "gif89"
                 : hit.pass == MatchPass::Flow  ? "flow"
                                                : "deep";
  // Tested on the native bytes, not on hit.path, which is already decoded and always encodes to
  // something.
  if (!IsValidUtf8(hit.nativePath)) line["path_base64"] = Base64(hit.nativePath);
  if (!hit.sha256.empty()) line["sha256"] = HexDigits(hit.sha256);
  if (hit.location) {
    line["line"] = hit.location->line;
    line["column"] = hit.location->column;
    line["excerpt"] = Utf8Encode(hit.location->excerpt);
    if (!hit.location->decodedExcerpt.empty()) line["decoded_excerpt"] = Utf8Encode(hit.location->decodedExcerpt);
    if (hit.location->byteOffset) line["offset"] = *hit.location->byteOffset;
  }
  // Added last, so a key of the same name in moreFields replaces the value set above.
  for (const auto& [key, value] : moreFields.items()) line[key] = value;
  return JsonLine(line);
}

// Passes on only the pointer, so SkipReasonText must return text that ends in a NUL and outlives
// this call.
const char* SkipReasonName(SkipReason why) { return SkipReasonText(why).data(); }

std::string SkippedJson(std::u16string_view path, SkipReason why, const std::optional<std::string>& nativePath) {
  nlohmann::json line;
  line["path"] = Utf8Encode(path);
  if (nativePath && !IsValidUtf8(*nativePath)) line["path_base64"] = Base64(*nativePath);
  line["skipped"] = SkipReasonName(why);
  return JsonLine(line);
}

// With the replace handler dump does not throw on a string that is not UTF-8, and what it returns
// is valid UTF-8, as EscapeJsonControls needs. Indent -1 keeps the record on one line.
std::string JsonLine(const nlohmann::json& record) {
  return EscapeJsonControls(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool IsValidUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = Utf8SequenceLength(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string bytes;
  unsigned value = 0;
  int bits = 0;
  for (const char c : text) {
    int digit;
    if (c >= 'A' && c <= 'Z') digit = c - 'A';
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
    else if (c >= '0' && c <= '9') digit = c - '0' + 52;
    else if (c == '+') digit = 62;
    else if (c == '/') digit = 63;
    else if (c == '=') break;
    else return std::nullopt;
    // Older bits may be shifted out of value, which is harmless: after each digit at most 12 bits
    // are still pending. For "TWE=", T and W give 12 bits, of which 8 make "M" and 4 stay; E adds
    // 6, which completes "a".
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return bytes;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for an input shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  // One or two bytes are left, padded with zero bits to whole digits: "M" becomes "TQ==" and "Ma"
  // becomes "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace vestrel
