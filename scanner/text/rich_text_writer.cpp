// Writes a text as the rich-text control saves it: an RTF document in code
// page 936. Every character is kept; the ones outside printable ASCII are
// escaped, so that the saved file holds no NUL byte and a plain-text read of
// it sees the text's ASCII parts verbatim.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "scanner/text/rich_text.h"
#include "scanner/text/text_codec.h"

namespace vestrel {
namespace {

constexpr std::string_view kHeader =
    "{\\rtf1\\ansi\\ansicpg936\\deff0\\deflang1033\\deflangfe2052"
    "{\\fonttbl{\\f0\\fnil\\fcharset134 SimSun;}}\r\n"
    "\\viewkind4\\uc1\\pard\\f0\\fs18 ";
constexpr std::string_view kFooter = "}\r\n";

// The code page 936 form of every UTF-16 code unit from 0x80 up: 0 when the
// code page has none (surrogates included), a byte value below 0x100 for a
// single-byte character, else lead byte * 256 + trail byte (lead bytes are
// 0x81 and above, so the two cannot be confused).
class AnsiByteForms {
 public:
  AnsiByteForms() {
    forms_.fill(0);
    for (std::uint32_t unit = 0x80; unit <= 0xFFFF; ++unit) {
      if (unit >= 0xD800 && unit <= 0xDFFF) continue;
      const char16_t c = static_cast<char16_t>(unit);
      const std::u16string_view text(&c, 1);
      if (!AnsiCanEncode(text)) continue;
      const std::string bytes = AnsiEncode(text);
      if (bytes.size() == 1) {
        forms_[unit] = static_cast<unsigned char>(bytes[0]);
      } else if (bytes.size() == 2) {
        forms_[unit] = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]) << 8 |
                                                  static_cast<unsigned char>(bytes[1]));
      }
    }
  }

  std::uint16_t Of(char16_t c) const { return forms_[c]; }

 private:
  std::array<std::uint16_t, 0x10000> forms_;
};

const AnsiByteForms& ByteForms() {
  static const auto forms = std::make_unique<AnsiByteForms>();
  return *forms;
}

void AppendHexByte(std::string& out, unsigned byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\'";
  out.push_back(kDigits[(byte >> 4) & 0xF]);
  out.push_back(kDigits[byte & 0xF]);
}

void AppendUnicodeEscape(std::string& out, char16_t c) {
  out += "\\u";
  out += std::to_string(static_cast<std::int16_t>(c));
  out.push_back('?');  // the one fallback character that \uc1 announces
}

}  // namespace

std::string RenderRichText(std::u16string_view text) {
  const AnsiByteForms& forms = ByteForms();
  std::string out;
  // Printable ASCII is one byte; the rest is longer, so this is a floor.
  out.reserve(kHeader.size() + text.size() + text.size() / 4 + kFooter.size());
  out += kHeader;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0x20 && c < 0x80) {
      if (c == u'\\' || c == u'{' || c == u'}') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == u'\r' || c == u'\n') {
      out += "\\par\r\n";
      if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    } else if (c == u'\t') {
      out += "\\tab ";
    } else if (c < 0x20) {
      AppendHexByte(out, c);
    } else if (const std::uint16_t form = forms.Of(c); form == 0) {
      AppendUnicodeEscape(out, c);
    } else if (form < 0x100) {
      AppendHexByte(out, form);
    } else {
      AppendHexByte(out, form >> 8);
      AppendHexByte(out, form & 0xFF);
    }
  }
  out += kFooter;
  return out;
}

}  // namespace vestrel
