#include "scanner/deep/script_encoder.h"

#include <array>
#include <cstdint>

#include "scanner/text/ascii.h"
#include "scanner/text/unit_blocks.h"

namespace vestrel {
namespace {

constexpr std::u16string_view kStart = u"#@~^";
constexpr std::u16string_view kEnd = u"^#~@";
// "XXXXXX==": a base64 form of a 32-bit number.
constexpr std::size_t kNumberUnits = 8;
constexpr std::size_t kHeaderUnits = 4 + kNumberUnits;
constexpr std::size_t kTrailerUnits = kNumberUnits + 4;

// The plain character an encoded one stands for, in each of the three
// tables, for encoded characters 32 to 127 (tab is apart). 0: the encoder
// never writes that character ("<" and ">" are escaped, "@" starts escapes).
constexpr char16_t kDecodeTable[96][3] = {
    {0x2E, 0x2D, 0x32}, {0x47, 0x75, 0x30}, {0x7A, 0x52, 0x21}, {0x56, 0x60, 0x29},  //   ! " #
    {0x42, 0x71, 0x5B}, {0x6A, 0x5E, 0x38}, {0x2F, 0x49, 0x33}, {0x26, 0x5C, 0x3D},  // $ % & '
    {0x49, 0x62, 0x58}, {0x41, 0x7D, 0x3A}, {0x34, 0x29, 0x35}, {0x32, 0x36, 0x65},  // ( ) * +
    {0x5B, 0x20, 0x39}, {0x76, 0x7C, 0x5C}, {0x72, 0x7A, 0x56}, {0x43, 0x7F, 0x73},  // , - . /
    {0x38, 0x6B, 0x66}, {0x39, 0x63, 0x4E}, {0x70, 0x33, 0x45}, {0x45, 0x2B, 0x6B},  // 0 1 2 3
    {0x68, 0x68, 0x62}, {0x71, 0x51, 0x59}, {0x4F, 0x66, 0x78}, {0x09, 0x76, 0x5E},  // 4 5 6 7
    {0x62, 0x31, 0x7D}, {0x44, 0x64, 0x4A}, {0x23, 0x54, 0x6D}, {0x75, 0x43, 0x71},  // 8 9 : ;
    {0, 0, 0},          {0x7E, 0x3A, 0x60}, {0, 0, 0},          {0x5E, 0x7E, 0x53},  // < = > ?
    {0, 0, 0},          {0x77, 0x45, 0x42}, {0x4A, 0x2C, 0x27}, {0x61, 0x2A, 0x48},  // @ A B C
    {0x5D, 0x74, 0x72}, {0x22, 0x27, 0x75}, {0x4B, 0x37, 0x31}, {0x6F, 0x44, 0x37},  // D E F G
    {0x4E, 0x79, 0x4D}, {0x3B, 0x59, 0x52}, {0x4C, 0x2F, 0x22}, {0x50, 0x6F, 0x54},  // H I J K
    {0x67, 0x26, 0x6A}, {0x2A, 0x72, 0x47}, {0x7D, 0x6A, 0x64}, {0x74, 0x39, 0x2D},  // L M N O
    {0x54, 0x7B, 0x20}, {0x2B, 0x3F, 0x7F}, {0x2D, 0x38, 0x2E}, {0x2C, 0x77, 0x4C},  // P Q R S
    {0x30, 0x67, 0x5D}, {0x6E, 0x53, 0x7E}, {0x6B, 0x47, 0x6C}, {0x66, 0x34, 0x6F},  // T U V W
    {0x35, 0x78, 0x79}, {0x25, 0x5D, 0x74}, {0x21, 0x30, 0x43}, {0x64, 0x23, 0x26},  // X Y Z [
    {0x4D, 0x5A, 0x76}, {0x52, 0x5B, 0x25}, {0x63, 0x6C, 0x24}, {0x3F, 0x48, 0x2B},  // \ ] ^ _
    {0x7B, 0x55, 0x28}, {0x78, 0x70, 0x23}, {0x29, 0x69, 0x41}, {0x28, 0x2E, 0x34},  // ` a b c
    {0x73, 0x4C, 0x09}, {0x59, 0x21, 0x2A}, {0x33, 0x24, 0x44}, {0x7F, 0x4E, 0x3F},  // d e f g
    {0x6D, 0x50, 0x77}, {0x55, 0x09, 0x3B}, {0x53, 0x56, 0x55}, {0x7C, 0x73, 0x69},  // h i j k
    {0x3A, 0x35, 0x61}, {0x5F, 0x61, 0x63}, {0x65, 0x4B, 0x50}, {0x46, 0x58, 0x67},  // l m n o
    {0x58, 0x3B, 0x51}, {0x31, 0x57, 0x49}, {0x69, 0x22, 0x4F}, {0x6C, 0x6D, 0x46},  // p q r s
    {0x5A, 0x4D, 0x68}, {0x48, 0x25, 0x7C}, {0x27, 0x28, 0x36}, {0x5C, 0x46, 0x70},  // t u v w
    {0x3D, 0x4A, 0x6E}, {0x24, 0x32, 0x7A}, {0x79, 0x41, 0x2F}, {0x37, 0x3D, 0x5F},  // x y z {
    {0x60, 0x5F, 0x4B}, {0x51, 0x4F, 0x5A}, {0x20, 0x42, 0x2C}, {0x36, 0x65, 0x57},  // | } ~ DEL
};
constexpr char16_t kTabDecodes[3] = {0x57, 0x6E, 0x7B};

// Which table decodes the character at each position, modulo 64.
constexpr std::array<std::uint8_t, 64> kTablePick = {0, 1, 2, 0, 1, 2, 1, 2, 2, 1, 2, 1, 0, 2, 1, 2, 0, 2, 1, 2, 0, 0,
                                                     1, 2, 2, 1, 0, 2, 1, 2, 2, 1, 0, 0, 2, 1, 2, 1, 2, 0, 2, 0, 0, 1,
                                                     2, 0, 2, 1, 0, 2, 1, 2, 0, 0, 1, 2, 2, 0, 0, 1, 2, 0, 2, 1};

int Base64Digit(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a' + 26;
  if (c >= u'0' && c <= u'9') return c - u'0' + 52;
  if (c == u'+') return 62;
  if (c == u'/') return 63;
  return -1;
}

// "XXXXXX==" at the start of `in`: the little-endian number of its four bytes.
std::optional<std::uint32_t> EncodedNumber(std::u16string_view in) {
  if (in.size() < kNumberUnits || in[6] != u'=' || in[7] != u'=') return std::nullopt;
  std::uint64_t bits = 0;
  for (std::size_t k = 0; k < 6; ++k) {
    const int digit = Base64Digit(in[k]);
    if (digit < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint64_t>(digit);
  }
  // 36 bits: four bytes, the first one highest, then four spare bits.
  const std::uint64_t bytes = bits >> 4;
  return static_cast<std::uint32_t>(((bytes >> 24) & 0xFF) | ((bytes >> 8) & 0xFF00) | ((bytes << 8) & 0xFF0000) |
                                    ((bytes << 24) & 0xFF000000));
}

// The unit an "@" escape stands for; 0 for none.
char16_t Escaped(char16_t c) {
  switch (c) {
    case u'#': return u'\r';
    case u'&': return u'\n';
    case u'!': return u'<';
    case u'*': return u'>';
    case u'$': return u'@';
    default: return 0;
  }
}

char16_t Decoded(char16_t c, std::size_t position) {
  const std::uint8_t table = kTablePick[position % kTablePick.size()];
  if (c == u'\t') return kTabDecodes[table];
  if (c < 32 || c > 127) return 0;
  return kDecodeTable[c - 32][table];
}

bool ContainsFolded(std::u16string_view text, std::u16string_view lowerWord) {
  for (std::size_t at = 0; at + lowerWord.size() <= text.size(); ++at) {
    std::size_t k = 0;
    while (k < lowerWord.size() && LowerAscii(text[at + k]) == lowerWord[k]) ++k;
    if (k == lowerWord.size()) return true;
  }
  return false;
}

}  // namespace

std::optional<DecodedScriptBlock> DecodeScriptEncodedBlock(std::u16string_view input) {
  if (!input.starts_with(kStart)) return std::nullopt;
  const std::optional<std::uint32_t> declared = EncodedNumber(input.substr(kStart.size()));
  if (!declared) return std::nullopt;

  DecodedScriptBlock block;
  std::uint32_t sum = 0;
  std::size_t position = 0;  // characters decoded through the tables or escapes
  std::size_t at = kHeaderUnits;
  const std::size_t dataEnd = *declared < input.size() - at ? at + *declared : input.size();
  bool sound = true;
  while (at < dataEnd) {
    const char16_t c = input[at];
    if (c > 127) {  // text of the page's code page, left as it was
      block.text.push_back(c);
      sum += c;
      ++at;
      continue;
    }
    char16_t plain = 0;
    std::size_t width = 1;
    if (c == u'@') {
      plain = at + 1 < dataEnd ? Escaped(input[at + 1]) : 0;
      width = 2;
    } else if (c == u'%' && at + 1 < input.size() && input[at + 1] == u'>') {
      plain = 0;  // the server code ends: the block was cut short
    } else {
      plain = Decoded(c, position);
    }
    if (plain == 0) {
      sound = false;
      break;
    }
    block.text.push_back(plain);
    sum += plain;
    ++position;
    at += width;
  }
  block.consumed = at;
  if (!sound || at - kHeaderUnits != *declared) return block;
  const std::u16string_view rest = input.substr(at);
  const std::optional<std::uint32_t> checksum = EncodedNumber(rest);
  if (!checksum || rest.substr(kNumberUnits, kEnd.size()) != kEnd) return block;
  block.complete = true;
  block.checksumMatches = *checksum == sum;
  block.consumed = at + kTrailerUnits;
  return block;
}

namespace {

// text.find(kStart, from), by its "~": every page is searched for the
// marker, and "~" is rare in code where "#" and "@" are not.
std::size_t FindStartMarker(std::u16string_view text, std::size_t from) {
  const std::size_t n = text.size();
  for (std::size_t k = from + 2; k < n; ++k) {
    k = FindAnyOfFar(text.data(), k, n, u'~');
    if (k == n) break;
    if (text.substr(k - 2, kStart.size()) == kStart) return k - 2;
  }
  return std::u16string_view::npos;
}

}  // namespace

std::optional<std::u16string> DecodeScriptEncodedBlocks(std::u16string_view text) {
  std::size_t start = FindStartMarker(text, 0);
  if (start == std::u16string_view::npos) return std::nullopt;
  std::u16string out;
  std::size_t copied = 0;
  bool any = false;
  while (start != std::u16string_view::npos) {
    std::size_t next = start + 1;
    if (const std::optional<DecodedScriptBlock> block = DecodeScriptEncodedBlock(text.substr(start))) {
      if (!any) out.reserve(text.size());
      out.append(text.substr(copied, start - copied));
      out += block->text;
      copied = start + block->consumed;
      next = copied;
      any = true;
    }
    start = FindStartMarker(text, next);
  }
  if (!any) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

ScriptFamily EncodedPageFamily(std::u16string_view text, ScriptFamily guessed) {
  if (guessed == ScriptFamily::Php) return guessed;
  const bool vbscript = ContainsFolded(text, u"vbscript.encode");
  const bool jscript = ContainsFolded(text, u"jscript.encode");
  if (vbscript && !jscript) return ScriptFamily::VbScript;
  if (jscript && !vbscript) return ScriptFamily::CLike;
  return guessed;
}

}  // namespace vestrel
