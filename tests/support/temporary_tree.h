// A folder tree of a test's own below the system's temporary folder, named
// for the test, made empty at the start and removed at the end.
#pragma once

#include <filesystem>
#include <string>

namespace vestrel::test_support {

class TemporaryTree {
 public:
  // prefix names the test folder ("walk" gives vestrel-walk-PID-TESTNAME).
  explicit TemporaryTree(const std::string& prefix);
  ~TemporaryTree();
  TemporaryTree(const TemporaryTree&) = delete;
  TemporaryTree& operator=(const TemporaryTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string Root() const { return root_.string(); }
  std::filesystem::path operator/(const std::string& relative) const { return root_ / relative; }

  // Writes a file below the root (its folders made as needed); its path.
  std::string Write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path root_;
};

}  // namespace vestrel::test_support
