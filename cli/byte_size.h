// Sizes as the command and the site files take them: "1048576", "512K",
// "4M", "1G" (K, M, G: 1024, 1024², 1024³; either case).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vestrel {

// The size in bytes, or nullopt for anything else (no digits, a zero, an
// unknown suffix, a size beyond 63 bits).
std::optional<std::int64_t> ParseByteSize(const std::string& text);

}  // namespace vestrel
