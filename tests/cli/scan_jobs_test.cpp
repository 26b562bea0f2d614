// `scan --jobs N`: any number of workers prints byte for byte what one prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test_support::RunCli;

// prefix + n + suffix (appended, which keeps GCC 12's -Wrestrict quiet).
std::string Numbered(const char* prefix, int n, const char* suffix = "") {
  return std::string(prefix).append(std::to_string(n)).append(suffix);
}

// The summary without its timing.
std::string Counts(const std::string& summary) { return std::regex_replace(summary, std::regex(", [0-9.]+ s\n"), ""); }

class ScanJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signatures_ = tree_.Write("signatures.txt", "eval($_post[\nwscript.shell\nbase64_decode(*)\n");
  }

  // Runs the same scan with each number of jobs and expects the same status,
  // output and summary counts as with one.
  void ExpectSameForAnyJobs(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"scan", "--jobs", "1"});
    const auto one = RunCli(arguments);
    ASSERT_TRUE(one.status == 0 || one.status == 1) << one.err;
    for (const char* jobs : {"2", "4", "7"}) {
      arguments[2] = jobs;
      const auto many = RunCli(arguments);
      EXPECT_EQ(many.status, one.status) << jobs;
      EXPECT_EQ(many.out, one.out) << jobs;
      EXPECT_EQ(Counts(many.err), Counts(one.err)) << jobs;
    }
  }

  test_support::TemporaryTree tree_{"jobs"};
  const fs::path& root_ = tree_.root();
  std::string signatures_;
};

TEST_F(ScanJobsTest, FixtureTreeGivesTheSameOutput) {
  for (const char* format : {"--quiet", "--json"}) {
    ExpectSameForAnyJobs({format, VESTREL_FIXTURES});
  }
  // And with the shipped set, every file type.
  ExpectSameForAnyJobs({"--masks", "*", VESTREL_FIXTURES});
}

TEST_F(ScanJobsTest, LargeGeneratedTreeGivesTheSameOutput) {
  const fs::path site = root_ / "site";
  for (int i = 0; i < 1500; ++i) {
    const fs::path dir = site / Numbered("p", i % 23) / Numbered("q", i % 5);
    fs::create_directories(dir);
    std::ofstream file(dir / Numbered("f", i, i % 2 ? ".php" : ".asp"), std::ios::binary);
    if (i % 7 == 0) {
      file << "<?php @eval($_POST['c" << i << "']);";
    } else if (i % 11 == 0) {
      file << std::string(static_cast<std::size_t>(i) * 13, ' ') << "CreateObject(\"WScript.Shell\")";
    } else if (i % 13 == 0) {
      file << "x = base64_decode(";  // the trailing "*" needs one more character
    } else {
      file << "<?php echo " << i << ";";
    }
  }
  std::ofstream(site / "big.php", std::ios::binary) << std::string(1048576, 'e');
  fs::create_symlink(site / "gone.php", site / "p3" / "dangling.php");
  ExpectSameForAnyJobs({"--signatures", signatures_, site.string()});
  ExpectSameForAnyJobs({"--json", "--signatures", signatures_, site.string(), (site / "p4").string()});
}

// Ctrl-C in the middle of a parallel scan: the lines printed so far are the
// first lines of the whole scan's output, none torn or lost, and the summary
// counts exactly the lines printed.
TEST_F(ScanJobsTest, InterruptKeepsOutputInWalkOrderAndCountsRight) {
  const fs::path site = root_ / "site";
  for (int i = 0; i < 3000; ++i) {
    const fs::path dir = site / Numbered("d", i % 31);
    fs::create_directories(dir);
    std::ofstream(dir / Numbered("f", i, ".php"), std::ios::binary) << "<?php eval($_POST[" << i << "]);";
  }
  const auto whole = RunCli({"scan", "--jobs", "1", "--quiet", "--signatures", signatures_, site.string()});
  ASSERT_EQ(whole.status, 1);

  // Interrupt once the first hit is out; the pipe is not read meanwhile, so
  // the scan is soon blocked on a full pipe, in the middle of the tree.
  test_support::ChildProcess scan({VESTREL_CLI, "scan", "--jobs", "4", "--signatures", signatures_, site.string()});
  ASSERT_TRUE(scan.started());
  scan.ReadLine();
  scan.Signal(SIGINT);
  const test_support::RunResult interrupted = scan.Finish();
  ASSERT_EQ(interrupted.signal, 0) << "the command ended by itself";
  EXPECT_EQ(interrupted.status, 130);
  const std::string& printed = interrupted.out;

  ASSERT_FALSE(printed.empty());
  EXPECT_LT(printed.size(), whole.out.size());
  EXPECT_EQ(whole.out.compare(0, printed.size(), printed), 0);
  EXPECT_EQ(printed.back(), '\n');
  const std::string& summary = interrupted.err;
  const auto lines = std::count(printed.begin(), printed.end(), '\n');
  EXPECT_NE(summary.find("interrupted: "), std::string::npos) << summary;
  EXPECT_NE(summary.find(", flagged " + std::to_string(lines) + ","), std::string::npos) << summary;
  EXPECT_NE(summary.find("loaded " + std::to_string(lines) + ","), std::string::npos) << summary;
}

TEST_F(ScanJobsTest, JobsMustBeAPositiveNumber) {
  for (const char* jobs : {"0", "-1", "many"}) {
    const auto result = RunCli({"scan", "--jobs", jobs, "--signatures", signatures_, root_.string()});
    EXPECT_EQ(result.status, 2) << jobs;
    EXPECT_NE(result.err.find("--jobs"), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace vestrel
