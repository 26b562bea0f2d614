// Where a signature matched in the text that was searched: for admins who
// want to see the place, not only the file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vestrel {

// Characters (UTF-16 code units) an excerpt holds at most.
inline constexpr std::size_t kExcerptLength = 120;

struct MatchSpan {
  std::size_t offset = 0;  // in UTF-16 code units of the searched text
  std::size_t length = 0;
};

struct MatchLocation {
  // In the text searched; for a match in a rendering (below), in the file's
  // text, where line and column point.
  MatchSpan span;
  std::size_t line = 1;    // 1-based; CR LF, LF and CR each end a line
  std::size_t column = 1;  // 1-based, in characters (a surrogate pair is one)
  std::u16string excerpt;  // the match with the text around it, at most kExcerptLength units
  // For a match in a rendering of the file's text (the deep pass's
  // de-obfuscated view, the rich text a GIF89 picture is read back from):
  // that rendering's text around the match, while line, column and excerpt
  // above describe the file's own text (RenderedMatch). Empty for the first
  // pass.
  std::u16string decodedExcerpt;
  // For a match in a picture's rendering: where it is in the file, in bytes.
  std::optional<std::size_t> byteOffset;
};

// The leftmost place where the search (FindSignature's rules: both sides
// lower-cased, "*" any run, "?" any one character, the text ending at its
// first NUL) finds the signature in text, and the shortest span there.
// nullopt when the signature does not match (an empty signature never does).
std::optional<MatchSpan> LocateSignature(std::u16string_view text, std::u16string_view signature);

// Line, column and excerpt of a span of text.
MatchLocation DescribeMatch(std::u16string_view text, MatchSpan span);

// Both: the location of the signature's leftmost match, or nullopt.
std::optional<MatchLocation> LocateMatch(std::u16string_view text, std::u16string_view signature);

// Text as one printable line: NUL as U+2400 (as the viewer shows it), every
// other control character (line breaks and tabs too) a space, so that the
// characters keep their places.
std::u16string PrintableLine(std::u16string_view text);

// A match found in a rendering of a text (at renderedSpan), described in the
// text itself at textSpan: line, column and excerpt there (the excerpt as a
// PrintableLine), span textSpan, and the rendering's text around the match
// as decodedExcerpt (a PrintableLine too).
MatchLocation RenderedMatch(std::u16string_view text, MatchSpan textSpan, std::u16string_view rendered,
                            MatchSpan renderedSpan);

}  // namespace vestrel
