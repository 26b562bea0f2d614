#include "scanner/watch/file_watch_filter.h"

namespace vestrel {

WatchFilter::WatchFilter(const std::vector<std::u16string>& excludes, const FileTypeFilter& candidates)
    : candidates_(candidates) {
  for (std::u16string_view pattern : excludes) {
    Exclude exclude;
    while (pattern.size() > 1 && pattern.back() == u'/') {
      exclude.foldersOnly = true;
      pattern.remove_suffix(1);
    }
    if (pattern.starts_with(u'/')) {
      exclude.anchored = true;
      while (pattern.starts_with(u'/')) pattern.remove_prefix(1);
    }
    exclude.anchored = exclude.anchored || pattern.find(u'/') != std::u16string_view::npos;
    exclude.mask = CompiledMask(pattern);
    excludes_.push_back(std::move(exclude));
  }
}

bool WatchFilter::Excluded(std::u16string_view belowRoot, bool isFolder) const {
  const std::size_t slash = belowRoot.rfind(u'/');
  const std::u16string_view name = slash == std::u16string_view::npos ? belowRoot : belowRoot.substr(slash + 1);
  for (const Exclude& exclude : excludes_) {
    if (exclude.foldersOnly && !isFolder) continue;
    if (exclude.mask.Matches(exclude.anchored ? belowRoot : name)) return true;
  }
  return false;
}

}  // namespace vestrel
