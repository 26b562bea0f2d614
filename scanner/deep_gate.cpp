#include "scanner/deep_gate.h"

#include <algorithm>

#include "scanner/text_codec.h"

namespace vestrel {
namespace {

bool IsKeyUnit(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_'; }

// Regular-expression triggers: byte patterns without which the view of a
// file can hold a key only where the file holds the key itself (see the
// header). Matched without regard to case.
constexpr const char* kIdent = "[a-z0-9_]";
std::vector<std::string> TriggerPatterns() {
  const std::string ident = kIdent;
  // Blanks (any non-ASCII byte may belong to a non-ASCII blank), comments
  // and VBScript line continuations between a literal and an operator.
  const std::string gap = R"((?:[\s\x80-\xff]|/\*.*?\*/|//[^\r\n]*|#[^\r\n]*|_)*)";
  std::vector<std::string> patterns = {
      ident + "\"+" + ident,                          // a word split by double quotes
      "[a-z0-9_\"](?:/\\*|<!--|<%--)",                // a comment opening inside a word
      "(?:\\*/|-->|--%>)[a-z0-9_\"]",                 // or closing inside one
      // Literals joined by concatenation, where the join can fall inside a
      // word: a word character, blank or quote before the first closing
      // quote and a word character or quote after the second opening one.
      "[a-z0-9_\\s\\x80-\\xff\"'][\"']" + gap + "[.+&]" + gap + "[\"'][a-z0-9_\"']",
      // Escapes that spell an identifier character: \xXX, two or three
      // octal digits, \uXXXX and \u{X} (a lower-case u only).
      R"(\\x[3-7][0-9a-f])", R"(\\(?:[67][0-7]|[0-7]{3}))", R"(\\(?-i:u)(?:[0-9a-f]{4}|\{))",
      "%[3-7][0-9a-f]",                               // %XX of an identifier character
      "%u[0-9a-f]",                                   // %uXXXX
      // Characters that fold to ASCII letters, in UTF-8.
      R"(\xc4\xb0)", R"(\xe2\x84\xaa)",
  };
  // Names the view decodes, as whole identifiers. A byte before the name may
  // be the second byte of a two-byte character, which ends no identifier in
  // the text: such a byte counts as a boundary.
  patterns.push_back(
      "(?:^|[^a-z0-9_]|[\\x80-\\xff][a-z0-9_])"
      "(?:base64_decode|frombase64string|decodebuffer|parsebase64binary|atob|decode|str_rot13|strrev|hex2bin|"
      "pack|urldecode|rawurldecode|unescape|decodeuricomponent|gzinflate|gzuncompress|gzdecode|chr|chrw|chrb|"
      "char|fromcharcode)(?:[^a-z0-9_]|$)");
  // The same characters in the code page, where it holds them.
  for (const char16_t folding : {u'\u0130', u'\u212A'}) {
    const std::u16string text(1, folding);
    if (AnsiCanEncode(text)) patterns.push_back(ByteKeyMatcher::EscapeLiteral(AnsiEncode(text)));
  }
  return patterns;
}

}  // namespace

std::vector<std::string> DeepGate::KeysOf(std::u16string_view signature) {
  std::vector<std::string> keys;
  bool longRun = false;
  const auto add = [&keys](std::string key) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i <= signature.size(); ++i) {
    if (i < signature.size() && IsKeyUnit(signature[i])) continue;
    if (i - start >= kMinKeyUnits) {
      longRun = true;
      add(std::string(signature.begin() + static_cast<std::ptrdiff_t>(start),
                      signature.begin() + static_cast<std::ptrdiff_t>(i)));
    }
    // Other characters of code stand for themselves in the view, but for
    // those that joins and blanks remove; of those, only the backtick is
    // rare enough in site code to be worth a look.
    if (i < signature.size() && signature[i] == u'`') add(ByteKeyMatcher::EscapeLiteral("`"));
    start = i + 1;
  }
  if (!longRun) keys.clear();
  return keys;
}

DeepGate::DeepGate(const SignatureList& deepSignatures) : matcher_(Build(deepSignatures)) {}

ByteKeyMatcher DeepGate::Build(const SignatureList& deepSignatures) {
  std::vector<std::vector<std::string>> keys;
  std::vector<bool> never;
  for (const std::u16string& signature : deepSignatures) {
    keys.push_back(KeysOf(signature));
    never.push_back(IsEmptySignature(signature));
  }
  return ByteKeyMatcher(TriggerPatterns(), keys, never);
}

long DeepGate::Reason(std::string_view bytes) const {
  // Texts that are not their bytes' ASCII: UTF-16 and rich text.
  if (bytes.starts_with("\xff\xfe") || bytes.starts_with("\xfe\xff") || bytes.starts_with("{\\rtf")) {
    return ByteKeyMatcher::kAlways;
  }
  return matcher_.Reason(bytes);
}

}  // namespace vestrel
