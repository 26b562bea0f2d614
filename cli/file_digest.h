// Digests as the command prints them: a hit's SHA-256 (taken by the walk
// over the very bytes it checked) in hexadecimal, and the SHA-256 of the
// signature list in use, so a report names the content it saw and the list
// it searched with.
#pragma once

#include <string>
#include <string_view>

namespace vestrel {

// Lower-case hexadecimal of raw bytes ("\x0f\xa0" -> "0fa0").
std::string HexDigits(std::string_view raw);

// Lower-case hexadecimal SHA-256 of bytes.
std::string Sha256Hex(std::string_view bytes);

}  // namespace vestrel
