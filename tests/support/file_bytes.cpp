/*
 * Copies a file through stream buffer iterators, which skip nothing, so whitespace and zero bytes
 * survive.
 */
#include "tests/support/file_bytes.h"

#include <fstream>
#include <iterator>

namespace vestrel::test_support {

std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vestrel::test_support
