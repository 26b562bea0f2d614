// The rich-text reader over arbitrary documents. Beyond "no crash, no hang,
// no sanitizer report": a document's text is never longer than the document
// (every character of text costs at least one byte of input), and the
// first-pass load is the reader's text when the reader accepts the bytes and
// the plain-text decoding when it does not.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "scanner/text/rich_text.h"
#include "scanner/text/text_load.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vestrel;
  const std::string_view bytes = fuzz::Bytes(data, size);

  const std::optional<std::u16string> rich = ReadRichText(bytes);
  if (rich) VESTREL_FUZZ_CHECK(rich->size() <= bytes.size());

  const std::u16string loaded = LoadFirstPassText(bytes);
  VESTREL_FUZZ_CHECK(loaded == (rich ? *rich : DecodePlainText(bytes)));
  return 0;
}
