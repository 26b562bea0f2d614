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
  MatchSpan span;
  std::size_t line = 1;    // 1-based; CR LF, LF and CR each end a line
  std::size_t column = 1;  // 1-based, in characters (a surrogate pair is one)
  std::u16string excerpt;  // the match with the text around it, at most kExcerptLength units
  // For a match in a de-obfuscated or decoded rendering (the deep pass): that
  // rendering's text around the match, while line, column and excerpt above
  // describe the original file. Empty for the other passes.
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

}  // namespace vestrel
