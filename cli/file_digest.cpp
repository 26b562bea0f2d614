/*
 * Hashes bytes with OpenSSL's one-shot digest call and spells the raw result as lower-case
 * hexadecimal; no state is kept between calls.
 */
#include "cli/file_digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace vestrel {

std::string HexDigits(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(raw.size() * 2);
  for (const char c : raw) {
    // Where char is signed, a byte above 0x7F would shift to a negative index without this cast.
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest fails only when OpenSSL cannot allocate its context.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return HexDigits(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace vestrel
