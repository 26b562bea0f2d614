// What the deep gate knows of single bytes and of the names the view
// decodes: the byte classes its squeeze drops or looks at closer, and the
// decoder and character-code names (from the deep view's rules) it reads
// back at a call. Shared by the per-file reader, the squeeze kernels and the
// key building.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "scanner/deep/deep_rules.h"

#include "scanner/text/ascii.h"

namespace vestrel::deep_gate_bytes {

inline constexpr std::size_t npos = std::string_view::npos;
// Stands for one character of the view in a key (never a key's own byte).
inline constexpr char kWildcard = '\x80';

constexpr bool IsBlank(unsigned char b) { return deep_rules::IsAsciiBlank(b); }
constexpr bool IsIdentByte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
}
constexpr unsigned char Lower(unsigned char b) { return LowerAscii(b); }
// Bytes taken out of the squeezed bytes (and characters out of keys).
constexpr bool IsSqueezed(unsigned char b) { return IsBlank(b) || b >= 0x80 || b == '"' || b == '\'' || b == '\\'; }
// The concatenation operators, which the view drops between two literals.
constexpr bool IsConcat(unsigned char b) { return deep_rules::IsConcat(b); }
// Bytes that may open a comment, an escape, a %XX or a join: a key is read
// on across them only by its automaton.
inline constexpr auto kMayOpen = [] {
  std::array<bool, 256> table{};
  for (const unsigned char b : {'/', '#', '<', '\\', '%'}) table[b] = true;
  for (int b = 0; b < 256; ++b) table[b] = table[b] || IsConcat(static_cast<unsigned char>(b));
  return table;
}();

using deep_rules::IsWideBlank;

// Names whose calls the view decodes, lower-case.
inline constexpr auto kCharCodeNames = [] {
  std::array<std::string_view, std::size(deep_rules::kCharCodeFunctions) + 1> names{};
  std::size_t k = 0;
  for (const std::string_view name : deep_rules::kCharCodeFunctions) names[k++] = name;
  names[k] = deep_rules::kFromCharCode;
  return names;
}();
inline constexpr auto kDecoderNames = [] {
  std::array<std::string_view, std::size(deep_rules::kDecoders)> names{};
  for (std::size_t k = 0; k < names.size(); ++k) names[k] = deep_rules::kDecoders[k].name;
  return names;
}();
inline constexpr std::size_t kLongestName = deep_rules::kLongestDecodedName;

// Whether a name of this first letter and length may be one of them.
inline constexpr auto kMayBeName = [] {
  std::array<std::array<bool, kLongestName + 1>, 26> table{};
  for (const std::string_view name : kCharCodeNames) table[name[0] - 'a'][name.size()] = true;
  for (const std::string_view name : kDecoderNames) table[name[0] - 'a'][name.size()] = true;
  return table;
}();

// Whether a name may end in these two letters (lower-case): most calls
// are ruled out before their names are read back.
inline constexpr auto kMayEndName = [] {
  std::array<std::array<bool, 128>, 128> table{};
  for (const std::string_view name : kCharCodeNames) table[name[name.size() - 2]][name.back()] = true;
  for (const std::string_view name : kDecoderNames) table[name[name.size() - 2]][name.back()] = true;
  return table;
}();

enum class NameKind { None, CharCode, Decoder, Pack };
inline NameKind KindOf(std::string_view lowered) {
  for (const std::string_view name : kCharCodeNames) {
    if (name == lowered) return NameKind::CharCode;
  }
  for (const deep_rules::NamedDecoder& entry : deep_rules::kDecoders) {
    if (entry.name == lowered)
      return entry.decoder == deep_rules::Decoder::PackHex ? NameKind::Pack : NameKind::Decoder;
  }
  return NameKind::None;
}

}  // namespace vestrel::deep_gate_bytes
