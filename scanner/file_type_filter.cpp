/*
 * Reduces the masks to lower-cased endings when all of them allow it, making each test a tail
 * comparison; a single other mask sends the whole list to MatchesFileTypes.
 */
#include "scanner/file_type_filter.h"

#include <utility>

#include "scanner/masks.h"
#include "scanner/text_codec.h"

namespace vestrel {

FileTypeFilter::FileTypeFilter(std::vector<std::u16string> masks) : masks_(std::move(masks)) {
  for (const auto& mask : masks_) {
    const std::u16string lower = LowerCase(mask);
    if (lower.empty() || lower.front() != u'*' || lower.find_first_of(u"*?[]", 1) != std::u16string::npos) {
      allEndings_ = false;
      return;
    }
    endings_.push_back(lower.substr(1));
  }
}

bool FileTypeFilter::Matches(std::u16string_view path) const {
  if (!allEndings_) return MatchesFileTypes(path, masks_);
  for (const auto& ending : endings_) {
    if (ending.size() > path.size()) continue;
    const char16_t* tail = path.data() + (path.size() - ending.size());
    std::size_t k = 0;
    // Only the path needs folding here: "P" (80) gives 15, below 26, and gains 32; "." (46) wraps
    // to a huge unsigned value and stays.
    while (k < ending.size() &&
           static_cast<char16_t>(tail[k] + (static_cast<unsigned>(tail[k] - u'A') < 26u ? 32 : 0)) == ending[k]) {
      ++k;
    }
    if (k == ending.size()) return true;
  }
  return false;
}

}  // namespace vestrel
