// The one way files are written: whatever lies at the target's name, the
// bytes reach a regular file of that name or nothing is written at all; a
// link, device or pipe there is refused and left as it is.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "scanner/files/posix_file.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

using Status = FileWrite::Status;

// What must become of the file "victim" that a case's link points at.
enum class Victim { None, Unchanged, Absent };

struct TargetCase {
  const char* name;
  void (*make)(const test_support::TemporaryTree& tree, const fs::path& target);
  Status replacing, notReplacing;  // the outcome in either mode
  Victim victim = Victim::None;
};

TEST(SafeWrite, WhateverLiesAtTheNameIsReplacedByAFileOrRefusedUntouched) {
  const TargetCase cases[] = {
      {"nothing", [](const auto&, const fs::path&) {}, Status::Written, Status::Written},
      {"a file", [](const auto& tree, const fs::path&) { tree.Write("target", "old"); }, Status::Written,
       Status::Exists},
      {"a link to a file",
       [](const auto& tree, const fs::path& target) {
         tree.Write("victim", "old");
         fs::create_symlink(tree / "victim", target);
       },
       Status::SymbolicLink, Status::SymbolicLink, Victim::Unchanged},
      {"a link to nowhere",
       [](const auto& tree, const fs::path& target) { fs::create_symlink(tree / "victim", target); },
       Status::SymbolicLink, Status::SymbolicLink, Victim::Absent},
      {"a pipe", [](const auto&, const fs::path& target) { ASSERT_EQ(mkfifo(target.c_str(), 0600), 0); },
       Status::NotRegular, Status::NotRegular},
      {"a folder", [](const auto&, const fs::path& target) { fs::create_directory(target); }, Status::NotRegular,
       Status::NotRegular},
  };
  for (const auto& c : cases) {
    for (const bool replace : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (replace ? ", replacing" : ", not replacing"));
      const test_support::TemporaryTree tree("write");
      const fs::path target = tree / "target";
      c.make(tree, target);
      const fs::file_status before = fs::symlink_status(target);
      WriteOptions options;
      options.replace = replace;
      const FileWrite written = WriteFileSafely(target.string(), "new bytes", options);
      const Status expected = replace ? c.replacing : c.notReplacing;
      EXPECT_EQ(written.status, expected) << written.Problem();
      if (expected == Status::Written) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        EXPECT_EQ(test_support::ReadFileBytes(target), "new bytes");
      } else {
        EXPECT_FALSE(written.Problem().empty());
        EXPECT_EQ(fs::symlink_status(target).type(), before.type());
        if (fs::is_regular_file(before)) {
          EXPECT_EQ(test_support::ReadFileBytes(target), "old");
        }
      }
      if (c.victim == Victim::Unchanged) {
        EXPECT_EQ(test_support::ReadFileBytes(tree / "victim"), "old") << "written through a link";
      }
      if (c.victim == Victim::Absent) {
        EXPECT_FALSE(fs::exists(tree / "victim")) << "made through a link";
      }
      // Only the target (and a victim the case made) is left: no temporary.
      for (const auto& entry : fs::directory_iterator(tree.root())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "target" || name == "victim") << name;
      }
    }
  }
}

// The temporary file has a name no one can know beforehand: a link put
// where an earlier, fixed name would go is never written through.
TEST(SafeWrite, ALinkAtAGuessableTemporaryNameIsNeverWrittenThrough) {
  const test_support::TemporaryTree tree("write");
  tree.Write("victim", "secret");
  for (const std::string suffix : {".tmp-vestrel", ".tmp", "~", ".new"}) {
    fs::create_symlink(tree / "victim", tree / ("target" + suffix));
  }
  ASSERT_TRUE(WriteFileSafely((tree / "target").string(), "database").ok());
  EXPECT_EQ(test_support::ReadFileBytes(tree / "victim"), "secret");
  EXPECT_EQ(test_support::ReadFileBytes(tree / "target"), "database");
}

TEST(SafeWrite, PermissionsAreTheUmasksOrExactlyThoseAsked) {
  const test_support::TemporaryTree tree("write");
  const mode_t mask = umask(022);
  WriteOptions exact;
  exact.mode = 0600;
  exact.exactMode = true;
  ASSERT_TRUE(WriteFileSafely((tree / "private").string(), "x", exact).ok());
  ASSERT_TRUE(WriteFileSafely((tree / "plain").string(), "x").ok());
  WriteOptions shared;
  shared.mode = 0666;
  shared.exactMode = true;
  ASSERT_TRUE(WriteFileSafely((tree / "shared").string(), "x", shared).ok());
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat((tree / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((tree / "plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat((tree / "shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

// A write that fails half-way (here the file-size limit; a full disk is
// the same) leaves the old file as it was and no temporary behind.
TEST(SafeWrite, AFailedWriteKeepsTheOldFileAndLeavesNothingBehind) {
  const test_support::TemporaryTree tree("write");
  const std::string target = tree.Write("target", "old");
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &saved);
  rlimit limit{}, savedLimit{};
  getrlimit(RLIMIT_FSIZE, &savedLimit);
  limit = savedLimit;
  limit.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const FileWrite written = WriteFileSafely(target, std::string(4096, 'x'));
  setrlimit(RLIMIT_FSIZE, &savedLimit);
  sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_EQ(written.status, Status::Failed);
  EXPECT_EQ(written.error, EFBIG);
  EXPECT_EQ(test_support::ReadFileBytes(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(tree.root()), fs::directory_iterator()), 1);
  // A folder that is not there is an error too, not a crash or a file elsewhere.
  EXPECT_EQ(WriteFileSafely((tree / "missing/target").string(), "x").error, ENOENT);
  EXPECT_EQ(WriteFileSafely((tree / "folder/").string(), "x").status, Status::Failed);
}

}  // namespace
}  // namespace vestrel
