// The plain-text decoders: byte-order marks, code page 936, UTF-8 and UTF-16
// with broken sequences, and the case mappings the search applies.
//
// Properties:
// - the first-pass decoding leaves no lone CR or LF: every break is CR LF;
// - the plain-text box read ends at the first NUL and holds none;
// - UTF-16 -> UTF-8 -> UTF-16 gives the text back when it has no unpaired
//   surrogate, and UTF-8 decoding of anything yields well-formed UTF-16;
// - code page 936 text that AnsiCanEncode accepts survives encode + decode;
// - the case mappings keep the length in code units, and LowerCase touches
//   only A-Z.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "scanner/text/text_codec.h"
#include "scanner/text/text_load.h"

namespace {

bool BreaksAreCrLf(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r' && (i + 1 == text.size() || text[i + 1] != u'\n')) return false;
    if (text[i] == u'\n' && (i == 0 || text[i - 1] != u'\r')) return false;
  }
  return true;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

bool WellFormed(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsHighSurrogate(text[i])) {
      if (i + 1 == text.size() || !IsLowSurrogate(text[i + 1])) return false;
      ++i;
    } else if (IsLowSurrogate(text[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vestrel;
  const std::string_view bytes = fuzz::Bytes(data, size);

  VESTREL_FUZZ_CHECK(BreaksAreCrLf(DecodePlainText(bytes)));

  const std::u16string box = ReadPlainBoxText(bytes);
  VESTREL_FUZZ_CHECK(box.find(u'\0') == std::u16string::npos);
  VESTREL_FUZZ_CHECK(BreaksAreCrLf(box));

  const std::u16string fromUtf8 = Utf8Decode(bytes);
  VESTREL_FUZZ_CHECK(WellFormed(fromUtf8));
  VESTREL_FUZZ_CHECK(Utf8Decode(Utf8Encode(fromUtf8)) == fromUtf8);

  const std::u16string units = fuzz::Utf16Units(bytes);
  if (WellFormed(units)) VESTREL_FUZZ_CHECK(Utf8Decode(Utf8Encode(units)) == units);

  const std::u16string ansi = AnsiDecode(bytes);
  if (AnsiCanEncode(ansi)) VESTREL_FUZZ_CHECK(AnsiDecode(AnsiEncode(ansi)) == ansi);
  if (AnsiCanEncode(units)) VESTREL_FUZZ_CHECK(AnsiDecode(AnsiEncode(units)) == units);
  (void)AnsiEncode(units);

  // A code page named by the first two bytes: rich text can name any number.
  if (size >= 2) {
    const int codePage = data[0] | data[1] << 8;
    (void)DecodeCodePage(bytes.substr(2), codePage);
  }

  const std::u16string lower = LowerCase(units);
  VESTREL_FUZZ_CHECK(lower.size() == units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t c = units[i];
    VESTREL_FUZZ_CHECK(lower[i] == ((c >= u'A' && c <= u'Z') ? c + 32 : c));
  }
  const std::u16string ansiLower = AnsiLowerCase(units);
  VESTREL_FUZZ_CHECK(ansiLower.size() == units.size());
  std::u16string inPlace = units;
  AnsiLowerCaseInPlace(inPlace);
  VESTREL_FUZZ_CHECK(inPlace == ansiLower);
  return 0;
}
