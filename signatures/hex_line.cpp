/*
 * Turns database lines into signature bytes and back. A password is folded into a DES key, and the
 * cipher made from it handles a line in 8-byte blocks, each 16 hexadecimal digits. Decryption
 * parses and decrypts in one pass, and a bad digit anywhere discards the whole result.
 */
#include "signatures/hex_line.h"

#include <cstddef>
#include <cstdint>

namespace vestrel {
namespace {

// The value of one hexadecimal digit, or -1.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> DecryptHexLineWith(const Des& cipher, std::string_view hex) {
  // The pair loop runs at least once, so an empty line fails like a bad pair.
  if (hex.empty()) return std::nullopt;
  std::string plain;
  bool cut = false;  // a zero byte was seen: later bytes are dropped
  DesBlock block{};
  std::size_t filled = 0;
  auto flushBlock = [&] {
    // Clears what the previous block left behind when the last one is short.
    for (std::size_t i = filled; i < 8; ++i) block[i] = 0;
    const DesBlock result = cipher.Decrypt(block);
    for (std::uint8_t byte : result) {
      if (cut) break;
      if (byte == 0) {
        // Later blocks are still parsed, so a bad digit after the cut fails the line too.
        cut = true;
      } else {
        plain.push_back(static_cast<char>(byte));
      }
    }
    filled = 0;
  };
  for (std::size_t p = 0; p < hex.size(); p += 2) {
    const int high = DigitValue(hex[p]);
    if (high < 0) return std::nullopt;
    int value = high;
    // An odd last digit stands alone: "ABC" gives the bytes 0xAB and 0x0C.
    if (p + 1 < hex.size()) {
      const int low = DigitValue(hex[p + 1]);
      if (low < 0) return std::nullopt;
      value = high * 16 + low;
    }
    block[filled++] = static_cast<std::uint8_t>(value);
    if (filled == 8) flushBlock();
  }
  if (filled > 0) flushBlock();
  return plain;
}

std::string EncryptHexLineWith(const Des& cipher, std::string_view plainBytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  // Rounds up to whole blocks: 9 bytes need 32 digits.
  hex.reserve((plainBytes.size() + 7) / 8 * 16);
  for (std::size_t offset = 0; offset < plainBytes.size(); offset += 8) {
    DesBlock block{};
    for (std::size_t i = 0; i < 8 && offset + i < plainBytes.size(); ++i) {
      block[i] = static_cast<std::uint8_t>(plainBytes[offset + i]);
    }
    for (std::uint8_t byte : cipher.Encrypt(block)) {
      hex.push_back(kDigits[byte >> 4]);
      hex.push_back(kDigits[byte & 0xF]);
    }
  }
  return hex;
}

DesKey DeriveDesKey(std::string_view password) {
  DesKey key{};
  for (std::size_t i = 1; i <= password.size(); ++i) {
    // Sums wrap at 256. The first byte goes to key[1], the eighth to key[0], and the ninth is
    // added to key[1] again.
    key[i % 8] = static_cast<std::uint8_t>(key[i % 8] + static_cast<std::uint8_t>(password[i - 1]));
  }
  return key;
}

std::string DecryptHexLine(std::string_view hex, std::string_view password) {
  const Des cipher(DeriveDesKey(password));
  // A failed line and one whose first decrypted byte is zero both come back empty here.
  return DecryptHexLineWith(cipher, hex).value_or(std::string());
}

}  // namespace vestrel
