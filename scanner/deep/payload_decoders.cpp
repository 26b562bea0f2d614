#include "scanner/deep/payload_decoders.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <string>

#include "scanner/text/ascii.h"

namespace vestrel {
namespace {

constexpr auto kBase64Value = [] {
  std::array<int, 128> value{};
  value.fill(-1);
  for (int c = 'A'; c <= 'Z'; ++c) value[c] = c - 'A';
  for (int c = 'a'; c <= 'z'; ++c) value[c] = c - 'a' + 26;
  for (int c = '0'; c <= '9'; ++c) value[c] = c - '0' + 52;
  value['+'] = value['-'] = 62;
  value['/'] = value['_'] = 63;
  return value;
}();

// The value of count hexadecimal digits at in[at], or -1.
long HexRun(std::u16string_view in, std::size_t at, std::size_t count) {
  if (at + count > in.size()) return -1;
  long value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const int digit = HexValue(in[at + k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::u16string> DecodeBase64(std::u16string_view in) {
  std::u16string out;
  out.reserve(in.size() / 4 * 3 + 3);
  unsigned bits = 0;
  int held = 0;
  bool any = false;
  for (const char16_t c : in) {
    const int v = c < 128 ? kBase64Value[c] : -1;
    if (v < 0) continue;
    any = true;
    bits = (bits << 6) | static_cast<unsigned>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char16_t>((bits >> held) & 0xFF));
    }
  }
  if (!any) return std::nullopt;
  return out;
}

std::u16string Rot13(std::u16string_view in) {
  std::u16string out(in);
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(u'a' + (c - u'a' + 13) % 26);
    else if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(u'A' + (c - u'A' + 13) % 26);
  }
  return out;
}

std::u16string Reverse(std::u16string_view in) { return std::u16string(in.rbegin(), in.rend()); }

std::optional<std::u16string> DecodeHex(std::u16string_view in) {
  if (in.size() % 2 != 0) return std::nullopt;
  std::u16string out;
  out.reserve(in.size() / 2);
  for (std::size_t i = 0; i < in.size(); i += 2) {
    const long v = HexRun(in, i, 2);
    if (v < 0) return std::nullopt;
    out.push_back(static_cast<char16_t>(v));
  }
  return out;
}

std::u16string DecodePercent(std::u16string_view in, bool plusIsSpace) {
  std::u16string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == u'%') {
      if (const long v = HexRun(in, i + 1, 2); v >= 0) {
        out.push_back(static_cast<char16_t>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && in[i] == u'+' ? u' ' : in[i]);
  }
  return out;
}

std::u16string Unescape(std::u16string_view in) {
  std::u16string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == u'%') {
      if (i + 1 < in.size() && (in[i + 1] == u'u' || in[i + 1] == u'U')) {
        if (const long v = HexRun(in, i + 2, 4); v >= 0) {
          out.push_back(static_cast<char16_t>(v));
          i += 5;
          continue;
        }
      } else if (const long v = HexRun(in, i + 1, 2); v >= 0) {
        out.push_back(static_cast<char16_t>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

std::optional<std::u16string> Inflate(std::u16string_view in, ZlibFormat format, std::size_t cap, bool* cut) {
  if (cut != nullptr) *cut = false;
  std::string bytes;
  bytes.reserve(in.size());
  for (const char16_t c : in) {
    if (c > 0xFF) return std::nullopt;
    bytes.push_back(static_cast<char>(c));
  }
  z_stream stream{};
  const int windowBits = format == ZlibFormat::Raw ? -15 : format == ZlibFormat::Zlib ? 15 : 31;
  if (inflateInit2(&stream, windowBits) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  // One unit more than the cap is asked for: it tells a stream that fills
  // the cap exactly from one that goes on.
  const std::size_t want = cap + 1;
  std::u16string out;
  unsigned char chunk[16384];
  int status = Z_OK;
  while (status == Z_OK && out.size() < want) {
    stream.next_out = chunk;
    stream.avail_out = static_cast<uInt>(std::min(sizeof chunk, want - out.size()));
    status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = static_cast<std::size_t>(stream.next_out - chunk);
    out.append(chunk, chunk + produced);
    if (status == Z_BUF_ERROR && produced == 0) break;  // input used up
    if (status == Z_BUF_ERROR) status = Z_OK;
  }
  inflateEnd(&stream);
  if (out.size() > cap) {
    out.resize(cap);
    if (cut != nullptr) *cut = true;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace vestrel
