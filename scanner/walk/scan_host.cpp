/*
 * Turns a SkipReason into its fixed English phrase.
 */
#include "scanner/walk/scan_host.h"

namespace vestrel {

std::string_view SkipReasonText(SkipReason why) {
  switch (why) {
    case SkipReason::TooLarge: return "too large";
    case SkipReason::NotRegular: return "not regular";
    case SkipReason::Unreadable: return "unreadable";
    case SkipReason::ReadFailed: return "read failed";
    case SkipReason::Vanished: return "vanished";
    case SkipReason::CheckFailed: return "check failed";
    case SkipReason::LinkOutside: return "link outside the scan";
    case SkipReason::DeepViewTruncated: return "deep view truncated";
    case SkipReason::FolderUnreadable: return "folder unreadable";
  }
  // Reached only by a value without a case above. The switch has no default, so a new enumerator
  // needs its own case to get its own text.
  return "unreadable";
}

}  // namespace vestrel
