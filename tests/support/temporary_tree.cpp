#include "tests/support/temporary_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "scanner/scanner.h"
#include "tests/support/child_process.h"

namespace vestrel::test_support {

namespace fs = std::filesystem;

TemporaryTree::TemporaryTree(const std::string& prefix) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test != nullptr ? test->name() : "tree";
  std::replace(name.begin(), name.end(), '/', '-');  // a parameterized test's "Name/0"
  std::string pattern = (fs::temp_directory_path() / ("vestrel-" + prefix + "-" + name + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return;
  }
  chmod(pattern.c_str(), 0755);  // tests that run the command as another user
  root_ = pattern;
}

TemporaryTree::~TemporaryTree() {
  if (root_.empty()) return;
  std::error_code error;
  fs::remove_all(root_, error);
  if (!error) return;
  // Deeper than a path may be long, or permissions taken away: rm copes with
  // any depth; a user other than root first needs the permissions back.
  if (geteuid() != 0) RunProgram({"/bin/chmod", "-R", "u+rwX", root_.string()});
  const RunResult removed = RunProgram({"/bin/rm", "-rf", root_.string()});
  if (removed.status != 0) ADD_FAILURE() << "could not remove " << root_ << ": " << removed.err;
}

std::string TemporaryTree::Write(const std::string& relative, const std::string& content) const {
  const fs::path path = root_ / relative;
  fs::create_directories(path.parent_path());
  const FileWrite written = WriteFileSafely(path.string(), content);
  if (!written.ok()) ADD_FAILURE() << "cannot write " << path << ": " << written.Problem();
  return path.string();
}

}  // namespace vestrel::test_support
