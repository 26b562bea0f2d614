// SHA-256 digests and their lower-case hex form, for the compiled-matcher
// cache's names and checks and the command's file digests.
#pragma once

#include <string>
#include <string_view>

namespace vestrel {

// The 32-byte SHA-256 of the bytes; "" if the library fails.
std::string Sha256(std::string_view bytes);

// Two lower-case hex digits per byte.
std::string LowerHex(std::string_view bytes);

}  // namespace vestrel
