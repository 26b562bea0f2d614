// One database line: hexadecimal DES ciphertext <-> signature bytes, and the
// key a password gives.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "signatures/des.h"

namespace vestrel {

using DesKey = std::array<std::uint8_t, 8>;

// Adds the password bytes into an 8-byte key: byte i (1-based) goes to
// K[i mod 8].
DesKey DeriveDesKey(std::string_view password);

// Decrypts one line of hexadecimal DES ciphertext; the bytes up to the first
// zero byte, or empty on any parse error.
std::string DecryptHexLine(std::string_view hex, std::string_view password);

// Decrypts one line with a prepared cipher. Pairs of characters are read as
// hexadecimal numbers (either letter case; a lone last digit is a number of
// its own); an empty line or any other character fails the whole line. The
// ciphertext's last block is filled with zero bytes; the result ends before
// the first zero byte. Memory stays within the result's size.
std::optional<std::string> DecryptHexLineWith(const Des& cipher, std::string_view hex);

// Encrypts bytes (zero-padded to whole blocks) into upper-case hexadecimal.
std::string EncryptHexLineWith(const Des& cipher, std::string_view plainBytes);

}  // namespace vestrel
