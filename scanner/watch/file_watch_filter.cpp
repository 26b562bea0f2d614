/*
 * Answers, for one path at a time, whether an exclude pattern leaves it out. The patterns are
 * parsed once, in the constructor.
 */
#include "scanner/watch/file_watch_filter.h"

#include <algorithm>

namespace vestrel {

WatchFilter::WatchFilter(const std::vector<std::u16string>& excludes, const FileTypeFilter& candidates)
    : candidates_(candidates) {
  for (const std::u16string& pattern : excludes) excludes_.push_back(ExcludePattern::Parse(pattern));
}

bool WatchFilter::Excluded(std::u16string_view belowRoot, bool isFolder) const {
  // For "cache/x.php" the name is "x.php"; without a slash the whole path is the name.
  const std::size_t slash = belowRoot.rfind(u'/');
  const std::u16string_view name = slash == std::u16string_view::npos ? belowRoot : belowRoot.substr(slash + 1);
  return std::any_of(excludes_.begin(), excludes_.end(),
                     [&](const ExcludePattern& exclude) { return exclude.LeavesOut(name, belowRoot, isFolder); });
}

}  // namespace vestrel
