// Searching UTF-16 text eight code units at a time (one 16-byte compare a
// step), for the scans that run over every unit of every file.
#pragma once

#include <bit>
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

// The first lane of a comparison's result that is set, or -1.
inline int FirstLane(UnitBlock mask) {
  std::uint64_t halves[2];
  static_assert(sizeof mask == sizeof halves);
  std::memcpy(halves, &mask, sizeof halves);
  if constexpr (std::endian::native == std::endian::little) {
    if (halves[0] != 0) return std::countr_zero(halves[0]) / 16;
    if (halves[1] != 0) return 4 + std::countr_zero(halves[1]) / 16;
  } else {
    for (int lane = 0; lane < static_cast<int>(kBlockUnits); ++lane) {
      if (mask[lane] != 0) return lane;
    }
  }
  return -1;
}

// The first position from `from` (before n) holding one of the given units,
// or n.
template <typename... Units>
std::size_t FindAnyOf(const char16_t* s, std::size_t from, std::size_t n, Units... units) {
  std::size_t k = from;
  for (; n - k >= kBlockUnits; k += kBlockUnits) {
    UnitBlock v;
    std::memcpy(&v, s + k, sizeof v);
    if (const int lane = FirstLane(((v == static_cast<std::uint16_t>(units)) | ...)); lane >= 0) {
      return k + static_cast<std::size_t>(lane);
    }
  }
  for (; k < n; ++k) {
    if (((s[k] == units) || ...)) return k;
  }
  return n;
}

// The same for scans that mostly run far (a marker that most texts lack):
// sixteen units a step.
template <typename... Units>
std::size_t FindAnyOfFar(const char16_t* s, std::size_t from, std::size_t n, Units... units) {
  std::size_t k = from;
  for (; n - k >= 2 * kBlockUnits; k += 2 * kBlockUnits) {
    UnitBlock v, w;
    std::memcpy(&v, s + k, sizeof v);
    std::memcpy(&w, s + k + kBlockUnits, sizeof w);
    if (AnyLane(((v == static_cast<std::uint16_t>(units)) | ...) | ((w == static_cast<std::uint16_t>(units)) | ...))) {
      break;
    }
  }
  return FindAnyOf(s, k, n, units...);
}

}  // namespace vestrel
