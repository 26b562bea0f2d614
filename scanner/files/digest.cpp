/*
 * Hashes bytes with OpenSSL into a raw 32-byte digest, empty on failure, and separately spells
 * bytes as hexadecimal text.
 */
#include "scanner/files/digest.h"

#include <openssl/evp.h>

namespace vestrel {

std::string Sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Without the cast, a byte above 127 could give a negative index; 0xAF gives 10, then 15:
    // "af".
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

}  // namespace vestrel
