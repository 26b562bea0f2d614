// The Data Encryption Standard (FIPS 46-3), ECB mode, of our own.
//
// Blocks and keys are 8 bytes with byte 0 as the most significant byte of
// the 64-bit value, the byte order of the standard's published test vectors.
// The lowest bit of every key byte is a parity bit and is ignored.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vestrel {

using DesBlock = std::array<std::uint8_t, 8>;

class Des {
 public:
  explicit Des(const std::array<std::uint8_t, 8>& key);

  DesBlock Encrypt(const DesBlock& block) const;
  DesBlock Decrypt(const DesBlock& block) const;

  // ECB over whole blocks: in and out have the same length, a multiple of 8
  // bytes; in and out may be the same buffer.
  void EncryptEcb(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const;
  void DecryptEcb(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const;

 private:
  // Each round key as eight 6-bit groups, S-box 1 first.
  using RoundKey = std::array<std::uint8_t, 8>;
  std::array<RoundKey, 16> roundKeys_{};

  DesBlock Crypt(const DesBlock& block, bool decrypt) const;
};

}  // namespace vestrel
