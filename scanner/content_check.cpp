#include "scanner/content_check.h"

#include <algorithm>

#include "scanner/rich_text.h"
#include "scanner/text_codec.h"
#include "scanner/text_load.h"

namespace vestrel {
namespace {

std::u16string_view Window(std::u16string_view text) { return text.substr(0, std::min(text.size(), kTextWindow)); }

// The second attempt for GIF89 texts: the loaded text saved as rich text and
// read back as plain text, which turns the NULs of the image data into
// visible escapes, so script code after them becomes searchable.
std::optional<SignatureMatch> SecondPass(std::u16string_view loadedText, const SignatureIndex& index) {
  const std::u16string reread = ReadPlainBoxText(RenderRichText(loadedText));
  const std::size_t found = index.FindFirst(Window(reread));
  if (found == SignatureIndex::npos) return std::nullopt;
  return MatchAt(found, MatchPass::Gif89, Window(reread), index);
}

}  // namespace

std::optional<SignatureMatch> CheckLoadedText(std::u16string_view loadedText, const SignatureIndex& index) {
  std::u16string text(loadedText);
  AnsiLowerCaseInPlace(text);
  std::erase(text, u'"');
  std::erase(text, u'&');

  const std::size_t found = index.FindFirst(Window(text));
  if (found != SignatureIndex::npos) return MatchAt(found, MatchPass::First, Window(text), index);
  if (std::u16string_view(text).starts_with(u"gif89")) return SecondPass(loadedText, index);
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
