// Helpers that turn a fuzzer's bytes into the inputs of the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel::fuzz {

inline std::string_view Bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Pairs of bytes as little-endian UTF-16 code units (a lone last byte is
// dropped): every code unit, surrogates and NUL included, can be reached.
inline std::u16string Utf16Units(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return text;
}

// Bytes as code units of a small alphabet, so that signatures and texts made
// from fuzzer bytes share characters often: ASCII stays itself, and the high
// bytes stand for characters whose case mapping or width is interesting.
inline std::u16string NarrowAlphabetText(std::string_view bytes) {
  static constexpr char16_t kHigh[] = {
      u'\u00C4', u'\u00E4', u'\u0130', u'\u0131', u'\u03A3', u'\u03C3',        u'\u03C2',        u'\u0401',
      u'\u0451', u'\u6728', u'\u9A6C', u'\uFF21', u'\uFF41', char16_t{0xD800}, char16_t{0xDC00}, u'\uFFFD',
  };
  std::u16string text;
  text.reserve(bytes.size());
  for (const char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    text.push_back(b < 0x80 ? static_cast<char16_t>(b) : kHigh[b % std::size(kHigh)]);
  }
  return text;
}

// Splits at every occurrence of the separator byte.
inline std::vector<std::string_view> Split(std::string_view bytes, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = bytes.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(bytes.substr(start));
      return parts;
    }
    parts.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
}

// A broken property: print it and stop, so that libFuzzer records the input.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

#define VESTREL_FUZZ_CHECK(condition)                    \
  do {                                                   \
    if (!(condition)) ::vestrel::fuzz::Fail(#condition); \
  } while (false)

}  // namespace vestrel::fuzz
