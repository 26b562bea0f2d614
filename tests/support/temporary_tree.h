// A folder tree of a test's own below the system's temporary folder, named
// for the test and unique (vestrel-PREFIX-TESTNAME-XXXXXX), that every user
// may enter and read; removed at the end with everything in it, however deep
// and whatever permissions a test took away.
#pragma once

#include <filesystem>
#include <string>

namespace vestrel::test_support {

class TemporaryTree {
 public:
  // prefix names the test folder ("walk" gives vestrel-walk-TESTNAME-XXXXXX).
  explicit TemporaryTree(const std::string& prefix);
  ~TemporaryTree();
  TemporaryTree(const TemporaryTree&) = delete;
  TemporaryTree& operator=(const TemporaryTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string Root() const { return root_.string(); }
  // root + "/" + relative (relative may hold any bytes but NUL).
  std::filesystem::path operator/(const std::string& relative) const { return root_ / relative; }

  // Writes a file below the root (its folders made as needed); its path.
  std::string Write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path root_;
};

}  // namespace vestrel::test_support
