// The scan's output as a reader relies on it: a write that fails is an
// error, never a quiet exit; a reader that stalls cannot keep a second stop
// signal from ending the command; paths print as given but cleaned, each
// file once however the PATHs overlap; JSON ends with a summary record; and
// signatures come from as many lists as are given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/output_format.h"
#include "tests/cli/cli_run.h"
#include "tests/support/child_process.h"
#include "tests/support/output_text.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test_support::Has;
using test_support::Lines;
using test_support::RunCli;
using test_support::RunResult;

constexpr char kShell[] = "<?php @eval($_POST['c']); ?>\n";

// A pipe whose ends close with it.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
      read = ends[0];
      write = ends[1];
    }
  }
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
};

class ScanOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    signatures_ = tree_.Write("signatures.txt", "eval($_post[\nwscript.shell\n");
    fs::create_directories(Site());
  }
  std::string Site() const { return tree_.Root() + "/site"; }
  std::string Write(const std::string& relative, const std::string& content) {
    return tree_.Write("site/" + relative, content);
  }
  std::vector<std::string> Scan(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"scan", "--signatures", signatures_});
    return arguments;
  }

  test_support::TemporaryTree tree_{"output"};
  std::string signatures_;
};

TEST_F(ScanOutput, AWriteThatFailsIsAnErrorNotAQuietExit) {
  Write("shell.php", kShell);
  fs::create_directories(tree_.Root() + "/clean");
  const std::string clean = tree_.Write("clean/a.php", "<?php echo 1;");
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Pipe closed;
  close(closed.read);
  closed.read = -1;
  struct Case {
    const char* what;
    int out;  // the command's stdout; -1: closed
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"text hits to a full disk",
       full,
       {Site()},
       2,
       "vestrel-cli: cannot write to standard output: No space left on device; the scan was stopped\n"},
      {"JSON hits to a full disk", full, {"--json", Site()}, 2, "cannot write to standard output: No space left"},
      {"only the JSON summary", full, {"--json", clean}, 2, "cannot write to standard output: No space left"},
      {"a reader that has gone", closed.write, {Site()}, 2, "cannot write to standard output: Broken pipe"},
      {"no standard output at all", -1, {"--quiet", clean}, 2, "cannot write to standard output: it is closed"},
      {"nothing to write", full, {"--quiet", clean}, 0, ""},
  };
  for (const Case& c : cases) {
    const RunResult result = cli_test::RunCliWithStdout(Scan(c.arguments), c.out);
    ASSERT_FALSE(result.timedOut) << c.what;
    EXPECT_EQ(result.status, c.status) << c.what << "\n" << result.err;
    if (!c.message.empty()) {
      EXPECT_TRUE(Has(result.err, c.message)) << c.what << "\n" << result.err;
    }
  }
  close(full);
}

// A reader that stops reading (a pager, a stuck pipeline) fills the pipe and
// the command waits in a write. The first signal asks for a stop, which
// waits for that write; the second ends the command at once.
TEST_F(ScanOutput, ASecondSignalEndsAScanBlockedOnAStalledReader) {
  for (int i = 0; i < 400; ++i) Write("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".php", kShell);
  struct Case {
    int first, second;
  };
  for (const Case& c : {Case{SIGINT, SIGINT}, Case{SIGTERM, SIGTERM}, Case{SIGINT, SIGTERM}}) {
    Pipe stalled;
    ASSERT_GE(fcntl(stalled.write, F_SETPIPE_SZ, 4096), 4096);
    const int capacity = fcntl(stalled.write, F_GETPIPE_SZ);
    cli_test::StartedCli scan(Scan({"--jobs", "2", Site()}), stalled.write);
    // Full when a further line cannot fit: the command is in its write.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int queued = 0; queued < capacity - 256 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ioctl(stalled.read, FIONREAD, &queued);
    }
    scan.Signal(c.first);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(scan.Running()) << "the first signal waits for the reader";
    scan.Signal(c.second);
    const std::optional<int> status = scan.Wait(10);
    ASSERT_TRUE(status) << "still blocked after the second signal";
    EXPECT_EQ(*status, 130) << scan.Err();
  }
}

TEST_F(ScanOutput, PathsPrintAsGivenButCleanedAndEachFileOnce) {
  Write("a.php", kShell);
  Write("sub/b.php", kShell);
  fs::create_directory_symlink(Site(), tree_.Root() + "/link");
  struct Case {
    std::vector<std::string> paths;  // below the test folder, the working folder
    std::vector<std::string> printed;
  };
  const Case cases[] = {
      {{"site//./"}, {"site/a.php", "site/sub/b.php"}},
      {{"./site/."}, {"site/a.php", "site/sub/b.php"}},
      {{"site", "site/"}, {"site/a.php", "site/sub/b.php"}},
      {{"site", "site/sub"}, {"site/a.php", "site/sub/b.php"}},
      {{"site/sub", "site"}, {"site/sub/b.php", "site/a.php"}},
      {{"site/a.php", "site"}, {"site/a.php", "site/sub/b.php"}},
      {{"link", "site"}, {"link/a.php", "link/sub/b.php"}},
      {{"site/sub//b.php"}, {"site/sub/b.php"}},
  };
  const fs::path previous = fs::current_path();
  fs::current_path(tree_.root());
  for (const Case& c : cases) {
    std::vector<std::string> arguments = Scan({"--jobs", "1"});
    arguments.insert(arguments.end(), c.paths.begin(), c.paths.end());
    const RunResult result = RunCli(arguments);
    std::vector<std::string> printed;
    for (const std::string& line : Lines(result.out)) printed.push_back(line.substr(0, line.find('|')));
    // A folder's files come in the folder's order; the PATHs' order holds.
    std::vector<std::string> sortedPrinted = printed, sortedExpected = c.printed;
    std::sort(sortedPrinted.begin(), sortedPrinted.end());
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(sortedPrinted, sortedExpected) << c.paths[0];
    EXPECT_TRUE(Has(result.err, "flagged " + std::to_string(c.printed.size()) + ",")) << result.err;
    if (c.paths.size() == 2 && c.printed.size() == 2 && c.paths[0] == "site/sub") {
      EXPECT_EQ(printed, c.printed);
    }
  }
  fs::current_path(previous);
}

TEST_F(ScanOutput, JsonEndsWithASummaryRecord) {
  Write("shell.php", kShell);
  Write("big.php", std::string(100, ' '));
  const std::string odd = Write("odd\xff.php", std::string(100, ' '));
  const RunResult result = RunCli(Scan({"--json", "--list-skipped", "--max-size", "50", "--jobs", "1", Site()}));
  EXPECT_EQ(result.status, 1) << result.err;
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 4u) << result.out;
  std::string exactOdd;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto record = nlohmann::json::parse(lines[i]);
    if (record.contains("path_base64")) exactOdd = *DecodeBase64(record["path_base64"].get<std::string>());
  }
  EXPECT_EQ(exactOdd, odd) << "a skip record keeps the exact bytes of a name that is not UTF-8";
  const auto summary = nlohmann::json::parse(lines.back()).at("summary");
  EXPECT_EQ(summary["candidates"], 3);
  EXPECT_EQ(summary["loaded"], 1);
  EXPECT_EQ(summary["flagged"], 1);
  EXPECT_EQ(summary["known"], 0);
  EXPECT_EQ(summary["skipped"]["too large"], 2);
  EXPECT_EQ(summary["skipped"]["folder unreadable"], 0);
  EXPECT_EQ(summary["skipped"].size(), 9u) << "every reason, 0 or not";
  EXPECT_EQ(summary["complete"], false);
  EXPECT_EQ(summary["interrupted"], false);
  EXPECT_EQ(summary["signatures"]["count"], 2);
  EXPECT_EQ(summary["signatures"]["source"], "lists");
  EXPECT_EQ(summary["signatures"]["files"], nlohmann::json::array({signatures_}));
  // sha256sum of "eval($_post[\nwscript.shell\n", the list searched.
  EXPECT_EQ(summary["signatures"]["sha256"], "028e5cd98cb2489b43d3fa649c2fa59f86a51baa1b04ed49eb8b27917295e3c5");
  // The built-in set names itself; a complete scan says so.
  const auto builtIn = nlohmann::json::parse(Lines(RunCli({"scan", "--json", Write("x.txt", "x")}).out).back());
  EXPECT_EQ(builtIn["summary"]["signatures"]["source"], "built-in");
  EXPECT_EQ(builtIn["summary"]["complete"], true);
  // --quiet keeps a cron job silent.
  EXPECT_EQ(RunCli(Scan({"--json", "--quiet", Write("y.txt", "x")})).out, "");
}

TEST_F(ScanOutput, SignaturesComeFromEveryListGiven) {
  const std::string php = Write("a.php", kShell);
  const std::string asp = Write("b.asp", "Set s = CreateObject(\"WScript.Shell\")");
  const std::string own = Write("c.php", "<?php my_own_marker_42(); ?>");
  const std::string first = tree_.Write("first.txt", "eval($_post[\n");
  const std::string second = tree_.Write("second.txt", "# ours\nwscript.shell\n");
  const std::string extra = tree_.Write("extra.txt", "my_own_marker_42\n");
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> flagged;
    std::string source;
  };
  const Case cases[] = {
      {{"--signatures", first, "--signatures", second},
       {php, asp},
       "signatures 2 from the lists '" + first + "' and '" + second + "'"},
      {{"--signatures", first, "--add-signatures", extra},
       {php, own},
       "signatures 2 from the list '" + first + "' and the list '" + extra + "'"},
      {{"--add-signatures", extra, "--add-signatures", second},
       {php, asp, own},
       "from the built-in set and the lists '" + extra + "' and '" + second + "'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"scan"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back(Site());
    const RunResult result = RunCli(arguments);
    EXPECT_EQ(result.status, 1) << result.err;
    std::vector<std::string> flagged;
    for (const std::string& line : Lines(result.out)) flagged.push_back(line.substr(0, line.find('|')));
    std::sort(flagged.begin(), flagged.end());
    EXPECT_EQ(flagged, c.flagged) << c.source;
    EXPECT_TRUE(Has(result.err, c.source)) << result.err;
  }
  const RunResult missing = RunCli({"scan", "--add-signatures", tree_.Root() + "/none.txt", Site()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(Has(missing.err, "cannot read the signature list")) << missing.err;
}

}  // namespace
}  // namespace vestrel
