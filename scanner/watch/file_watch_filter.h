// What the watch leaves out and what it checks, as the walk decides it: the
// excludes of ScanOptions (same syntax and meaning, see folder_scanner.h)
// and the candidate masks, for one entry at a time rather than a walk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scanner/walk/exclude_pattern.h"
#include "scanner/walk/file_type_filter.h"
#include "scanner/walk/masks.h"

namespace vestrel {

class WatchFilter {
 public:
  // excludes as ScanOptions::excludes; a malformed one throws its MaskError
  // when a name reaches it (check with CompiledMask::error beforehand).
  WatchFilter(const std::vector<std::u16string>& excludes, const FileTypeFilter& candidates);

  // belowRoot: the entry's path below the watched PATH, without a leading
  // "/" ("cache/x.php"); its folders are taken to be watched, that is, not
  // left out themselves.
  bool Excluded(std::u16string_view belowRoot, bool isFolder) const;
  // displayPath: the whole path as the walk shows it.
  bool IsCandidate(std::u16string_view displayPath) const { return candidates_.Matches(displayPath); }

 private:
  std::vector<ExcludePattern> excludes_;
  const FileTypeFilter& candidates_;
};

}  // namespace vestrel
