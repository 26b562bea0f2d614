// The command's host driven by hand, event by event as a walk reports them:
// what it counts, lists and prints for every reason a file or folder is not
// checked (some of which only a real walk over a broken disk gives), for
// files named as PATH, and for PATHs that overlap.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/command_host.h"
#include "cli/native_names.h"
#include "cli/output_format.h"
#include "cli/record_output.h"
#include "cli/scan_roots.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

// A stream the host writes to, read back whole.
class Captured {
 public:
  // The file lives in memory under no path, so there is nothing to remove from disk afterwards.
  // fd_ has to hold the descriptor before output_ is built on it.
  Captured() : fd_(memfd_create("captured", 0)), output_(fd_, "the test's stream") {}
  ~Captured() { close(fd_); }
  RecordOutput* output() { return &output_; }
  // Reads with pread at its own offset, so the position the host writes at does not move. A test
  // can therefore read the stream between two events and go on. A read error ends the text like
  // the end of the file does.
  std::string Text() const {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(fd_, buffer, sizeof buffer, at);
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
      // Short reads are fine: 5000 bytes come as 4096, then 904, and the next read returns 0 and
      // ends the loop.
      at += n;
    }
  }

 private:
  // Must stay declared before output_, since members are built in this order and output_ takes the
  // open descriptor.
  int fd_;
  RecordOutput output_;
};

// Splits at line feeds and parses each piece. A last line without its line feed is left out, and a
// line that is not JSON, an empty one included, makes parse throw and fails the test.
std::vector<nlohmann::json> Records(const std::string& text) {
  std::vector<nlohmann::json> records;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    records.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  }
  return records;
}

// A host together with what it is built on. The host comes last so that it is destroyed first,
// while the roots, the flag and both streams it was handed still exist.
struct HostRun {
  std::vector<ScanRoot> roots;
  std::atomic<bool> interrupted{false};
  Captured out, err;
  std::unique_ptr<CommandHost> host;

  // The roots are moved into the member first and the host gets the member, since the parameter is
  // empty by then and gone after the constructor.
  HostRun(std::vector<ScanRoot> givenRoots, HitFormat format, bool listSkipped) : roots(std::move(givenRoots)) {
    CommandHostSettings settings;
    settings.out = out.output();
    settings.err = err.output();
    settings.format = format;
    settings.listSkipped = listSkipped;
    host = std::make_unique<CommandHost>(settings, roots, interrupted);
  }
  // One candidate's events as the walk sends them: found, then its result.
  void Skipped(const std::u16string& path, SkipReason why) {
    host->CandidateFound(path);
    host->CandidateSkipped(path, why);
    host->CandidateEnded(path, 0);
  }
  // A partly checked file is reported as loaded first and as cut short afterwards, so it counts as
  // loaded and not among the skipped files.
  void Loaded(const std::u16string& path, bool partly = false) {
    host->CandidateFound(path);
    host->CandidateLoaded(path);
    if (partly) host->CandidatePartlyChecked(path, SkipReason::DeepViewTruncated);
    host->CandidateEnded(path, 0);
  }
};

// The true marks a folder; files named as PATH are built with false there, which decides whether a
// skip counts as a named file not checked.
ScanRoot Folder(const std::string& path) { return {path, true, path}; }

TEST(CommandHost, EveryReasonIsCountedListedAndMakesTheScanIncomplete) {
  // Vanished stands in the table twice, once for a file and once for a folder, because the summary
  // counts the two apart under the same reason.
  struct Case {
    SkipReason why;
    bool folder;  // reported as a folder rather than a candidate
    const char* line;
  };
  const Case cases[] = {
      {SkipReason::TooLarge, false, "skipped (too large): /www/x.php\n"},
      {SkipReason::NotRegular, false, "skipped (not regular): /www/x.php\n"},
      {SkipReason::Unreadable, false, "skipped (unreadable): /www/x.php\n"},
      {SkipReason::ReadFailed, false, "skipped (read failed): /www/x.php\n"},
      {SkipReason::Vanished, false, "skipped (vanished): /www/x.php\n"},
      {SkipReason::CheckFailed, false, "skipped (check failed): /www/x.php\n"},
      {SkipReason::LinkOutside, false, "skipped (link outside the scan): /www/x.php\n"},
      {SkipReason::DeepViewTruncated, false, "skipped (deep view truncated): /www/x.php\n"},
      {SkipReason::FolderUnreadable, true, "skipped (folder unreadable): /www/locked\n"},
      {SkipReason::Vanished, true, "skipped (vanished): /www/locked\n"},  // a folder gone
  };
  // Ten cases in two formats make twenty runs, each with a fresh host, so that every expected
  // count is exactly 1 or 0.
  for (const Case& c : cases) {
    const std::string what(SkipReasonText(c.why));
    for (const HitFormat format : {HitFormat::Text, HitFormat::Json}) {
      HostRun run({Folder("/www")}, format, true);
      run.host->BeginRoot(0);
      // A file that was checked goes first. The exact comparisons below then also show that it
      // leaves no line and no record.
      run.Loaded(u"/www/ok.php");
      if (c.folder) {
        // The walk names a folder with a slash at its end; the line and the record are expected
        // without it.
        run.host->FolderSkipped(u"/www/locked/", c.why);
      } else if (c.why == SkipReason::DeepViewTruncated) {
        run.Loaded(u"/www/x.php", true);
      } else {
        run.Skipped(u"/www/x.php", c.why);
      }
      const ScanSummary& summary = run.host->summary();
      EXPECT_EQ(c.folder ? summary.folder(c.why) : summary.file(c.why), 1u) << what;
      EXPECT_FALSE(summary.complete()) << what;
      // A file whose deep view was cut short makes the scan incomplete and is counted under its
      // reason, yet it was loaded, so the number of skipped files stays 0.
      EXPECT_EQ(summary.skippedFiles(), c.folder || c.why == SkipReason::DeepViewTruncated ? 0u : 1u) << what;
      EXPECT_EQ(summary.skippedFolders(), c.folder ? 1u : 0u) << what;
      // The only root is a folder, so a file skipped below it is not one the user named.
      EXPECT_EQ(run.host->namedFilesNotChecked(), 0u) << what;
      // In text format the skip lines go to standard error and leave standard output to the hits;
      // in JSON they are records on standard output and standard error stays empty.
      if (format == HitFormat::Text) {
        EXPECT_EQ(run.err.Text(), c.line) << what;
        EXPECT_EQ(run.out.Text(), "") << what;
      } else {
        const auto records = Records(run.out.Text());
        // Ends the test here on a wrong count, because records[0] is read next.
        ASSERT_EQ(records.size(), 1u) << what;
        EXPECT_EQ(records[0]["skipped"], what);
        EXPECT_EQ(records[0]["path"], c.folder ? "/www/locked" : "/www/x.php");
        EXPECT_EQ(run.err.Text(), "") << what;
      }
      const std::string incomplete = IncompleteText(summary, false);
      // The reason is followed by its count, as in "too large 1".
      EXPECT_NE(incomplete.find(what + " 1"), std::string::npos) << incomplete;
    }
  }
}

TEST(CommandHost, WithoutTheListOnlyCountsAndACompleteScanSaysNothing) {
  HostRun run({Folder("/www")}, HitFormat::Text, false);
  run.host->BeginRoot(0);
  run.Loaded(u"/www/a.php");
  EXPECT_TRUE(run.host->summary().complete());
  EXPECT_EQ(IncompleteText(run.host->summary(), false), "");
  // Two files and one folder, so that the sum, the plural and the singular all show in the text
  // below.
  run.Skipped(u"/www/b.php", SkipReason::TooLarge);
  run.Skipped(u"/www/c.php", SkipReason::TooLarge);
  run.host->FolderSkipped(u"/www/d/", SkipReason::FolderUnreadable);
  EXPECT_EQ(run.err.Text(), "");
  EXPECT_EQ(IncompleteText(run.host->summary(), false),
            "incomplete: not checked 2 files (too large 2); not read 1 folder (folder unreadable 1); "
            "--list-skipped names them\n");
  // The summary shows these reasons even at zero, while the incomplete line above names just those
  // that occurred.
  EXPECT_NE(SummaryText(run.host->summary(), {}, 0, false).find("skipped 2 (unreadable 0, not regular 0, too large 2)"),
            std::string::npos);
}

TEST(CommandHost, AFileNamedAsPathThatCannotBeCheckedIsAnError) {
  // Both roots are files. BeginRoot tells the host which of them the next events belong to, and
  // that is how it knows the file was named by the user.
  HostRun run({{"/www/x.php", false, "/www/x.php"}, {"/www/y.php", false, "/www/y.php"}}, HitFormat::Json, false);
  run.host->BeginRoot(0);
  run.Skipped(u"/www/x.php", SkipReason::Unreadable);
  run.host->BeginRoot(1);
  run.Loaded(u"/www/y.php", true);
  EXPECT_EQ(run.err.Text(),
            "vestrel-cli: cannot check '/www/x.php': unreadable\n"
            "vestrel-cli: '/www/y.php' was checked only in part: deep view truncated\n");
  // The file checked only in part counts here as well as the unreadable one: 1 + 1.
  EXPECT_EQ(run.host->namedFilesNotChecked(), 2u);
  EXPECT_EQ(run.out.Text(), "");  // listed only with --list-skipped
}

TEST(CommandHost, AFileReachedFromTwoPathsIsReportedOnce) {
  const test_support::TemporaryTree tree("host");
  const std::string www = tree.Root() + "/www";
  tree.Write("www/sub/a.php", "x");
  const std::vector<ScanRoot> roots = ScanRootsOf({www, www + "/sub", www + "/sub/a.php"});
  // All three overlapping roots are kept, so it is the host that has to drop the repeats. The
  // walks below index them, hence the ASSERT.
  ASSERT_EQ(roots.size(), 3u);
  HostRun run(roots, HitFormat::Text, true);
  // Only a.php is on the disk; b.php exists just in the events.
  const std::u16string a = DisplayPath(www + "/sub/a.php"), b = DisplayPath(www + "/sub/b.php");
  // Replays the walk of one root: root 0 enters www and sub, root 1 enters sub, and root 2 is the
  // file itself, with no folder and no b.php.
  const auto walk = [&](std::size_t root) {
    run.host->BeginRoot(root);
    if (root < 2) run.host->FolderEntered(DisplayPath(roots[root].path + "/"));
    if (root == 0) run.host->FolderEntered(DisplayPath(www + "/sub/"));
    run.host->CandidateFound(a);
    if (root < 2) run.host->CandidateFound(b);  // in flight together, as with several jobs
    run.host->CandidateLoaded(a);
    Hit hit{a, www + "/sub/a.php", u"eval(", MatchPass::First, std::nullopt, std::string(32, '\x01')};
    run.host->RecordHit(hit);
    run.host->CandidateEnded(a, 1);
    if (root < 2) {
      run.host->CandidateSkipped(b, SkipReason::Unreadable);
      run.host->CandidateEnded(b, 1);
    }
  };
  for (std::size_t root = 0; root < roots.size(); ++root) walk(root);
  // a.php was hit in three walks and b.php skipped in two, but each gets one line.
  EXPECT_EQ(run.out.Text(), www + "/sub/a.php|eval(\n");
  EXPECT_EQ(run.err.Text(), "skipped (unreadable): " + www + "/sub/b.php\n");
  const ScanSummary& summary = run.host->summary();
  // Folders were entered three times, www once and sub twice, and are counted as two.
  EXPECT_EQ(summary.folders, 2u);
  EXPECT_EQ(summary.candidates, 2u);
  EXPECT_EQ(summary.loaded, 1u);
  EXPECT_EQ(summary.flagged, 1u);
  EXPECT_EQ(summary.file(SkipReason::Unreadable), 1u);
}

TEST(CommandHost, SkipRecordsKeepTheExactBytesOfNamesThatAreNotUtf8) {
  const test_support::TemporaryTree tree("host");
  const std::string www = tree.Root() + "/www";
  // Two files that decode alike, beside a folder that decodes like them.
  for (const std::string name : {"d\xff/a\xfe.php", "d\xff/a\xfd.php", "d\xff/a\xfc.php/x"}) {
    // The third name makes a folder a\xfc.php with a file x in it, so its parent holds three
    // entries that are shown alike, two of them files.
    tree.Write("www/" + name, "x");
  }
  std::filesystem::create_directory(www + "/e\xfe");
  std::filesystem::permissions(www + "/e\xfe", std::filesystem::perms::none);
  // The events of a walk, in its order: the locked folder is not entered.
  HostRun run({Folder(www)}, HitFormat::Json, true);
  run.host->BeginRoot(0);
  run.host->FolderEntered(DisplayPath(www + "/"));
  // Filled in the order the directory gives its entries, which is also the order of the events.
  // Both files are sent under one display path, so their records match this list only if the first
  // report finds the first such file and the second report the other.
  std::vector<std::string> expected;
  for (const auto& top : std::filesystem::directory_iterator(www)) {
    const std::string folder = top.path();
    if (folder.back() == '\xfe') {
      run.host->FolderSkipped(DisplayPath(folder + "/"), SkipReason::FolderUnreadable);
      expected.push_back(folder);
      continue;
    }
    run.host->FolderEntered(DisplayPath(folder + "/"));
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      // The folder is not sent as a candidate. A look-up that took it for one of the files would
      // put its bytes in a record and fail the comparison.
      if (entry.is_directory()) continue;
      run.Skipped(DisplayPath(entry.path().string()), SkipReason::Unreadable);
      expected.push_back(entry.path());
    }
  }
  std::vector<std::string> exact;
  for (const auto& record : Records(run.out.Text())) {
    ASSERT_TRUE(record.contains("path_base64")) << record;
    exact.push_back(*DecodeBase64(record["path_base64"].get<std::string>()));
  }
  EXPECT_EQ(exact, expected);
  // Text lines escape the exact bytes.
  HostRun text({Folder(www)}, HitFormat::Text, true);
  text.host->BeginRoot(0);
  text.Skipped(DisplayPath(expected[0]), SkipReason::TooLarge);
  EXPECT_EQ(text.err.Text(), "skipped (too large): " + EscapeForText(expected[0]) + "\n");
}

// Of two folders shown alike, the one the walk could not read is the one
// skipped. Only a user that permissions bind can tell (root reads both).
TEST(NativeNames, AnUnreadableFolderIsFoundAmongFoldersShownAlike) {
  const test_support::TemporaryTree tree("host");
  tree.Write("www/d\xff/a.php", "x");
  tree.Write("www/d\xfe/a.php", "x");
  std::filesystem::permissions(tree.Root() + "/www/d\xfe", std::filesystem::perms::none);
  // Both folders are shown as d and a replacement character, so only the kind asked for can decide
  // between them.
  const auto find = [&] {
    return NativeNames().Find(tree.Root() + "/www", u"d\uFFFD", 0, NativeKind::UnreadableFolder);
  };
  if (geteuid() != 0) {
    EXPECT_EQ(find(), tree.Root() + "/www/d\xfe");
    return;
  }
  // Root reads both folders, so a child gives up its rights and looks instead. The parent stays
  // root and can still clean up the tree.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The user is changed last, because after setuid the process may no longer change its groups.
    const bool dropped = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
    // _exit runs no destructors, so the child's copy of the tree is left for the parent to remove.
    // Status 2 means the rights were not dropped, 0 the right folder, 1 another result.
    _exit(!dropped ? 2 : find() == tree.Root() + "/www/d\xfe" ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // The exit status means something only when the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "cannot become nobody";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the readable folder was taken";
}

// A tree deeper than any stack: the look-up goes level by level.
TEST(NativeNames, APathDeeperThanAnyStackIsLookedUpLevelByLevel) {
  const test_support::TemporaryTree tree("host");
  std::u16string deep;
  // 200000 levels make a path of 400000 characters before the file name; one call per level would
  // risk running out of stack.
  for (int level = 0; level < 200000; ++level) deep += u"d/";
  deep += u"x\uFFFD.php";
  EXPECT_EQ(NativeNames().Find(tree.Root(), deep, 0, NativeKind::File), std::nullopt);  // no such folder
}

}  // namespace
}  // namespace vestrel
