// A whole file's bytes, for tests that look at what was written: a command's
// output file, what a safe write left, a database or cache on disk.
#pragma once

#include <filesystem>
#include <string>

namespace vestrel::test_support {

// The file's bytes, read in binary; empty when it cannot be opened (a test
// that needs the file to be there says so with its own check).
std::string ReadFileBytes(const std::filesystem::path& path);

}  // namespace vestrel::test_support
