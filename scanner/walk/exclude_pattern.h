// One pattern of the walk's excludes, parsed (syntax and meaning: see
// ScanOptions::excludes in folder_scanner.h). The walk and the watch both
// leave entries out by it.
#pragma once

#include <string_view>

#include "scanner/walk/masks.h"

namespace vestrel {

struct ExcludePattern {
  CompiledMask mask{u""};
  bool anchored = false;     // tested against the path below the root, else the name
  bool foldersOnly = false;  // written with a trailing "/"

  static ExcludePattern Parse(std::u16string_view pattern);

  // Whether it leaves out the entry with this name, whose path below the
  // root (needed only when anchored) is belowRoot. A malformed pattern
  // throws its MaskError here.
  bool LeavesOut(std::u16string_view name, std::u16string_view belowRoot, bool isFolder) const {
    if (foldersOnly && !isFolder) return false;
    return mask.Matches(anchored ? belowRoot : name);
  }
};

}  // namespace vestrel
