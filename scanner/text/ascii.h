// ASCII helpers for every width of code unit the engine reads (bytes,
// UTF-16 units): only ASCII letters and digits count, whatever the unit.
#pragma once

namespace vestrel {

// 'A' to 'Z' lowered, every other unit as it is. Branch-free, so that blocks
// of ASCII text vectorise.
template <typename Unit>
constexpr Unit LowerAscii(Unit c) {
  return static_cast<Unit>(c + (static_cast<unsigned>(c - Unit{'A'}) < 26u ? 32 : 0));
}

// The value of a hexadecimal digit (either case), or -1.
template <typename Unit>
constexpr int HexValue(Unit c) {
  const auto v = static_cast<unsigned>(c);
  if (v - '0' < 10u) return static_cast<int>(v - '0');
  const unsigned lower = v | 0x20u;
  if (v < 0x80u && lower - 'a' < 6u) return static_cast<int>(lower - 'a' + 10);
  return -1;
}

static_assert(HexValue('7') == 7 && HexValue(u'F') == 15 && HexValue(static_cast<unsigned char>('b')) == 11);
static_assert(HexValue('g') == -1 && HexValue(u'\u0130') == -1 && HexValue(static_cast<char>(-58)) == -1);
static_assert(LowerAscii(u'Q') == u'q' && LowerAscii('[') == '[' &&
              LowerAscii(static_cast<char>(-63)) == static_cast<char>(-63));

}  // namespace vestrel
