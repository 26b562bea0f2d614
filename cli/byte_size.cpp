/*
 * Splits a size into leading digits and an optional suffix letter, then applies the suffix as a
 * left shift.
 */
#include "cli/byte_size.h"

#include <limits>

namespace vestrel {

std::optional<std::int64_t> ParseByteSize(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Eighteen digits stay below 2^63, so stoll cannot overflow.
  if (digits == 0 || digits > 18) return std::nullopt;
  std::int64_t value = std::stoll(text.substr(0, digits));
  const std::string suffix = text.substr(digits);
  int shift = 0;
  if (suffix == "K" || suffix == "k") shift = 10;
  else if (suffix == "M" || suffix == "m") shift = 20;
  else if (suffix == "G" || suffix == "g") shift = 30;
  else if (!suffix.empty()) return std::nullopt;
  // Tested before shifting: 8589934592G is refused, as max >> 30 is 8589934591.
  if (value == 0 || value > (std::numeric_limits<std::int64_t>::max() >> shift)) return std::nullopt;
  return value << shift;
}

}  // namespace vestrel
