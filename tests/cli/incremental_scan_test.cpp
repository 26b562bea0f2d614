// `scan --incremental STATE` end to end: which changes make a file be read
// again and which leave it passed over, states that must not be trusted,
// and what forces a full check.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test_support::RunCli;

constexpr char kCleanPage[] = "<?php echo 'hello, world'; ?>\n";
// The same size as kCleanPage.
constexpr char kFlaggedPage[] = "<?php @eval($_POST['xyz']);?>\n";
static_assert(sizeof kCleanPage == sizeof kFlaggedPage);

// Longer than the state's safety margin: files written before it pass over
// on the second scan.
void WaitPastTheMargin() { std::this_thread::sleep_for(std::chrono::milliseconds(2200)); }

struct Scan {
  int status = -1;
  std::string out;
  std::string err;
  nlohmann::json summary;
  std::vector<std::string> hits;  // paths
};

class IncrementalScanTest : public ::testing::Test {
 protected:
  void SetUp() override { signatures_ = tree_.Write("signatures.txt", "eval($_post[\n"); }

  Scan Run(const std::string& site, const std::string& state, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"scan", "--json", "--signatures", signatures_, "--incremental", state};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(site);
    const test_support::RunResult run = RunCli(arguments);
    Scan scan{run.status, run.out, run.err, {}, {}};
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      if (record.contains("summary")) scan.summary = record["summary"];
      if (record.contains("signature")) scan.hits.push_back(record["path"]);
    }
    return scan;
  }

  test_support::TemporaryTree tree_{"incremental-cli"};
  std::string signatures_;
};

// One case: a site of two clean pages (page.php, the one changed, and
// other.php, left alone), scanned, changed, scanned again.
struct Change {
  const char* name;
  std::function<void(const fs::path& site)> apply;
  std::size_t loaded;     // files read by the second scan
  std::size_t unchanged;  // files passed over by it
  bool flagged;           // page.php reported by it
};

void WriteFile(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

TEST_F(IncrementalScanTest, ChangesThatAreSeenAndChangesThatKeepAFilePassedOver) {
  const std::vector<Change> changes = {
      {"nothing", [](const fs::path&) {}, 0, 2, false},
      {"atime only (the file read)",
       [](const fs::path& site) {
         std::ifstream in(site / "page.php");
         std::string text((std::istreambuf_iterator<char>(in)), {});
       },
       0, 2, false},
      {"content of the same size, mtime put back (ctime still moves)",
       [](const fs::path& site) {
         struct stat before {};
         ASSERT_EQ(stat((site / "page.php").c_str(), &before), 0);
         WriteFile(site / "page.php", kFlaggedPage);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, (site / "page.php").c_str(), times, 0), 0);
       },
       1, 1, true},
      {"renamed over the clean file",
       [](const fs::path& site) {
         WriteFile(site / "incoming.txt", kFlaggedPage);
         fs::rename(site / "incoming.txt", site / "page.php");
       },
       1, 1, true},
      {"a hard link put in its place",
       [](const fs::path& site) {
         WriteFile(site / "elsewhere.txt", kFlaggedPage);
         fs::remove(site / "page.php");
         fs::create_hard_link(site / "elsewhere.txt", site / "page.php");
       },
       1, 1, true},
      {"a hard link made to it elsewhere",
       [](const fs::path& site) { fs::create_hard_link(site / "page.php", site / "link.txt"); }, 1, 1, false},
      {"a new file in an old folder", [](const fs::path& site) { WriteFile(site / "new.php", kCleanPage); }, 1, 2,
       false},
      {"permissions changed", [](const fs::path& site) { fs::permissions(site / "page.php", fs::perms::owner_read); },
       1, 1, false},
  };
  for (const Change& change : changes) {
    const fs::path site = tree_ / change.name;
    fs::create_directories(site);
    WriteFile(site / "page.php", kCleanPage);
    WriteFile(site / "other.php", kCleanPage);
  }
  WaitPastTheMargin();
  for (const Change& change : changes) {
    const fs::path site = tree_ / change.name;
    const std::string state = (tree_ / (std::string(change.name) + ".state")).string();
    const Scan first = Run(site.string(), state);
    ASSERT_EQ(first.status, 0) << change.name << first.err;
    EXPECT_EQ(first.summary["loaded"], 2) << change.name;
    EXPECT_EQ(first.summary["full_check"], "no state yet") << change.name;
    change.apply(site);
    const Scan second = Run(site.string(), state);
    EXPECT_EQ(second.summary["loaded"], change.loaded) << change.name << second.err;
    EXPECT_EQ(second.summary["unchanged"], change.unchanged) << change.name;
    EXPECT_TRUE(second.summary["full_check"].is_null()) << change.name;
    const bool pageFlagged =
        std::find(second.hits.begin(), second.hits.end(), (site / "page.php").string()) != second.hits.end();
    EXPECT_EQ(pageFlagged, change.flagged) << change.name;
    EXPECT_EQ(second.status, change.flagged ? 1 : 0) << change.name << second.err;
  }
}

TEST_F(IncrementalScanTest, AFlaggedFileIsReadAndReportedEveryTime) {
  const fs::path site = tree_ / "site";
  fs::create_directories(site);
  WriteFile(site / "shell.php", kFlaggedPage);
  WriteFile(site / "page.php", kCleanPage);
  WaitPastTheMargin();
  const std::string state = (tree_ / "state").string();
  for (int round = 0; round < 3; ++round) {
    const Scan scan = Run(site.string(), state);
    EXPECT_EQ(scan.status, 1) << round;
    EXPECT_EQ(scan.hits, std::vector<std::string>{(site / "shell.php").string()}) << round;
    EXPECT_EQ(scan.summary["loaded"], round == 0 ? 2 : 1) << round;
    EXPECT_EQ(scan.summary["unchanged"], round == 0 ? 0 : 1) << round;
  }
  // The text summary counts them too.
  const test_support::RunResult text =
      RunCli({"scan", "--signatures", signatures_, "--incremental", state, site.string()});
  EXPECT_NE(text.err.find(", unchanged (not read) 1,"), std::string::npos) << text.err;
}

// A state that cannot be trusted, or that was made under other settings:
// every file is read, with the reason, and the scan itself goes on.
TEST_F(IncrementalScanTest, UntrustedStatesAndOtherSettingsMeanAFullCheck) {
  const fs::path site = tree_ / "site";
  fs::create_directories(site);
  WriteFile(site / "a.php", kCleanPage);
  WriteFile(site / "b.php", kCleanPage);
  const std::string otherSignatures = tree_.Write("other.txt", "eval($_post[\nwscript.shell\n");
  WaitPastTheMargin();
  const std::string state = (tree_ / "state").string();
  const auto fresh = [&] {
    fs::remove(state);
    ASSERT_EQ(Run(site.string(), state).status, 0);
    ASSERT_EQ(Run(site.string(), state).summary["unchanged"], 2);
  };
  const auto flipLastByte = [&] {
    std::string bytes = test_support::ReadFileBytes(state);
    bytes.back() ^= 1;
    WriteFile(state, bytes);
  };
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::vector<std::string> options;
    const char* said;  // on stderr
  } cases[] = {
      {"damaged", flipLastByte, {}, "is not used: damaged"},
      {"truncated", [&] { fs::resize_file(state, 30); }, {}, "is not used: not a state file"},
      {"foreign", [&] { WriteFile(state, "{\"summary\": {}}\n"); }, {}, "is not used: not a state file"},
      {"owned by another user",
       [&] { ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0); },
       {},
       "is not used: owned by another user"},
      {"writable by others",
       [&] { fs::permissions(state, fs::perms::others_write, fs::perm_options::add); },
       {},
       "is not used: writable by other users"},
      {"a symbolic link",
       [&] {
         fs::rename(state, state + ".real");
         fs::create_symlink(state + ".real", state);
       },
       {},
       "is not used: a symbolic link"},
      {"other signatures", [] {}, {"--signatures", otherSignatures}, "every file is checked: the signatures changed"},
      {"another size limit", [] {}, {"--max-size", "1M"}, "every file is checked: --max-size changed"},
      {"an exclude added", [] {}, {"--exclude", "zzz", "--allow-empty"}, "every file is checked: --exclude changed"},
      {"the deep pass off", [] {}, {"--no-deep"}, "every file is checked: the deep pass was turned on or off"},
      {"masks", [] {}, {"--masks", "*.php;*.inc"}, "every file is checked: --masks changed"},
      {"a full check due", [] {}, {"--full-check-after", "0"}, "every file is checked: the last full check is more"},
  };
  for (const auto& c : cases) {
    fresh();
    c.spoil();
    // --signatures is given twice for "other signatures": the later list
    // is joined to the first, which changes the signatures all the same.
    const Scan scan = Run(site.string(), state, c.options);
    EXPECT_EQ(scan.status, 0) << c.name << scan.err;
    EXPECT_NE(scan.err.find(c.said), std::string::npos) << c.name << ": " << scan.err;
    EXPECT_EQ(scan.summary["loaded"], 2) << c.name;
    EXPECT_EQ(scan.summary["unchanged"], 0) << c.name;
    EXPECT_FALSE(scan.summary["full_check"].is_null()) << c.name;
    if (fs::is_symlink(state)) {
      // Never written through: the link stays, and the file it names too.
      EXPECT_EQ(fs::read_symlink(state), state + ".real");
      fs::remove(state);
      fs::remove(state + ".real");
    } else {
      // The new state is the scan's own, and used next time.
      struct stat st {};
      ASSERT_EQ(stat(state.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, geteuid()) << c.name;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    }
  }
}

// Ctrl-C part-way: the old state stays as it was, byte for byte, though the
// scan had read a changed file that a whole scan would have recorded.
TEST_F(IncrementalScanTest, AnInterruptedScanLeavesTheStateAsItWas) {
  const fs::path site = tree_ / "site";
  for (int i = 0; i < 3000; ++i) {
    fs::create_directories(site / ("d" + std::to_string(i % 31)));
    WriteFile(site / ("d" + std::to_string(i % 31)) / ("f" + std::to_string(i) + ".php"), kFlaggedPage);
  }
  WriteFile(site / "page.php", kCleanPage);
  const std::string state = (tree_ / "state").string();
  const std::vector<std::string> scan = {"scan", "--signatures", signatures_, "--incremental", state, site.string()};
  ASSERT_EQ(RunCli(scan).status, 1);
  const std::string before = test_support::ReadFileBytes(state);
  WriteFile(site / "page.php", std::string(kCleanPage) + "// edited\n");

  // Interrupted once the first hit is out; the pipe is not read meanwhile,
  // so the scan is soon blocked in the middle of the tree.
  std::vector<std::string> command = scan;
  command.insert(command.begin(), VESTREL_CLI);
  test_support::ChildProcess child(command);
  ASSERT_TRUE(child.started());
  child.ReadLine();
  child.Signal(SIGINT);
  const test_support::RunResult interrupted = child.Finish();
  EXPECT_EQ(interrupted.status, 130) << interrupted.err;
  EXPECT_NE(interrupted.err.find("is left as it was"), std::string::npos) << interrupted.err;
  EXPECT_EQ(test_support::ReadFileBytes(state), before);
}

TEST_F(IncrementalScanTest, FullCheckAfterNeedsIncremental) {
  const test_support::RunResult run =
      RunCli({"scan", "--signatures", signatures_, "--full-check-after", "3", tree_.Root()});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--incremental"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace vestrel
