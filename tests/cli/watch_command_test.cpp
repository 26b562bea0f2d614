// `vestrel-cli watch` as a reader of its output sees it: a shell dropped
// into a watched folder is printed at once as scan's record plus its
// trigger, a stop signal ends the watch with its summary and status 0, and
// what scan refuses before it starts, watch refuses too.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/output_text.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

using test_support::ChildProcess;
using test_support::Has;
using test_support::RunCli;
using test_support::TemporaryTree;

constexpr char kShell[] = "<?php @eval($_POST['x']); ?>\n";

class WatchCommandTest : public ::testing::Test {
 protected:
  std::vector<std::string> Command(std::vector<std::string> extra) {
    std::vector<std::string> command = {VESTREL_CLI, "watch", "--signatures", list_, "--no-deep", "--debounce", "50"};
    command.insert(command.end(), extra.begin(), extra.end());
    return command;
  }
  TemporaryTree lists_{"watch-lists"};
  TemporaryTree site_{"watch-site"};
  std::string list_ = lists_.Write("list.txt", "eval($_post\n");
};

TEST_F(WatchCommandTest, AShellDroppedIsPrintedAtOnceWithItsTrigger) {
  const std::string old = site_.Write("old.php", kShell);
  ChildProcess watch(Command({"--json", "--scan-first", "--exclude", "cache.php", site_.Root()}),
                     test_support::WithTimeout(30));
  // The first check is of what was there: the watches are set by then.
  const nlohmann::json first = nlohmann::json::parse(watch.ReadLine());
  EXPECT_EQ(first["path"], old);
  EXPECT_EQ(first["trigger"], "rescan");
  EXPECT_EQ(first["signature"], "eval($_post");

  const std::string dropped = site_.Write("uploads/new/shell.php", kShell);
  const nlohmann::json hit = nlohmann::json::parse(watch.ReadLine());
  EXPECT_EQ(hit["path"], dropped);
  // Its folder was new: the file was found when the folder was listed
  // (create), or after the watch was set, renamed into place (moved_to).
  EXPECT_TRUE(hit["trigger"] == "create" || hit["trigger"] == "moved_to") << hit;
  EXPECT_TRUE(hit.contains("sha256"));
  std::ofstream(site_.Root() + "/uploads/new/cache.php") << kShell;  // left out: no record comes
  const std::string written = site_.Root() + "/uploads/new/second.php";
  std::ofstream(written) << kShell;  // in place (Write writes a temporary and renames it)
  const nlohmann::json second = nlohmann::json::parse(watch.ReadLine());
  EXPECT_EQ(second["path"], written);
  EXPECT_EQ(second["trigger"], "close_write");
  site_.Write("uploads/renamed.php", kShell);
  EXPECT_EQ(nlohmann::json::parse(watch.ReadLine())["trigger"], "moved_to");
  // What cannot be checked is said at once, whatever --list-skipped.
  const std::string link = site_.Root() + "/uploads/link.php";
  ASSERT_EQ(symlink(list_.c_str(), link.c_str()), 0);
  const nlohmann::json skipped = nlohmann::json::parse(watch.ReadLine());
  EXPECT_EQ(skipped["path"], link);
  EXPECT_EQ(skipped["skipped"], "link outside the scan");
  EXPECT_EQ(skipped["trigger"], "create");

  watch.Signal(SIGTERM);
  const test_support::RunResult result = watch.Finish();
  EXPECT_EQ(result.status, 0) << result.err;
  const nlohmann::json summary =
      nlohmann::json::parse(result.out.substr(result.out.rfind('\n', result.out.size() - 2) + 1));
  ASSERT_TRUE(summary.contains("summary")) << result.out;
  EXPECT_EQ(summary["summary"]["flagged"], 4);
  EXPECT_TRUE(Has(result.err, "watching")) << result.err;
}

TEST_F(WatchCommandTest, TextRecordsAreScansLines) {
  const std::string old = site_.Write("old.php", kShell);
  ChildProcess watch(Command({"--quiet", "--scan-first", site_.Root()}), test_support::WithTimeout(30));
  EXPECT_EQ(watch.ReadLine(), old + "|eval($_post\n");
  site_.Write("a|b.php", kShell);
  EXPECT_EQ(watch.ReadLine(), site_.Root() + "/a\\|b.php|eval($_post\n");
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Finish().status, 0);
}

TEST_F(WatchCommandTest, WhatScanRefusesWatchRefusesBeforeWatching) {
  const std::string file = site_.Write("a.php", "x");
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{file}, "is not a folder"},
      {{site_.Root() + "/missing"}, "no such file or folder"},
      {{"--exclude", "[", site_.Root()}, "--exclude"},
      {{"--max-size", "lots", site_.Root()}, "--max-size"},
      {{"--debounce", "-1", site_.Root()}, "debounce"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = Command(c.arguments);
    arguments.erase(arguments.begin());
    const auto result = RunCli(arguments, test_support::WithTimeout(30));
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_TRUE(Has(result.err, c.message)) << result.err;
  }
}

}  // namespace
}  // namespace vestrel
