// The deep view's rules in one table: which calls it decodes, which blanks,
// joining operators and comments it drops, which qualifiers it drops with a
// call. The view (deep_view.cpp) applies them; the gate (deep_gate.cpp) must
// let through every file the view could match by them, so it reads the same
// names and comment closers; the window's text viewer places deep matches by
// the same blanks and operators. A rule added here reaches all three; a name
// the gate could not look up fails to compile (see the checks at the end).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace vestrel::deep_rules {

// Payload decoders the view applies to literal arguments.
enum class Decoder {
  None,
  Base64,
  Rot13,
  Reverse,
  Hex,
  PackHex,
  UrlDecode,
  RawUrlDecode,
  Unescape,
  GzInflate,
  GzUncompress,
  GzDecode
};

struct NamedDecoder {
  std::string_view name;  // lower-case ASCII, as the view folds a call's name
  Decoder decoder;
};
inline constexpr NamedDecoder kDecoders[] = {
    {"base64_decode", Decoder::Base64}, {"frombase64string", Decoder::Base64},
    {"decodebuffer", Decoder::Base64},  {"parsebase64binary", Decoder::Base64},
    {"atob", Decoder::Base64},          {"decode", Decoder::Base64},  // only after getDecoder()
    {"str_rot13", Decoder::Rot13},      {"strrev", Decoder::Reverse},
    {"hex2bin", Decoder::Hex},          {"pack", Decoder::PackHex},
    {"urldecode", Decoder::UrlDecode},  {"rawurldecode", Decoder::RawUrlDecode},
    {"unescape", Decoder::Unescape},    {"decodeuricomponent", Decoder::RawUrlDecode},
    {"gzinflate", Decoder::GzInflate},  {"gzuncompress", Decoder::GzUncompress},
    {"gzdecode", Decoder::GzDecode},
};

// Calls whose number arguments become the characters they code: VBScript's
// and PHP's by one argument, JavaScript's String.fromCharCode by a list.
inline constexpr std::string_view kCharCodeFunctions[] = {"chr", "chrw", "chrb", "char"};
inline constexpr std::string_view kFromCharCode = "fromcharcode";

// Other names the view reads closely: VBScript's REM comment and its line
// continuation "_".
inline constexpr std::string_view kRem = "rem";
inline constexpr std::string_view kLineContinuation = "_";

// Qualifiers written before a decoder or String.fromCharCode that the view
// drops with the call (longest first; the view has no whitespace).
inline constexpr std::u16string_view kQualifiers[] = {
    u"java.util.base64.getdecoder().",
    u"java.util.base64.getmimedecoder().",
    u"javax.xml.bind.datatypeconverter.",
    u"new sun.misc.base64decoder().",
    u"base64.getmimedecoder().",
    u"base64.geturldecoder().",
    u"base64.getdecoder().",
    u"new base64decoder().",
    u"system.convert.",
    u"datatypeconverter.",
    u"getdecoder().",
    u"convert.",
    u"string.",
    u"window.",
};

// Blanks the view drops: ASCII's (space, tab to carriage return) and these
// outside ASCII.
inline constexpr char16_t kWideBlanks[] = {u'\u0085', u'\u00A0', u'\u200B', u'\u2028', u'\u2029', u'\u3000', u'\uFEFF'};
constexpr bool IsAsciiBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
constexpr bool IsWideBlank(char16_t c) {
  return std::find(std::begin(kWideBlanks), std::end(kWideBlanks), c) != std::end(kWideBlanks);
}
constexpr bool IsBlank(char16_t c) { return c < 0x80 ? IsAsciiBlank(c) : IsWideBlank(c); }

// The concatenation operators of the script languages, dropped between two
// literals they join.
inline constexpr std::string_view kConcatOperators = ".+&";
constexpr bool IsConcat(char16_t c) {
  return c < 0x80 && kConcatOperators.find(static_cast<char>(c)) != std::string_view::npos;
}

// A text of the rules in both spellings: the view reads UTF-16 units, the
// gate bytes. Agree checks at compile time that they are the same ASCII.
struct RuleText {
  std::string_view bytes;
  std::u16string_view units;
};
constexpr bool Agree(const RuleText& text) {
  if (text.bytes.size() != text.units.size()) return false;
  for (std::size_t k = 0; k < text.bytes.size(); ++k) {
    if (static_cast<unsigned char>(text.bytes[k]) >= 0x80 || text.units[k] != static_cast<char16_t>(text.bytes[k])) {
      return false;
    }
  }
  return true;
}

// The comments the view drops, by opener and closer: the C-like block
// comment (PHP, JavaScript, C#, Java), the markup's comment (which the view
// reads when it holds a server tag) and the server-side comment of ASP and
// JSP pages. Line comments ("//" and PHP's "#"; VBScript's "'" and REM) end
// at a line break or where the script block closes ("?>", "%>").
struct CommentForm {
  RuleText open, close;
};
inline constexpr CommentForm kBlockComment{{"/*", u"/*"}, {"*/", u"*/"}};
inline constexpr CommentForm kMarkupComment{{"<!--", u"<!--"}, {"-->", u"-->"}};
inline constexpr CommentForm kServerComment{{"<%--", u"<%--"}, {"--%>", u"--%>"}};
static_assert(Agree(kBlockComment.open) && Agree(kBlockComment.close) && Agree(kMarkupComment.open) &&
              Agree(kMarkupComment.close) && Agree(kServerComment.open) && Agree(kServerComment.close));

// The longest name the view decodes (the gate reads names back this far).
inline constexpr std::size_t kLongestDecodedName = [] {
  std::size_t longest = kFromCharCode.size();
  for (const NamedDecoder& entry : kDecoders) longest = std::max(longest, entry.name.size());
  for (const std::string_view name : kCharCodeFunctions) longest = std::max(longest, name.size());
  return longest;
}();

// The gate looks decoded names up by their first letter (a to z), their
// length and their last two letters, all lower-case ASCII.
constexpr bool GateCanLookUp(std::string_view name) {
  if (name.size() < 2 || name[0] < 'a' || name[0] > 'z') return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}
static_assert(
    [] {
      for (const NamedDecoder& entry : kDecoders) {
        if (!GateCanLookUp(entry.name)) return false;
      }
      for (const std::string_view name : kCharCodeFunctions) {
        if (!GateCanLookUp(name)) return false;
      }
      return GateCanLookUp(kFromCharCode);
    }(),
    "every name the view decodes must be one the gate can look up");

}  // namespace vestrel::deep_rules
