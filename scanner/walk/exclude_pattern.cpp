/*
 * Turns an exclude's slashes into flags and compiles what is left as its mask.
 */
#include "scanner/walk/exclude_pattern.h"

namespace vestrel {

ExcludePattern ExcludePattern::Parse(std::u16string_view pattern) {
  ExcludePattern exclude;
  while (pattern.size() > 1 && pattern.back() == u'/') {
    exclude.foldersOnly = true;
    pattern.remove_suffix(1);
  }
  if (pattern.starts_with(u'/')) {
    exclude.anchored = true;
    while (pattern.starts_with(u'/')) pattern.remove_prefix(1);
  }
  // A slash left inside also anchors: "a/b/" becomes mask "a/b" with both flags set.
  exclude.anchored = exclude.anchored || pattern.find(u'/') != std::u16string_view::npos;
  exclude.mask = CompiledMask(pattern);
  return exclude;
}

}  // namespace vestrel
