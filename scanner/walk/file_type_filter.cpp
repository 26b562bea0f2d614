/*
 * Tests paths against a list of masks, an empty list matching nothing. The constructor lower-cases
 * and compiles each mask and collects the endings of those that are a star and plain text. Matches
 * then compares endings alone or, if one mask has another shape, tries the compiled masks in
 * order.
 */
#include "scanner/walk/file_type_filter.h"

#include "scanner/text/text_codec.h"

namespace vestrel {

FileTypeFilter FileTypeFilter::Parse(std::u16string_view maskText) { return FileTypeFilter(ExtractStrings(maskText)); }

FileTypeFilter::FileTypeFilter(const std::vector<std::u16string>& masks) {
  for (const auto& mask : masks) {
    const std::u16string lower = LowerCase(mask);
    masks_.emplace_back(lower);
    if (lower.empty() || lower.front() != u'*' || lower.find_first_of(u"*?[]", 1) != std::u16string::npos) {
      allEndings_ = false;
    } else {
      endings_.push_back(lower.substr(1));
    }
  }
  if (!allEndings_) endings_.clear();
}

const MaskError* FileTypeFilter::FirstError() const {
  for (const CompiledMask& mask : masks_) {
    if (mask.error() != nullptr) return mask.error();
  }
  return nullptr;
}

bool FileTypeFilter::Matches(std::u16string_view path) const {
  if (!allEndings_) {
    const std::u16string lowerPath = LowerCase(path);
    for (const CompiledMask& mask : masks_) {
      if (mask.Matches(lowerPath)) return true;
    }
    return false;
  }
  for (const auto& ending : endings_) {
    if (ending.size() > path.size()) continue;
    const char16_t* tail = path.data() + (path.size() - ending.size());
    std::size_t k = 0;
    // Folds A-Z only: 'P' lies 15 past 'A', below 26, so 32 is added; a character before 'A' wraps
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
