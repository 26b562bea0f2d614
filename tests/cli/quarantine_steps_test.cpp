// The move into the quarantine step by step: each step made to fail, a file
// or folder swapped for a link after the check, a file that changed, a path
// outside the scan. Whatever fails, the original stays, whole, under its
// name, and the quarantine folder holds no entry for it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cli/file_digest.h"
#include "cli/quarantine.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

// PHP that holds the signature passed by Keep below, apart from letter case. The tests compare
// both its bytes and its digest, so any edit here changes the expected entry names as well.
constexpr char kShell[] = "<?php @eval($_POST['q']);\n";

// Sorted, because directory_iterator gives entries in no fixed order. Only the top level is
// listed, and an empty folder gives an empty vector, which is how the tests check that nothing was
// kept.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh tree with one flagged file under site and an empty quarantine folder q
// beside it. Keeping q outside site matters, as the entries must not land among the scanned files.
class QuarantineSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = tree_.Write("site/sub/shell.php", kShell);
    roots_ = ScanRootsOf({tree_.Root() + "/site"});
    fs::create_directory(tree_ / "q");
    // Sets mode 0700 explicitly, whatever the umask gave create_directory: a folder that group or
    // others may use is refused on opening, as the last test here shows.
    fs::permissions(tree_ / "q", fs::perms::owner_all);
  }

  // Opens q as a scan would, with the seams that let a test make single steps fail. The false
  // means the folder must already exist; with true a missing one is created.
  Quarantine Open(QuarantineSeams seams = {}) {
    std::string problem;
    std::optional<QuarantineFolder> folder = OpenQuarantineFolder((tree_ / "q").string(), false, problem);
    EXPECT_TRUE(folder) << problem;
    return Quarantine(std::move(*folder), std::move(seams));
  }

  // The digest of content stands for what the check saw. Passing other content than the file holds
  // therefore acts like a file that changed after its check, without touching the file itself.
  QuarantineOutcome Keep(Quarantine& quarantine, const std::string& path, const std::string& content = kShell) {
    return quarantine.Keep(roots_[0], path, Sha256Hex(content), "eval($_post[");
  }

  // The original is where it was, as it was, and nothing of it is kept.
  void ExpectLeftAlone(const QuarantineOutcome& outcome, const std::string& what) {
    EXPECT_FALSE(outcome.kept) << what;
    EXPECT_TRUE(outcome.inPlace) << what << ": " << outcome.problem;
    EXPECT_EQ(test_support::ReadFileBytes(shell_), kShell) << what;
    EXPECT_EQ(Entries(tree_ / "q"), std::vector<std::string>{}) << what;
  }

  test_support::TemporaryTree tree_{"quarantine"};
  std::string shell_;
  std::vector<ScanRoot> roots_;
};

TEST_F(QuarantineSteps, AFailedStepLeavesTheOriginalInPlace) {
  struct Case {
    std::string what;
    // The errno each listed step is to fail with; a step that isn't listed runs for real.
    std::map<QuarantineStep, int> failures;
    std::string problem;
  };
  // EXDEV for the move takes the copy across file systems.
  const std::vector<Case> cases = {
      {"the rename is refused", {{QuarantineStep::Move, EACCES}}, "cannot move it into"},
      {"the record cannot be written", {{QuarantineStep::Record, ENOSPC}}, "cannot write its record"},
      {"the copy fails", {{QuarantineStep::Move, EXDEV}, {QuarantineStep::Copy, ENOSPC}}, "cannot copy it"},
      {"the copy cannot be flushed", {{QuarantineStep::Move, EXDEV}, {QuarantineStep::Sync, EIO}}, "cannot flush"},
      {"the copy does not read back",
       {{QuarantineStep::Move, EXDEV}, {QuarantineStep::Verify, EIO}},
       "cannot read its copy back"},
      {"the copy's record cannot be written",
       {{QuarantineStep::Move, EXDEV}, {QuarantineStep::Record, ENOSPC}},
       "cannot write its record"},
      {"the original cannot be removed",
       {{QuarantineStep::Move, EXDEV}, {QuarantineStep::Remove, EROFS}},
       "cannot remove the original: Read-only file system"},
  };
  for (const Case& c : cases) {
    QuarantineSeams seams;
    // Returning 0 lets the step go ahead, any other value is taken as its errno. For "the copy
    // fails", Move gets EXDEV, Copy gets ENOSPC and every other step gets 0. The reference to c
    // holds because the quarantine that calls this ends within the same turn of the loop.
    seams.fail = [&c](QuarantineStep step) {
      const auto found = c.failures.find(step);
      return found == c.failures.end() ? 0 : found->second;
    };
    Quarantine quarantine = Open(seams);
    const QuarantineOutcome outcome = Keep(quarantine, shell_);
    EXPECT_NE(outcome.problem.find(c.problem), std::string::npos) << c.what << ": " << outcome.problem;
    // The next case uses the same file and folder again, so this check is also what the next turn
    // of the loop starts from.
    ExpectLeftAlone(outcome, c.what);
  }
}

TEST_F(QuarantineSteps, TheCopyAcrossFileSystemsKeepsTheFileAndItsRecord) {
  QuarantineSeams seams;
  // Only the rename fails, so copying, flushing, reading back, writing the record and removing the
  // original all really happen, even though both folders are on one file system.
  seams.fail = [](QuarantineStep step) { return step == QuarantineStep::Move ? EXDEV : 0; };
  Quarantine quarantine = Open(seams);
  const QuarantineOutcome outcome = Keep(quarantine, shell_);
  ASSERT_TRUE(outcome.kept) << outcome.problem;
  EXPECT_FALSE(fs::exists(shell_));
  EXPECT_EQ(test_support::ReadFileBytes((tree_ / "q" / outcome.id).string()), kShell);
  // The id is a prefix of its record's name, so it sorts first.
  EXPECT_EQ(Entries(tree_ / "q"), (std::vector<std::string>{outcome.id, outcome.id + ".json"}));
  EXPECT_EQ(Entries(tree_ / "site/sub"), std::vector<std::string>{});  // nothing set aside is left
}

TEST_F(QuarantineSteps, ALinkInPlaceOfTheFileOrItsFolderIsNeverFollowed) {
  // After the check, the file or a folder on its way is swapped for a link
  // to the same content elsewhere: neither the link nor its target moves.
  const std::string elsewhere = tree_.Write("elsewhere/shell.php", kShell);
  {
    // First the last part of the path is the link. It leads to the same bytes, so the digest would
    // match and only the check for links can stop the move.
    const std::string link = tree_.Root() + "/site/sub/link.php";
    fs::create_symlink(elsewhere, link);
    Quarantine quarantine = Open();
    // Built from the root's own path rather than from tree_, so that the path lies below roots_[0]
    // in the form in which the root is held.
    const QuarantineOutcome outcome = Keep(quarantine, roots_[0].path + "/sub/link.php");
    EXPECT_FALSE(outcome.kept);
    EXPECT_NE(outcome.problem.find("symbolic link"), std::string::npos) << outcome.problem;
    EXPECT_TRUE(fs::is_symlink(link));
  }
  {
    // Now a folder on the way is the link. The real folder is renamed to free its name, and
    // elsewhere also has a shell.php with the right digest, so a followed link would move that
    // file.
    fs::rename(tree_ / "site/sub", tree_ / "site/was-sub");
    fs::create_symlink(tree_ / "elsewhere", tree_ / "site/sub");
    Quarantine quarantine = Open();
    const QuarantineOutcome outcome = Keep(quarantine, roots_[0].path + "/sub/shell.php");
    EXPECT_FALSE(outcome.kept);
    EXPECT_NE(outcome.problem.find("'sub' on the way is a symbolic link"), std::string::npos) << outcome.problem;
  }
  EXPECT_EQ(test_support::ReadFileBytes(elsewhere), kShell);
  EXPECT_EQ(Entries(tree_ / "q"), std::vector<std::string>{});
}

TEST_F(QuarantineSteps, OnlyTheCheckedBytesBelowAScannedPathAreMoved) {
  Quarantine quarantine = Open();
  const QuarantineOutcome changed = Keep(quarantine, shell_, "<?php @eval($_POST['other']);\n");
  EXPECT_NE(changed.problem.find("changed since it was checked"), std::string::npos) << changed.problem;
  ExpectLeftAlone(changed, "changed");

  const std::string outside = tree_.Write("other/shell.php", kShell);
  // The first path is under another folder, the second begins with the root's text but climbs out
  // by "..", and the third stays below the root but has a "." part. Its x doesn't exist, yet the
  // complaint is about the path: the form is judged before the file is looked for.
  for (const std::string& path : {outside, roots_[0].path + "/../other/shell.php", roots_[0].path + "/sub/./x"}) {
    const QuarantineOutcome refused = Keep(quarantine, path);
    EXPECT_NE(refused.problem.find("outside the scanned PATHs"), std::string::npos) << path << ": " << refused.problem;
  }
  EXPECT_EQ(test_support::ReadFileBytes(outside), kShell);

  // Calls the quarantine directly, since the helper always computes a digest. An empty one must be
  // refused, not taken as nothing to compare.
  const QuarantineOutcome noDigest = quarantine.Keep(roots_[0], shell_, "", "eval($_post[");
  EXPECT_NE(noDigest.problem.find("no digest"), std::string::npos) << noDigest.problem;
  ExpectLeftAlone(noDigest, "no digest");
}

TEST_F(QuarantineSteps, FilesOfTheSameContentKeepEntriesOfTheirOwn) {
  const std::string twin = tree_.Write("site/twin.php", kShell);
  Quarantine quarantine = Open();
  const QuarantineOutcome first = Keep(quarantine, shell_);
  const QuarantineOutcome second = Keep(quarantine, twin);
  ASSERT_TRUE(first.kept && second.kept) << first.problem << second.problem;
  EXPECT_EQ(first.id, Sha256Hex(kShell));
  // The plain digest is taken by the first file, so the second gets a suffix, counted from 2.
  EXPECT_EQ(second.id, Sha256Hex(kShell) + "-2");
  EXPECT_TRUE(IsQuarantineId(second.id));
  // Names that must not pass as ids: a path that climbs out, a record's file name, a suffix
  // without its number, and text too short for a SHA-256 digest.
  for (const std::string& name :
       std::vector<std::string>{"../x", Sha256Hex(kShell) + ".json", Sha256Hex(kShell) + "-", "abc"}) {
    EXPECT_FALSE(IsQuarantineId(name)) << name;
  }
}

TEST_F(QuarantineSteps, AHardLinkLeftElsewhereIsNamedAndNoLongerServes) {
  if (geteuid() != 0) GTEST_SKIP() << "the kept file becomes root's only when root keeps it";
  const fs::path other = tree_ / "elsewhere/copy.php";
  fs::create_directories(other.parent_path());
  fs::create_hard_link(shell_, other);
  // Gives the file a different owner first, so that the owner 0 seen below can only come from
  // keeping it.
  ASSERT_EQ(chown(shell_.c_str(), 33, 33), 0);
  Quarantine quarantine = Open();
  const QuarantineOutcome outcome = Keep(quarantine, shell_);
  ASSERT_TRUE(outcome.kept) << outcome.problem;
  EXPECT_EQ(outcome.note, "1 more hard link to it remains elsewhere");
  struct stat st {};
  ASSERT_EQ(stat(other.c_str(), &st), 0);
  // Owner and mode belong to the inode, not to the name. Making the kept file root's with mode
  // 0400 therefore also changes what the other name gives: a web server running as user 33 can no
  // longer read it there.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
}

TEST(QuarantineFolderTest, RefusesAFolderOthersCouldReachOrChange) {
  test_support::TemporaryTree tree("quarantine");
  const fs::path open = tree / "open";
  fs::create_directory(open);
  // 0700 with 0040 and 0010 added gives 0750, the mode named in the expected message.
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const fs::path closed = tree / "closed";
  fs::create_directory(closed);
  fs::permissions(closed, fs::perms::owner_all);
  // The target itself would be accepted, so the refusal can only be due to the link.
  fs::create_directory_symlink(closed, tree / "link");
  struct Case {
    fs::path path;
    std::string problem;
  };
  // "link/" has a case of its own because a trailing slash makes the system resolve the link, so a
  // plain lstat of that path would show the folder behind it.
  std::vector<Case> cases = {{open, "group or others may use it (mode 750"},
                             {tree / "link", "a symbolic link"},
                             {tree / "link/", "a symbolic link"},
                             {tree / "missing", "No such file"}};
  // Only root can give a folder away, so this case is added only then.
  if (geteuid() == 0) {
    const fs::path theirs = tree / "theirs";
    fs::create_directory(theirs);
    fs::permissions(theirs, fs::perms::owner_all);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    cases.push_back({theirs, "owned by another user"});
  }
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_FALSE(OpenQuarantineFolder(c.path.string(), false, problem)) << c.path;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << c.path << ": " << problem;
  }
  std::string problem;
  EXPECT_TRUE(OpenQuarantineFolder(closed.string(), false, problem)) << problem;
  ASSERT_TRUE(OpenQuarantineFolder((tree / "made").string(), true, problem)) << problem;
  // A folder made on opening has exactly mode 0700, so that it would pass the same check when
  // opened again.
  EXPECT_EQ(fs::status(tree / "made").permissions(), fs::perms::owner_all);
}

}  // namespace
}  // namespace vestrel
