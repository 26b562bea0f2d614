// The text layer: how a file's bytes become the texts that the content check
// searches. Pure functions over bytes, no file access.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "scanner/text/unit_buffer.h"

namespace vestrel {

// Only this many UTF-16 code units of a text are ever searched.
inline constexpr std::size_t kTextWindow = 30000;

// Decodes plain text by byte-order mark, tested in the order UTF-16 LE,
// UTF-16 BE, UTF-8 (the mark is not part of the text), else by the ANSI code
// page. Every line break (CR, LF, CR LF) becomes CR LF. NUL characters stay.
std::u16string DecodePlainText(std::string_view bytes);

// The first-pass load of a candidate file: rich text when the reader accepts
// it, otherwise plain text (DecodePlainText).
std::u16string LoadFirstPassText(std::string_view bytes);

// The first pass's search text built straight from a file's leading bytes, in
// one pass that touches only the bytes it needs: for plain text in the ANSI
// code page (no byte-order mark, not rich text) it is the first `limit` units
// of LoadFirstPassText(whole file), lower-cased by AnsiLowerCase, with double
// quotes and ampersands removed, and ended before its first NUL (which ends
// every search). ASCII bytes are handled directly; runs of other bytes go
// through the code-page decoder.
enum class SearchTextStatus {
  kComplete,       // out holds the search text
  kNeedMoreBytes,  // bytes is a prefix too short to decide the text
  kNotApplicable,  // rich text, a byte-order mark, or a character outside the BMP
};
struct SearchText {
  SearchTextStatus status;
  std::u16string_view text;  // with kComplete: the search text, in buffer
};
// wholeFile: bytes is the whole file (else a prefix of it). buffer is scratch
// space, reused from call to call; it only ever grows.
SearchText BuildAnsiSearchText(std::string_view bytes, bool wholeFile, std::size_t limit, std::u16string& buffer);

// The text the deep view is built from: the whole file decoded as the first
// pass decodes it (LoadFirstPassText), NUL and other binary bytes kept as
// characters; except that a file of plain ASCII is taken as it is, line
// breaks unchanged (the view drops them). Built into out, reused from file to
// file (scratch too), without decoding ASCII bytes through the code page: the
// view lives in out.
std::u16string_view LoadDeepSourceText(std::string_view bytes, UnitBuffer& out, UnitBuffer& scratch);

// Reads bytes as the plain-text box does: byte-order mark tested in the order
// UTF-8, UTF-16 LE, UTF-16 BE, else the ANSI code page; CR, LF and CR LF
// become CR LF; the text ends at its first NUL.
std::u16string ReadPlainBoxText(std::string_view bytes);

}  // namespace vestrel
