#include "cli/output_format.h"

#include <nlohmann/json.hpp>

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
  if (i + length > bytes.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b(i + k) & 0x3F);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool IsValidUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = Utf8SequenceLength(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void AppendHexEscape(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 0xF];
}


// JSON escapes only C0 controls; DEL and the C1 controls (U+0080..U+009F,
// which include the 8-bit CSI) would reach a terminal that shows the output
// raw. Both can only occur inside strings of the dumped text, where a \u
// escape means the same character.
std::string EscapeJsonControls(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
    if (c == 0x7F) {
      out += "\\u007f";
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      static constexpr char kDigits[] = "0123456789abcdef";
      out += "\\u00";
      out += kDigits[next >> 4];
      out += kDigits[next & 0xF];
      ++i;
    } else {
      out += static_cast<char>(c);
    }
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
    if (n == 0) {
      AppendHexEscape(out, c);
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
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
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) < 0xA0) {
      // C1 control characters (U+0080..U+009F) can act as terminal controls.
      AppendHexEscape(out, c);
      AppendHexEscape(out, static_cast<unsigned char>(bytes[i + 1]));
    } else {
      out.append(bytes.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string HitLine(const Hit& hit) {
  return EscapeForText(hit.nativePath) + "|" + EscapeForText(Utf8Encode(hit.signature));
}

std::string HitJson(const Hit& hit, const std::optional<std::string>& sha256) {
  nlohmann::json line;
  line["path"] = Utf8Encode(hit.path);
  line["file_name"] = Utf8Encode(ExtractFileName(hit.path));
  line["signature"] = Utf8Encode(hit.signature);
  line["pass"] = hit.pass == MatchPass::First ? "first" : hit.pass == MatchPass::Gif89 ? "gif89" : "deep";
  if (!IsValidUtf8(hit.nativePath)) line["path_base64"] = Base64(hit.nativePath);
  if (sha256) line["sha256"] = *sha256;
  if (hit.location) {
    line["line"] = hit.location->line;
    line["column"] = hit.location->column;
    line["excerpt"] = Utf8Encode(hit.location->excerpt);
    if (!hit.location->decodedExcerpt.empty()) line["decoded_excerpt"] = Utf8Encode(hit.location->decodedExcerpt);
    if (hit.location->byteOffset) line["offset"] = *hit.location->byteOffset;
  }
  return EscapeJsonControls(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

const char* SkipReasonName(SkipReason why) { return SkipReasonText(why).data(); }

std::string SkippedJson(std::u16string_view path, SkipReason why) {
  nlohmann::json line;
  line["skipped"] = SkipReasonName(why);
  line["path"] = Utf8Encode(path);
  return EscapeJsonControls(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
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
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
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
