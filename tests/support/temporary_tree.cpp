#include "tests/support/temporary_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "scanner/scanner.h"

namespace vestrel::test_support {

namespace fs = std::filesystem;

TemporaryTree::TemporaryTree(const std::string& prefix) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  root_ = fs::temp_directory_path() /
          ("vestrel-" + prefix + "-" + std::to_string(getpid()) + "-" + (test != nullptr ? test->name() : "tree"));
  fs::remove_all(root_);
  fs::create_directories(root_);
}

TemporaryTree::~TemporaryTree() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string TemporaryTree::Write(const std::string& relative, const std::string& content) const {
  const fs::path path = root_ / relative;
  fs::create_directories(path.parent_path());
  if (!WriteFileReplacing(path.string(), content)) ADD_FAILURE() << "cannot write " << path;
  return path.string();
}

}  // namespace vestrel::test_support
