// The candidate test of a walk, made once from the mask text and asked for
// every entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scanner/walk/masks.h"

namespace vestrel {

// MatchesFileTypes for one mask list, its masks parsed once. When every mask
// is a "*" followed by plain characters (no "*", "?" or brackets), as the
// preset masks are, such a mask matches exactly the paths that end in those
// characters (A-Z and a-z alike) and can never be malformed, so paths are
// tested against the endings alone.
class FileTypeFilter {
 public:
  // The ";"-separated mask text, split as ExtractStrings splits it. Never
  // throws: see FirstError.
  static FileTypeFilter Parse(std::u16string_view maskText);
  explicit FileTypeFilter(const std::vector<std::u16string>& masks);

  // True when some mask matches the path, testing in list order. Throws the
  // MaskError of a malformed mask that the test reaches (the mask
  // lower-cased), as MatchesFileTypes does.
  bool Matches(std::u16string_view path) const;

  // The error of the first malformed mask, for reporting before a walk; or
  // nullptr when every mask is well-formed.
  const MaskError* FirstError() const;

 private:
  std::vector<CompiledMask> masks_;  // lower-cased
  bool allEndings_ = true;
  std::vector<std::u16string> endings_;  // lower-cased
};

}  // namespace vestrel
