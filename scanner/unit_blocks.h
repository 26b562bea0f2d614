// Searching UTF-16 text eight code units at a time (one 16-byte compare a
// step), for the scans that run over every unit of every file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vestrel {

using UnitBlock = std::uint16_t __attribute__((vector_size(16)));
inline constexpr std::size_t kBlockUnits = 8;

// Whether any lane of a comparison's result is set.
inline bool AnyLane(UnitBlock mask) {
  std::uint64_t halves[2];
  static_assert(sizeof mask == sizeof halves);
  std::memcpy(halves, &mask, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The first position from `from` (before n) holding one of the given units,
// or n.
template <typename... Units>
std::size_t FindAnyOf(const char16_t* s, std::size_t from, std::size_t n, Units... units) {
  std::size_t k = from;
  for (; n - k >= kBlockUnits; k += kBlockUnits) {
    UnitBlock v;
    std::memcpy(&v, s + k, sizeof v);
    if (AnyLane(((v == static_cast<std::uint16_t>(units)) | ...))) break;
  }
  for (; k < n; ++k) {
    if (((s[k] == units) || ...)) return k;
  }
  return n;
}

}  // namespace vestrel
