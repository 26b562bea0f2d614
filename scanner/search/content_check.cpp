#include "scanner/search/content_check.h"

#include <algorithm>

#include "scanner/text/rich_text.h"
#include "scanner/text/text_codec.h"
#include "scanner/text/text_load.h"

namespace vestrel {
namespace {

std::u16string_view Window(std::u16string_view text) { return text.substr(0, std::min(text.size(), kTextWindow)); }

// The character of the loaded text whose rich-text rendering holds the
// rendering's unit at `at` (the rendering is ASCII, so the text read back is
// the rendering unit for unit): the last character whose rendering starts at
// or before it. The rendering writes the characters in turn after its
// header, each at least one unit long, so only the first at + 1 characters
// can be it.
std::size_t LoadedIndexOf(std::u16string_view loadedText, std::size_t at) {
  // Where character i's rendering starts: the rendering of the characters
  // before it, without the closing part every rendering ends with.
  static const std::size_t kClosing = [] {
    const std::string marked = RenderRichText(u"~");
    return marked.size() - marked.rfind('~') - 1;
  }();
  auto startOf = [&](std::size_t i) { return RenderRichText(loadedText.substr(0, i)).size() - kClosing; };
  std::size_t low = 0, high = std::min(loadedText.size(), at + 1);  // startOf(low) <= at, or low == 0
  while (low < high) {
    const std::size_t middle = low + (high - low + 1) / 2;
    if (startOf(middle) <= at) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return std::min(low, loadedText.empty() ? 0 : loadedText.size() - 1);
}

// Where the loaded text's character i starts in the file's bytes: before the
// first prefix of the bytes whose text goes past it (a cut character reads
// as a substitute). A unit of the text takes at most three bytes (UTF-8),
// after a byte-order mark of at most three.
std::size_t ByteOffsetOf(std::string_view fileBytes, std::size_t i) {
  std::size_t low = 1, high = std::min(fileBytes.size(), 3 * i + 6);
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (DecodePlainText(fileBytes.substr(0, middle)).size() > i) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low - 1;
}

// The second attempt for GIF89 texts: the loaded text saved as rich text and
// read back as plain text, which turns the NULs of the image data into
// visible escapes, so script code after them becomes searchable. The match
// is placed back in the loaded text, where the viewer shows it.
std::optional<SignatureMatch> SecondPass(std::u16string_view loadedText, const SignatureIndex& index,
                                         std::string_view fileBytes) {
  const std::u16string reread = ReadPlainBoxText(RenderRichText(loadedText));
  const std::u16string_view searched = Window(reread);
  const std::size_t found = index.FindFirst(searched);
  if (found == SignatureIndex::npos) return std::nullopt;
  SignatureMatch match{found, MatchPass::Gif89};
  const std::optional<MatchSpan> span = LocateSignature(searched, index.signatures()[found]);
  if (!span) return match;
  const std::size_t first = LoadedIndexOf(loadedText, span->offset);
  const std::size_t last = span->length == 0 ? first : LoadedIndexOf(loadedText, span->offset + span->length - 1) + 1;
  match.location = RenderedMatch(loadedText, MatchSpan{first, last - first}, searched, *span);
  if (!fileBytes.empty()) match.location->byteOffset = ByteOffsetOf(fileBytes, first);
  return match;
}

}  // namespace

std::optional<SignatureMatch> CheckLoadedText(std::u16string_view loadedText, const SignatureIndex& index,
                                              std::string_view fileBytes) {
  std::u16string text(loadedText);
  AnsiLowerCaseInPlace(text);
  std::erase(text, u'"');
  std::erase(text, u'&');

  const std::size_t found = index.FindFirst(Window(text));
  if (found != SignatureIndex::npos) return MatchAt(found, MatchPass::First, Window(text), index);
  if (std::u16string_view(text).starts_with(u"gif89")) return SecondPass(loadedText, index, fileBytes);
  return std::nullopt;
}

SignatureMatch MatchAt(std::size_t found, MatchPass pass, std::u16string_view searchedText,
                       const SignatureIndex& index) {
  return SignatureMatch{found, pass, LocateMatch(searchedText, index.signatures()[found])};
}

std::u16string ExtractFileName(std::u16string_view path) {
  const auto cut = path.rfind(u'/');
  return std::u16string(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace vestrel
