// Reading a database file from disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vestrel {

// Real databases are a few kilobytes; a file beyond this is not read, so a
// hostile file cannot make a scan hold gigabytes.
inline constexpr std::int64_t kMaxDatabaseFileBytes = std::int64_t{256} * 1024 * 1024;

// A database of more signatures (list items) than this is not loaded: every
// line, even an empty one, and every decrypted line break makes an item, and
// real databases have a few hundred.
inline constexpr std::size_t kMaxSignatures = 1'000'000;

// Reads a regular file whole. Anything else (a folder, a pipe, a device), a
// file beyond kMaxDatabaseFileBytes or a read error gives false.
bool ReadDatabaseFile(const std::string& path, std::string& bytes);

}  // namespace vestrel
