// The walk with worker threads must look to its host like the walk on one
// thread: the same calls, with the same values, in the same order, apart from
// when a candidate's result arrives (it may come after later candidates were
// shown). So the transcript is kept as two streams: what the walk shows as it
// enumerates, and the results.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "scanner/text/text_codec.h"
#include "scanner/walk/folder_scanner.h"
#include "scanner/walk/masks.h"
#include "tests/support/recording_host.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

// Keeps every host call as one line, in one of two streams; stops (and
// aborts, like the command's Ctrl-C) once a given number of candidates were
// shown.
test_support::RecordingHost TranscriptHost(std::size_t stopAfter = SIZE_MAX, bool abort = false) {
  test_support::RecordingHost host;
  host.keepTranscript = true;
  host.stopAfter = stopAfter;
  host.abortOnStop = abort;
  return host;
}

class ParallelWalkTest : public ::testing::Test {
 protected:
  void Write(const std::string& relative, const std::string& content) { tree_.Write("site/" + relative, content); }

  // Many folders and files of every kind the walk tells apart: flagged in
  // either pass, clean, too large, not regular, unreadable, not a candidate.
  void MakeTree() {
    for (int folder = 0; folder < 12; ++folder) {
      const std::string dir = "d" + std::to_string(folder) + "/sub" + std::to_string(folder % 3) + "/";
      for (int file = 0; file < 40; ++file) {
        const std::string name = dir + "f" + std::to_string(file);
        switch ((folder * 40 + file) % 9) {
          case 0: Write(name + ".php", "<?php eval($_POST['x']); ?>"); break;
          case 1: Write(name + ".asp", std::string(20000, 'a') + "xyz"); break;
          case 2: Write(name + ".gif", std::string("GIF89a\0\0", 8) + "eval(\"1\")"); break;
          case 3: Write(name + ".txt", "eval($_POST['x'])"); break;
          case 4: Write(name + ".php", std::string(static_cast<std::size_t>(file) * 997, 'q')); break;
          default: Write(name + ".jsp", "<% out.println(" + std::to_string(file) + "); %>"); break;
        }
      }
    }
    Write("big/huge.php", std::string(kSizeLimit, 'x'));
    mkfifo((root_ / "d1/pipe.php").c_str(), 0644);
    fs::create_symlink(root_ / "nowhere.php", root_ / "d2/dangling.php");
    fs::create_directories(root_ / "empty/inner");
    // Links out of the tree and back into it.
    fs::create_symlink(outside_.Write("out.php", "<?php eval($_POST['x']); ?>"), root_ / "d4/out.php");
    fs::create_symlink("/proc/self/environ", root_ / "d7/environ.php");
    fs::create_symlink("../../d3/sub0/f6.php", root_ / "d4/sub1/in.php");
    Write(std::string(kVanishing) + "/gone.php", "eval(");
    // Deeper than the walk holds folders open: folders are opened again on
    // the way back while their files are still in flight.
    fs::path chain = root_ / "chain";
    for (int level = 0; level < 40; ++level) {
      chain /= "c";
      if (level % 3 == 0) Write(fs::relative(chain / "f.php", root_).string(), level % 2 ? "eval(1)" : "clean");
    }
  }

  // Moves a folder away once the walk has read its parent, and back after
  // the walk: it is reported as vanished.
  static constexpr char kVanishing[] = "d5/going";

  using Transcript = std::pair<std::vector<std::string>, std::vector<std::string>>;

  Transcript Walk(unsigned jobs, std::size_t stopAfter = SIZE_MAX, bool abort = false,
                  const std::u16string& masks = u"*.php;*.asp;*.gif;*.jsp") {
    test_support::RecordingHost host = TranscriptHost(stopAfter, abort);
    const fs::path vanishing = root_ / kVanishing;
    const fs::path away = tree_ / "away";
    host.onFolder = [&](std::u16string_view folder) {
      if (folder == Utf8Decode((vanishing.parent_path() / "").string()) && fs::exists(vanishing))
        fs::rename(vanishing, away);
    };
    Scanner scanner(host, index_, jobs);
    scanner.ScanFolder(root_.string(), masks, true);
    if (fs::exists(away)) fs::rename(away, vanishing);
    return {host.lines, host.results};
  }

  test_support::TemporaryTree tree_{"parallel"};
  test_support::TemporaryTree outside_{"parallel-outside"};
  const fs::path root_ = tree_ / "site";
  SignatureIndex index_{SignatureList{u"eval(", u"xyz", u"ev?l(\"1\")"}};
};

TEST_F(ParallelWalkTest, HostSeesTheSameCallsWhateverTheJobs) {
  MakeTree();
  const auto one = Walk(1);
  ASSERT_GT(one.second.size(), 1000u);  // a result and an end for each of 500 candidates
  // Each kind of report is there to compare.
  const auto has = [](const std::vector<std::string>& stream, const std::string& start) {
    return std::any_of(stream.begin(), stream.end(), [&](const std::string& line) { return line.starts_with(start); });
  };
  EXPECT_TRUE(has(one.first, "folder skipped " + std::to_string(static_cast<int>(SkipReason::Vanished))));
  EXPECT_TRUE(has(one.second, "skipped " + std::to_string(static_cast<int>(SkipReason::LinkOutside))));
  EXPECT_TRUE(has(one.second, "hit " + Utf8Encode(Utf8Decode((root_ / "d4/sub1/in.php").string()))));
  for (const unsigned jobs : {2u, 3u, 8u}) EXPECT_EQ(Walk(jobs), one) << jobs << " jobs";
}

TEST_F(ParallelWalkTest, StopAndAbortEndTheWalkAtTheSameCandidate) {
  MakeTree();
  for (const std::size_t stopAfter : {std::size_t{0}, std::size_t{1}, std::size_t{57}, std::size_t{300}}) {
    for (const bool abort : {false, true}) {
      EXPECT_EQ(Walk(4, stopAfter, abort), Walk(1, stopAfter, abort)) << stopAfter << (abort ? " abort" : " stop");
    }
  }
}

TEST_F(ParallelWalkTest, MaskErrorReportsTheFilesHandedOverBeforeIt) {
  MakeTree();
  Write("zz/last.bad", "eval(");
  auto walk = [&](unsigned jobs) {
    test_support::RecordingHost host = TranscriptHost();
    Scanner scanner(host, index_, jobs);
    EXPECT_THROW(scanner.ScanFolder(root_.string(), u"*.php;*.asp;*.gif;*.jsp;*.[x", true), MaskError);
    return Transcript{host.lines, host.results};
  };
  EXPECT_EQ(walk(4), walk(1));
}

TEST_F(ParallelWalkTest, OneScannerWalksSeveralRootsInOrder) {
  MakeTree();
  auto walk = [&](unsigned jobs) {
    test_support::RecordingHost host = TranscriptHost();
    Scanner scanner(host, index_, jobs);
    for (const char* root : {"d3", "d1", "d3"}) scanner.ScanFolder((root_ / root).string(), u"*", true);
    return std::tuple(host.lines, host.results, scanner.hits().size());
  };
  EXPECT_EQ(walk(3), walk(1));
}

}  // namespace
}  // namespace vestrel
