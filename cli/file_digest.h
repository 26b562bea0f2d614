// The SHA-256 of a flagged file, so a report names the exact content it saw
// and a baseline can tell a known file from a changed one.
#pragma once

#include <optional>
#include <string>

namespace vestrel {

// Lower-case hexadecimal SHA-256 of the file's bytes, or nullopt when it
// cannot be read (vanished, unreadable, not a regular file).
std::optional<std::string> FileSha256(const std::string& nativePath);

}  // namespace vestrel
