// scan --quarantine and the quarantine command, run as an admin would: files
// moved with their records, the hit records and summary that say so, refused
// folders, a folder the command may not change, a move and a restore across
// file systems, and restore with owner, mode and times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli/file_digest.h"
#include "tests/cli/cli_run.h"
#include "tests/support/child_process.h"
#include "tests/support/file_bytes.h"
#include "tests/support/output_text.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test_support::Has;
using test_support::JsonLines;
using test_support::RunCli;
using test_support::RunResult;

// Both hold the listed signature but differ in one letter, so their digests, and with them their
// entry names, differ.
constexpr char kShell[] = "<?php @eval($_POST['q']);\n";
constexpr char kOtherShell[] = "<?php @eval($_POST['r']);\n";

// Throws when the folder is missing, so a test that expects an empty list also proves that the
// folder exists.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat, so a link is described itself and not its target. On failure the test is marked as
// failed but goes on with a zeroed struct.
struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Whether /dev/shm is a file system of its own (a move there is a copy).
bool ShmIsAnotherFileSystem(const fs::path& here) {
  struct stat shm {};
  struct stat local {};
  // The checks run from left to right, and shm's fields are read only once stat has filled them.
  // Differing device numbers are what makes a rename between the two fail with EXDEV.
  return stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && access("/dev/shm", W_OK) == 0 &&
         stat(here.c_str(), &local) == 0 && shm.st_dev != local.st_dev;
}

// A folder removed at the end of a test, however it ends.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() {
    // The overload with an error code doesn't throw on a file system error; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// The site has one file to flag and one clean file, which shows that a scan moves no more than it
// should. The quarantine folder lies beside the site and isn't created here, so a test either has
// the scan make it or prepares it itself.
class QuarantineCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    signatures_ = tree_.Write("signatures.txt", "eval($_post[\n");
    shell_ = tree_.Write("site/sub/shell.php", kShell);
    clean_ = tree_.Write("site/clean.php", "<?php echo 1;\n");
  }

  std::string Site() const { return tree_.Root() + "/site"; }
  std::string Folder() const { return tree_.Root() + "/q"; }
  // Puts the options of a test and its PATHs after the common ones. With --json, the hits come on
  // stdout as records to parse, while the messages for people are looked for on stderr.
  std::vector<std::string> Scan(std::vector<std::string> more) const {
    std::vector<std::string> arguments{"scan", "--json", "--signatures", signatures_};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  }

  test_support::TemporaryTree tree_{"quarantine"};
  std::string signatures_;
  std::string shell_;
  std::string clean_;
};

TEST_F(QuarantineCommand, MovesFlaggedFilesAndSaysSoInRecordsAndSummary) {
  const RunResult result = RunCli(Scan({"--quarantine", Folder(), Site()}));
  // 1 means that something was flagged, even when all of it was moved. A file that could not be
  // moved makes it 2, as the tests below show.
  EXPECT_EQ(result.status, 1) << result.err;
  const std::string id = Sha256Hex(kShell);
  const auto records = JsonLines(result.out);
  // One record for the hit and then the summary; the clean file gets none.
  ASSERT_EQ(records.size(), 2u) << result.out;
  // The hit names the file by the PATH as given, whereas the record in the quarantine, checked
  // below, holds the canonical path, so that a restore doesn't depend on how the scan was called.
  EXPECT_EQ(records[0]["path"], shell_);
  EXPECT_EQ(records[0]["quarantined"], id);
  EXPECT_EQ(records[1]["summary"]["quarantined"], 1);
  EXPECT_EQ(records[1]["summary"]["quarantine_failed"], 0);
  EXPECT_TRUE(Has(result.err, "quarantined '" + shell_ + "' as '" + Folder() + "/" + id + "'")) << result.err;
  EXPECT_TRUE(Has(result.err, "flagged 1, quarantined 1")) << result.err;

  EXPECT_FALSE(fs::exists(shell_));
  EXPECT_TRUE(fs::exists(clean_));
  EXPECT_EQ(Stat(Folder()).st_mode & 07777, 0700u);
  EXPECT_EQ(test_support::ReadFileBytes(Folder() + "/" + id), kShell);
  EXPECT_EQ(Stat(Folder() + "/" + id).st_mode & 07777, 0400u);
  const nlohmann::json record = nlohmann::json::parse(test_support::ReadFileBytes(Folder() + "/" + id + ".json"));
  EXPECT_EQ(record["path"], fs::canonical(Site()).string() + "/sub/shell.php");
  EXPECT_EQ(record["sha256"], id);
  // The mode before the move, as octal text. The kept file itself is now 0400, so the record is
  // where a restore can learn the old one.
  EXPECT_EQ(record["mode"], "0644");
  EXPECT_EQ(record["signature"], "eval($_post[");

  // Without the option nothing moves: a scan never quarantines by default.
  tree_.Write("site/again.php", kShell);
  EXPECT_EQ(RunCli(Scan({Site()})).status, 1);
  EXPECT_TRUE(fs::exists(tree_ / "site/again.php"));
}

TEST_F(QuarantineCommand, WithABaselineOnlyNewHitsMove) {
  const std::string baseline = tree_.Root() + "/known.jsonl";
  {
    // The inner block closes the stream, so the baseline is fully on disk before the second scan
    // reads it. It lies outside the site and is thus not scanned itself.
    std::ofstream out(baseline);
    out << RunCli(Scan({Site()})).out;
  }
  const std::string added = tree_.Write("site/new.php", kOtherShell);
  const RunResult result = RunCli(Scan({"--baseline", baseline, "--quarantine", Folder(), Site()}));
  EXPECT_EQ(result.status, 1) << result.err;
  // A known hit stays where it is although the option is given; only the added file counts as new,
  // and it alone makes the status 1.
  EXPECT_TRUE(fs::exists(shell_));
  EXPECT_FALSE(fs::exists(added));
  EXPECT_EQ(Entries(Folder()), (std::vector<std::string>{Sha256Hex(kOtherShell), Sha256Hex(kOtherShell) + ".json"}));
}

TEST_F(QuarantineCommand, RefusesAFolderThatIsNotClosedOrLiesInTheScan) {
  const fs::path open = tree_ / "open";
  fs::create_directory(open);
  // 0700 with 0001 gives 0701: even the right to pass through, without listing or reading, is too
  // much for others.
  fs::permissions(open, fs::perms::owner_all | fs::perms::others_exec);
  tree_.Write("closed/inner/shell.php", kShell);
  fs::permissions(tree_ / "closed", fs::perms::owner_all);
  fs::create_directory_symlink(tree_ / "closed", tree_ / "link");
  struct Case {
    std::string folder;
    std::vector<std::string> paths;
    std::string message;
  };
  // The last three cases are the ways to overlap: the folder inside a scanned PATH, a scanned PATH
  // inside the folder, and both the same. The folder named closed has mode 0700, so its mode isn't
  // what gets it refused.
  const std::vector<Case> cases = {
      {open.string(), {Site()}, "group or others may use it (mode 701"},
      {(tree_ / "link").string(), {Site()}, "a symbolic link, not followed"},
      {Site() + "/sub/q", {Site()}, "overlap"},
      {tree_.Root() + "/closed", {tree_.Root() + "/closed/inner"}, "overlap"},
      {tree_.Root() + "/closed", {tree_.Root() + "/closed"}, "overlap"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = Scan({"--quarantine", c.folder});
    arguments.insert(arguments.end(), c.paths.begin(), c.paths.end());
    const RunResult result = RunCli(arguments);
    // The folder is judged before any file is read, so there is no partial result: status 2, empty
    // stdout and the flagged file untouched.
    EXPECT_EQ(result.status, 2) << c.folder;
    EXPECT_TRUE(Has(result.err, c.message)) << c.folder << "\n" << result.err;
    EXPECT_TRUE(Has(result.err, "nothing was scanned")) << c.folder << "\n" << result.err;
    EXPECT_EQ(result.out, "") << c.folder;
    EXPECT_EQ(test_support::ReadFileBytes(shell_), kShell) << c.folder;
  }
  EXPECT_FALSE(fs::exists(Site() + "/sub/q"));  // not left behind in the site
}

// A folder the command may not change (here: as an unprivileged user whose
// quarantine folder is its own): the file cannot be removed, so it stays,
// and the scan says so and ends with 2. Across file systems the copy is made
// and then dropped again.
TEST_F(QuarantineCommand, AFileThatCannotBeRemovedStaysAndTheScanFails) {
  if (const auto problem = cli_test::UnprivilegedRunProblem()) GTEST_SKIP() << *problem;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to nobody";
  const struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // One round on the same file system, where the rename is tried, and, where /dev/shm allows it,
  // one across file systems, where the copy is. Both must end alike.
  std::vector<std::string> folders = {Folder()};
  if (ShmIsAnotherFileSystem(tree_.root())) {
    folders.push_back("/dev/shm/" + tree_.root().filename().string() + "-q");
  }
  for (const std::string& folder : folders) {
    // Declared before the folder is made, so that a failing ASSERT, which returns at once, still
    // cleans up. A folder in /dev/shm lies outside tree_ and would otherwise stay behind.
    const RemovedAtEnd removed{folder};
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    // The folder has to belong to the user who runs the scan, or it would be refused as another
    // user's. The site stays root's, so that user may read the file but not take its name out of
    // site/sub.
    ASSERT_EQ(chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const RunResult result = cli_test::RunCliUnprivileged(Scan({"--quarantine", folder, Site()}));
    EXPECT_EQ(result.status, 2) << folder << "\n" << result.err;
    EXPECT_TRUE(Has(result.err, "cannot quarantine '" + shell_ + "': ")) << result.err;
    EXPECT_TRUE(Has(result.err, "Permission denied; it stays in place")) << result.err;
    EXPECT_TRUE(Has(result.err, "1 flagged file(s) could not be quarantined")) << result.err;
    EXPECT_TRUE(Has(result.err, "quarantined 0 (1 could not be)")) << result.err;
    const auto records = JsonLines(result.out);
    ASSERT_EQ(records.size(), 2u) << result.out;
    // The field holds false here, where a successful move puts the id; the reason goes into
    // quarantine_error.
    EXPECT_EQ(records[0]["quarantined"], false);
    EXPECT_TRUE(Has(records[0]["quarantine_error"].get<std::string>(), "stays in place")) << records[0];
    EXPECT_EQ(records[1]["summary"]["quarantine_failed"], 1);
    EXPECT_EQ(test_support::ReadFileBytes(shell_), kShell);
    // No name set aside during the attempt is left beside the file. The next round also needs
    // shell_ back exactly as it was.
    EXPECT_EQ(Entries(tree_ / "site/sub"), std::vector<std::string>{"shell.php"});
  }
}

TEST_F(QuarantineCommand, AFileReachedThroughALinkIsNeitherMovedNorFollowed) {
  // Leaves the link as the only way to the flagged content, so the scan has a single hit.
  fs::remove(shell_);
  const std::string target = tree_.Write("elsewhere/shell.php", kShell);
  fs::create_symlink(target, Site() + "/link.php");
  // With --follow-links the scan reads through the link and flags it, but the move has its own
  // rule and refuses links all the same.
  const RunResult result = RunCli(Scan({"--follow-links", "--quarantine", Folder(), Site()}));
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_TRUE(Has(result.err, "cannot quarantine '" + Site() + "/link.php': a symbolic link, not followed"))
      << result.err;
  EXPECT_TRUE(fs::is_symlink(Site() + "/link.php"));
  EXPECT_EQ(test_support::ReadFileBytes(target), kShell);
  EXPECT_EQ(Entries(Folder()), std::vector<std::string>{});
}

TEST_F(QuarantineCommand, RestoreGivesBackOwnerModeAndTimes) {
  if (geteuid() != 0) GTEST_SKIP() << "owners can only be given back by root";
  std::vector<std::string> folders = {Folder()};
  if (ShmIsAnotherFileSystem(tree_.root())) {
    folders.push_back("/dev/shm/" + tree_.root().filename().string() + "-q");
  }
  for (const std::string& folder : folders) {
    const RemovedAtEnd removed{folder};
    // Owner and group differ, so a restore that mixed them up would show. This comes before the
    // mode is set, since chown can clear the set-id bits.
    ASSERT_EQ(chown(shell_.c_str(), 33, 44), 0);
    fs::permissions(shell_,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::set_gid);
    // An access time the scan's own read leaves as it is (relatime moves
    // one that is older than a day or than the last change).
    const time_t later = time(nullptr) + 3600;
    // The first entry is the access time, the second the modification time. The uneven nanoseconds
    // reveal a restore that keeps only whole seconds or microseconds.
    const struct timespec times[2] = {{later, 123456789}, {1600000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, shell_.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    const RunResult scan = RunCli(Scan({"--quarantine", folder, Site()}));
    ASSERT_EQ(scan.status, 1) << folder << "\n" << scan.err;
    const std::string id = Sha256Hex(kShell);
    // While kept, the file is root's; the owner 33 checked after the restore must therefore come
    // from the record.
    EXPECT_EQ(Stat(folder + "/" + id).st_uid, 0u) << folder;

    // The folder and the id are enough: the path to go back to is read from the entry's record.
    const RunResult restore = RunCli({"quarantine", "restore", folder, id});
    EXPECT_EQ(restore.status, 0) << folder << "\n" << restore.err;
    EXPECT_TRUE(Has(restore.err, "restored " + id + " to '")) << restore.err;
    const struct stat back = Stat(shell_);
    EXPECT_EQ(back.st_uid, 33u) << folder;
    EXPECT_EQ(back.st_gid, 44u) << folder;
    // 0400, 0200 and 0040 with the set-group-id bit 02000 make 02640.
    EXPECT_EQ(back.st_mode & 07777, 02640u) << folder;
    EXPECT_EQ(back.st_mtim.tv_sec, 1600000000) << folder;
    EXPECT_EQ(back.st_mtim.tv_nsec, 987654321) << folder;
    EXPECT_EQ(back.st_atim.tv_sec, later) << folder;
    EXPECT_EQ(back.st_atim.tv_nsec, 123456789) << folder;
    EXPECT_EQ(test_support::ReadFileBytes(shell_), kShell);
    // A restore takes away both the file and its record. It also puts shell_ back in place, which
    // the next folder's round starts from.
    EXPECT_EQ(Entries(folder), std::vector<std::string>{}) << folder;
  }
}

TEST_F(QuarantineCommand, RestoreNeverOverwritesNorFollowsALinkedFolder) {
  ASSERT_EQ(RunCli(Scan({"--quarantine", Folder(), Site()})).status, 1);
  const std::string id = Sha256Hex(kShell);

  // First obstacle: a new file has the old name. The same entry is tried three times in this test,
  // so each refusal must leave it usable.
  tree_.Write("site/sub/shell.php", "a new page\n");
  RunResult restore = RunCli({"quarantine", "restore", Folder(), id});
  EXPECT_EQ(restore.status, 2);
  EXPECT_TRUE(Has(restore.err, "something is at its path now; it is not overwritten")) << restore.err;
  EXPECT_EQ(test_support::ReadFileBytes(shell_), "a new page\n");

  fs::remove_all(tree_ / "site/sub");
  fs::create_directory(tree_ / "elsewhere");
  // Second obstacle: the parent folder is now a link. Following it would put the file into
  // elsewhere, which must stay empty.
  fs::create_directory_symlink(tree_ / "elsewhere", tree_ / "site/sub");
  restore = RunCli({"quarantine", "restore", Folder(), id});
  EXPECT_EQ(restore.status, 2);
  EXPECT_TRUE(Has(restore.err, "'sub' on the way is a symbolic link, not followed")) << restore.err;
  EXPECT_EQ(Entries(tree_ / "elsewhere"), std::vector<std::string>{});

  // Removes the link itself, not its target. Now the parent folder is missing, and the restore
  // refuses instead of creating it.
  fs::remove(tree_ / "site/sub");
  restore = RunCli({"quarantine", "restore", Folder(), id});
  EXPECT_EQ(restore.status, 2);
  EXPECT_TRUE(Has(restore.err, "'sub' on the way: No such file or directory")) << restore.err;
  EXPECT_EQ(Entries(Folder()), (std::vector<std::string>{id, id + ".json"}));  // still kept
}

TEST_F(QuarantineCommand, ListsAndDeletesEntries) {
  const std::string other = tree_.Write("site/other.php", kOtherShell);
  ASSERT_EQ(RunCli(Scan({"--quarantine", Folder(), Site()})).status, 1);
  const std::string first = Sha256Hex(kShell);
  const std::string second = Sha256Hex(kOtherShell);
  // The list shows the recorded paths, which are canonical, so the expected text has to start from
  // the canonical site too.
  const std::string real = fs::canonical(Site()).string();

  RunResult list = RunCli({"quarantine", "list", Folder()});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Has(list.out, first + "\t")) << list.out;
  // Fields are separated by tabs, with the path and the signature last on the line.
  EXPECT_TRUE(Has(list.out, "\t" + real + "/sub/shell.php\teval($_post[\n")) << list.out;
  EXPECT_TRUE(Has(list.out, "\t" + real + "/other.php\teval($_post[\n")) << list.out;
  list = RunCli({"quarantine", "list", "--json", Folder()});
  std::set<std::string> ids;
  // Collected in a set, so the test doesn't depend on the order in which entries are listed.
  for (const auto& record : JsonLines(list.out)) ids.insert(record["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{first, second}));

  RunResult removed = RunCli({"quarantine", "delete", Folder(), second});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(Entries(Folder()), (std::vector<std::string>{first, first + ".json"}));
  // An id already deleted, a path that leads from the folder to the clean file, and a record's
  // file name. Each must be refused without removing anything, which the clean file checked below
  // confirms for the path.
  for (const std::string& bad : {second, std::string("../site/clean.php"), first + ".json"}) {
    removed = RunCli({"quarantine", "delete", Folder(), bad});
    EXPECT_EQ(removed.status, 2) << bad;
    EXPECT_TRUE(Has(removed.err, "cannot delete")) << removed.err;
  }
  EXPECT_TRUE(fs::exists(clean_));
  EXPECT_FALSE(fs::exists(other));

  // Something in the folder that is no entry is said, never passed over.
  std::ofstream(Folder() + "/stray") << "x";
  list = RunCli({"quarantine", "list", Folder()});
  EXPECT_EQ(list.status, 2);
  EXPECT_TRUE(Has(list.err, "'stray' in the quarantine folder is no entry")) << list.err;

  // 0700 becomes 0740. The folder is checked at each use, not only when a scan creates it, so a
  // mode loosened later is noticed.
  fs::permissions(Folder(), fs::perms::group_read, fs::perm_options::add);
  list = RunCli({"quarantine", "list", Folder()});
  EXPECT_EQ(list.status, 2);
  EXPECT_TRUE(Has(list.err, "group or others may use it")) << list.err;
}

}  // namespace
}  // namespace vestrel
