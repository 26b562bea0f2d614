// A scan that could not check everything never passes for a clean one: what
// was left out is counted by reason, named with --list-skipped, and makes
// the exit status 3 (1 when something was flagged); masks and excludes that
// match nothing are errors; and the command's defaults take every file a
// stock server runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "scanner/scanner.h"
#include "tests/cli/cli_run.h"
#include "tests/support/child_process.h"
#include "tests/support/output_text.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test_support::Has;
using test_support::JsonLines;
using test_support::RunCli;
using test_support::RunResult;

// Contains the fixture's signature once lower-cased: $_POST in the file against $_post in the
// list. At 29 bytes it also stays under the 50-byte limit used below, so a small limit does not
// hide it.
constexpr char kShell[] = "<?php @eval($_POST['c']); ?>\n";
constexpr char kClean[] = "<?php echo 'hello'; ?>\n";

class ScanCompleteness : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list lies beside the site folder, not in it, so a scan of Site() never meets it as a
    // candidate.
    signatures_ = tree_.Write("signatures.txt", "eval($_post[\n");
    // Made here because some tests put a pipe or a symbolic link straight into the folder, and
    // neither call creates missing parents.
    fs::create_directories(Site());
  }
  std::string Site() const { return tree_.Root() + "/site"; }
  std::string Write(const std::string& relative, const std::string& content) {
    return tree_.Write("site/" + relative, content);
  }
  // Builds the argument list without running anything, so a test can append options and paths and
  // choose who runs the command. "scan" stays at index 0, which the insertion at begin() + 1
  // further down relies on.
  std::vector<std::string> Scan(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"scan", "--signatures", signatures_});
    return arguments;
  }

  test_support::TemporaryTree tree_{"complete"};
  std::string signatures_;
};

TEST_F(ScanCompleteness, WhatWasNotCheckedDecidesTheExitStatus) {
  Write("clean.php", kClean);
  // 100 bytes against --max-size 50 is too large, while clean.php with its 23 bytes still gets
  // checked.
  const std::string big = Write("big.php", std::string(100, ' '));
  const std::string pipe = Site() + "/pipe.php";
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the scan
  // instead of failing it. The command has to sort it out by file type.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  // The default masks do not take .txt, so this file is absent from the folder counts (2 not
  // checked: the pipe and big.php) and is checked when named itself.
  const std::string named = Write("named.txt", kClean);
  struct Case {
    const char* what;
    // Runs just before its own case. The whole array is built before the loop starts, so a Write
    // among the initializers would put shell.php into the earlier cases too and turn their status
    // 3 into 1.
    std::function<void()> arrange;
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> messages;  // on stderr
  };
  const Case cases[] = {
      {"a file over the size limit",
       [] {},
       {"--max-size", "50", Site()},
       3,
       {"vestrel-cli: incomplete: not checked 2 files (not regular 1, too large 1); --list-skipped names them\n",
        "skipped 2 (unreadable 0, not regular 1, too large 1)"}},
      {"said with --quiet too",
       [] {},
       {"--quiet", "--max-size", "50", Site()},
       3,
       {"vestrel-cli: incomplete: not checked 2 files"}},
      {"listed",
       [] {},
       {"--list-skipped", "--max-size", "50", Site()},
       3,
       {"skipped (too large): " + big + "\n", "skipped (not regular): " + pipe + "\n",
        "vestrel-cli: incomplete: not checked 2 files (not regular 1, too large 1)\n"}},
      {"a flag wins",
       [&] { Write("shell.php", kShell); },
       {"--max-size", "50", Site()},
       1,
       {"vestrel-cli: incomplete: not checked 2 files"}},
      {"a named file too large",
       [] {},
       {"--max-size", "50", big},
       3,
       {"vestrel-cli: cannot check '" + big + "': too large\n"}},
      {"a named pipe", [] {}, {pipe}, 3, {"vestrel-cli: cannot check '" + pipe + "': not regular\n"}},
      {"a named file checked", [] {}, {named}, 0, {"candidates 1, loaded 1, skipped 0"}},
  };
  // The cases share one tree and run in order. shell.php stays after "a flag wins", which does no
  // harm because the cases after it name a single file instead of the folder.
  for (const Case& c : cases) {
    c.arrange();
    const RunResult result = RunCli(Scan(c.arguments));
    EXPECT_EQ(result.status, c.status) << c.what << "\n" << result.err;
    for (const std::string& message : c.messages) EXPECT_TRUE(Has(result.err, message)) << c.what << "\n" << result.err;
  }
}

TEST_F(ScanCompleteness, MasksAndExcludesThatMatchNothingAreErrors) {
  Write("a.php", kClean);
  // Gives --exclude 'cache' something to match, while the misspelt 'cahce' matches nothing.
  // Excludes are judged one by one: 'cache' together with '*.bak' still fails, on the second.
  Write("cache/b.php", kClean);
  const std::string named = Write("c.txt", kClean);
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;  // on stderr; "" for none from the check
  };
  const Case cases[] = {
      {{"--masks", "php", Site()},
       2,
       "vestrel-cli: no file below the PATHs matched the masks 'php': nothing was checked (--allow-empty accepts "
       "that)\n"},
      {{"--masks", "php", "--allow-empty", Site()}, 0, ""},
      // A named file is checked whatever the masks; the folder still needs a match.
      {{"--masks", "php", Site(), named}, 2, "matched the masks 'php'"},
      {{"--masks", "php", named}, 0, ""},
      {{"--exclude", "cahce", Site()},
       2,
       "vestrel-cli: --exclude 'cahce' matched nothing (--allow-empty accepts that)\n"},
      {{"--exclude", "cache", "--exclude", "*.bak", Site()}, 2, "--exclude '*.bak' matched nothing"},
      {{"--exclude", "cache", Site()}, 0, ""},
      {{"--exclude", "cahce", "--allow-empty", Site()}, 0, ""},
  };
  for (const Case& c : cases) {
    const RunResult result = RunCli(Scan(c.arguments));
    EXPECT_EQ(result.status, c.status) << c.message << "\n" << result.err;
    if (c.message.empty()) {
      // Both errors contain this word ("matched the masks", "matched nothing"), so one search
      // rules out either.
      EXPECT_FALSE(Has(result.err, "matched")) << result.err;
    } else {
      EXPECT_TRUE(Has(result.err, c.message)) << result.err;
    }
  }
  // Something flagged still says so first.
  Write("shell.php", kShell);
  // The flagged shell gives status 1, ahead of the 2 that the unmatched exclude would give alone,
  // and the complaint about the exclude is still printed.
  const RunResult flagged = RunCli(Scan({"--exclude", "cahce", Site()}));
  EXPECT_EQ(flagged.status, 1);
  EXPECT_TRUE(Has(flagged.err, "--exclude 'cahce' matched nothing")) << flagged.err;
}

// Folders and files the scanning user may not read: the command runs as an
// unprivileged user (root reads everything).
TEST_F(ScanCompleteness, UnreadableFoldersAndFilesMakeTheScanIncomplete) {
  if (const auto problem = cli_test::UnprivilegedRunProblem()) GTEST_SKIP() << *problem;
  Write("open.php", kClean);
  const std::string secret = Write("secret.php", kClean);
  const std::string locked = Site() + "/locked";
  Write("locked/c.php", kClean);
  const std::string lockedSite = tree_.Root() + "/locked-site";
  tree_.Write("locked-site/d.php", kClean);
  // Candidates only in a folder that cannot be read: the masks may match.
  const std::string hidden = tree_.Root() + "/hidden/locked";
  tree_.Write("hidden/locked/e.php", kClean);
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> messages;
    // Compared as a whole after sorting, so an extra record fails as well as a missing one.
    // locked/c.php has no entry: the walk cannot see into its folder and reports the folder
    // instead.
    std::vector<std::pair<std::string, std::string>> records;  // path, reason; with --json --list-skipped
  };
  const Case cases[] = {
      {"a folder and a file below the PATH",
       {Site()},
       3,
       {"incomplete: not checked 1 file (unreadable 1); not read 1 folder (folder unreadable 1)"},
       {{secret, "unreadable"}, {locked, "folder unreadable"}}},
      {"the PATH itself",
       {lockedSite},
       3,
       {"incomplete: not read 1 folder (folder unreadable 1)"},
       {{lockedSite, "folder unreadable"}}},
      {"a named file",
       {secret},
       3,
       {"vestrel-cli: cannot check '" + secret + "': unreadable\n"},
       {{secret, "unreadable"}}},
      {"candidates only where the walk cannot look",
       {tree_.Root() + "/hidden"},
       3,
       {"incomplete: not read 1 folder (folder unreadable 1)"},
       {{hidden, "folder unreadable"}}},
  };
  // Permissions change after all files are written and replace the old bits. Write-only keeps even
  // the owner from reading the file. The folders get 0700, which shuts out other users but leaves
  // the owner able to enter and empty them, so these cases need the command to run as a user who
  // does not own them.
  fs::permissions(secret, fs::perms::owner_write);
  fs::permissions(locked, fs::perms::owner_all);
  fs::permissions(lockedSite, fs::perms::owner_all);
  fs::permissions(hidden, fs::perms::owner_all);
  for (const Case& c : cases) {
    std::vector<std::string> arguments = Scan({"--masks", "*.php"});
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const RunResult result = cli_test::RunCliUnprivileged(arguments);
    EXPECT_EQ(result.status, c.status) << c.what << "\n" << result.err;
    for (const std::string& message : c.messages) EXPECT_TRUE(Has(result.err, message)) << c.what << "\n" << result.err;
    // With an explicit mask and an unread folder, the command cannot know that nothing matched, so
    // it must not claim so.
    EXPECT_FALSE(Has(result.err, "matched the masks")) << c.what << "\n" << result.err;

    // The second run repeats the same scan with the options placed right after "scan", ahead of
    // the paths, and takes the records from stdout.
    arguments.insert(arguments.begin() + 1, {"--json", "--list-skipped"});
    const RunResult listed = cli_test::RunCliUnprivileged(arguments);
    std::vector<std::pair<std::string, std::string>> records;
    for (const auto& record : JsonLines(listed.out)) {
      if (record.contains("skipped")) records.emplace_back(record["path"], record["skipped"]);
      if (record.contains("summary")) {
        EXPECT_FALSE(record["summary"]["complete"].get<bool>()) << c.what;
      }
    }
    std::vector<std::pair<std::string, std::string>> expected = c.records;
    // Puts both lists in order of path, then reason, so the order in which the walk reports does
    // not matter.
    std::sort(records.begin(), records.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(records, expected) << c.what << "\n" << listed.out;
  }
}

TEST_F(ScanCompleteness, LinksOutOfTheScannedFolderAreReadOnlyWhenAsked) {
  const std::string outside = tree_.Write("elsewhere/shell.txt", kShell);
  const std::string link = Site() + "/link.php";
  fs::create_symlink(outside, link);
  Write("inner.txt", kShell);
  // inner.txt is outside the default masks, so the hit comes through the link and is reported
  // under the link's name, not its target's.
  fs::create_symlink(Site() + "/inner.txt", Site() + "/inner.php");  // stays inside: always read
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string out;
    std::string err;
  };
  // Both cases end with 1 because inner.php is flagged either way, and a flag outranks the
  // incomplete scan. The skipped outside link shows in the messages alone.
  const Case cases[] = {
      {{}, 1, Site() + "/inner.php|eval($_post[\n", "skipped (link outside the scan): " + link + "\n"},
      {{"--follow-links"}, 1, Site() + "/inner.php|eval($_post[\n" + link + "|eval($_post[\n", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = Scan({"--list-skipped", "--jobs", "1"});
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back(Site());
    const RunResult result = RunCli(arguments);
    EXPECT_EQ(result.status, c.status) << result.err;
    std::vector<std::string> lines;
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    // Sorted lines make the comparison independent of the order of the walk; inner.php sorts
    // before link.php, as in the expected text.
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines) sorted += line;
    EXPECT_EQ(sorted, c.out);
    if (c.err.empty()) {
      // The parenthesis right after the word picks out the per-file lines; the summary has a
      // number there, as in "skipped 2 (".
      EXPECT_FALSE(Has(result.err, "skipped (")) << result.err;
    } else {
      EXPECT_TRUE(Has(result.err, c.err)) << result.err;
    }
  }
}

TEST_F(ScanCompleteness, TheDefaultsTakeEveryFileAStockServerRuns) {
  // Each holds a shell; the defaults must check every one of them.
  const std::vector<std::string> served = {
      "a.php",   "a.php3", "a.php4",    "a.php5",    "a.php7",     "a.phtml", "a.pht",  "a.phar", "a.inc",
      "a.shtml", "a.shtm", "a.stm",     "a.asp",     "a.aspx",     "a.asa",   "a.asax", "a.ascx", "a.ashx",
      "a.asmx",  "a.cer",  "a.cdx",     "a.cshtml",  "a.vbhtml",   "a.svc",   "a.jsp",  "a.jspx", "a.jspf",
      "a.pl",    "a.cgi",  ".htaccess", ".user.ini", "web.config", "A.PHP",   "a.jpg",  "a.jpeg", "a.jpe",
      "a.jfif",  "a.gif",  "a.png",     "a.bmp",     "a.ico",      "a.webp",  "a.svg",  "a.tif",  "a.tiff"};
  for (const std::string& name : served) Write("served/" + name, kShell);
  // Not run by a server: left alone.
  for (const std::string name : {"a.txt", "a.js", "a.css", "a.html", "a.phps", "htaccess.txt"}) {
    // These hold the same shell, so a default mask that took one of them would add its name to the
    // flagged set and fail the comparison.
    Write("served/" + name, kShell);
  }
  // Larger than the window's 1 MiB: checked by the command.
  const std::string large = Write("large.php", kShell + std::string(2 << 20, ' '));
  const RunResult result = RunCli(Scan({"--json", Site()}));
  EXPECT_EQ(result.status, 1) << result.err;
  std::set<std::string> flagged;
  for (const auto& record : JsonLines(result.out)) {
    // Reduces paths to file names, which are unique across the tree. a.php and A.PHP stay two
    // entries, which needs a file system that tells case apart. The summary record has no path and
    // is passed over.
    if (record.contains("path")) flagged.insert(fs::path(record["path"].get<std::string>()).filename());
  }
  std::set<std::string> expected(served.begin(), served.end());
  expected.insert("large.php");
  EXPECT_EQ(flagged, expected);
  // The window keeps its own, shorter list.
  EXPECT_FALSE(MatchesFileTypes(u"/www/a.phtml", ExtractStrings(kDefaultMasks)));
}

}  // namespace
}  // namespace vestrel
