// The second pass's rendering: a text saved as rich text and read back.
//
// Properties for any text (every UTF-16 code unit, NUL and lone surrogates
// included):
// - the rendering is 7-bit ASCII without NUL, and its only control bytes are
//   the CR LF after each paragraph mark;
// - read back by the rich-text reader it gives the text itself, with each
//   line break (CR, LF or CR LF) as CR LF;
// - read back as plain text (what the second pass searches) it gives the
//   rendering's bytes one for one, so the text's ASCII parts stay searchable.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "scanner/text/rich_text.h"
#include "scanner/text/text_load.h"

namespace {

std::u16string WithCrLfBreaks(std::u16string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r' || text[i] == u'\n') {
      out += u"\r\n";
      if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vestrel;
  const std::string_view bytes = fuzz::Bytes(data, size);
  // Half the inputs as raw code units, half as a narrow alphabet that is
  // mostly ASCII, where escapes and line breaks meet more often.
  const std::u16string text = (size > 0 && data[0] & 1) ? fuzz::Utf16Units(bytes.substr(1))
                                                        : fuzz::NarrowAlphabetText(bytes.substr(size > 0 ? 1 : 0));

  const std::string rendered = RenderRichText(text);
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    const auto b = static_cast<unsigned char>(rendered[i]);
    VESTREL_FUZZ_CHECK(b < 0x80);
    if (b < 0x20) {
      VESTREL_FUZZ_CHECK((b == '\r' && i + 1 < rendered.size() && rendered[i + 1] == '\n') ||
                         (b == '\n' && i > 0 && rendered[i - 1] == '\r'));
    }
  }

  const std::optional<std::u16string> reread = ReadRichText(rendered);
  VESTREL_FUZZ_CHECK(reread.has_value());
  VESTREL_FUZZ_CHECK(*reread == WithCrLfBreaks(text));

  const std::u16string secondPass = ReadPlainBoxText(rendered);
  VESTREL_FUZZ_CHECK(secondPass == std::u16string(rendered.begin(), rendered.end()));
  return 0;
}
