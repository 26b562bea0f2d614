// The candidate test of one walk level, made once for its mask list and
// asked for every entry of the level.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vestrel {

// MatchesFileTypes for one mask list. When every mask is a "*" followed by
// plain characters (no "*", "?" or brackets), as the preset masks are, such a
// mask matches exactly the paths that end in those characters (A-Z and a-z
// alike) and can never be malformed, so paths are tested against the endings
// without parsing the masks again. Other lists go to MatchesFileTypes.
class FileTypeFilter {
 public:
  explicit FileTypeFilter(std::vector<std::u16string> masks);
  bool Matches(std::u16string_view path) const;

 private:
  std::vector<std::u16string> masks_;
  bool allEndings_ = true;
  std::vector<std::u16string> endings_;  // lower-cased
};

}  // namespace vestrel
