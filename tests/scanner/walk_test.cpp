#include "scanner/folder_scanner.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "scanner/masks.h"
#include "scanner/text_codec.h"
#include "tests/support/recording_host.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

using test_support::RecordingHost;

class WalkTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& relative, const std::string& content) { return tree_.Write(relative, content); }
  std::string Root() const { return tree_.Root(); }
  std::u16string U(const std::string& relative) const { return Utf8Decode((root_ / relative).string()); }

  static std::vector<std::u16string> Sorted(std::vector<std::u16string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  static std::vector<std::u16string> HitPaths(const std::vector<Hit>& hits) {
    std::vector<std::u16string> paths;
    for (const auto& h : hits) paths.push_back(h.path);
    return Sorted(paths);
  }

  test_support::TemporaryTree tree_{"walk"};
  const fs::path& root_ = tree_.root();
  SignatureIndex index_{SignatureList{u"eval(", u"xyz"}};
};

TEST_F(WalkTest, FlagsCandidatesByMaskAndReportsEachStep) {
  Write("a.php", "<?php eval($_POST[1]); ?>\n");
  Write("sub/b.ASP", "<% xyz %>\n");
  Write("sub/deeper/c.php", "clean\n");
  Write("sub/d.txt", "eval(\n");  // not a candidate
  Write(".hidden/e.php", "EVAL(x)\n");  // hidden folders are entered
  fs::create_directories(root_ / "folder.php");  // a directory is never a candidate

  RecordingHost host;
  Scanner scanner(host, index_);
  scanner.ScanFolder(Root(), u"*.php;*.asp");

  EXPECT_EQ(HitPaths(host.hits), Sorted({U("a.php"), U("sub/b.ASP"), U(".hidden/e.php")}));
  EXPECT_EQ(Sorted(host.shown), Sorted({U("a.php"), U("sub/b.ASP"), U("sub/deeper/c.php"), U(".hidden/e.php")}));
  EXPECT_EQ(host.endedCounts.size(), 4u);
  EXPECT_EQ(host.endedCounts.back(), 3u);
  EXPECT_EQ(host.scanEnded, 3u);
  EXPECT_TRUE(host.stopped.empty());
  for (const auto& hit : host.hits) {
    EXPECT_EQ(hit.Entry(), hit.path + u"|" + hit.signature);
    EXPECT_EQ(hit.nativePath, Utf8Encode(hit.path));
  }
  EXPECT_EQ(scanner.hits().size(), 3u);
}

TEST_F(WalkTest, RootWithOrWithoutTrailingSlashGivesTheSameWalk) {
  Write("x/a.php", "eval(1)\n");
  for (const std::string& root : {Root(), Root() + "/"}) {
    RecordingHost host;
    Scanner(host, index_).ScanFolder(root, u"*.php");
    ASSERT_EQ(host.hits.size(), 1u);
    EXPECT_EQ(host.hits[0].path, U("x/a.php"));
  }
}

TEST_F(WalkTest, MissingOrEmptyRootDoesNothing) {
  for (const std::string& root : {std::string(), Root() + "/nope", Write("file.php", "eval(")}) {
    RecordingHost host;
    Scanner(host, index_).ScanFolder(root, u"*.php");
    EXPECT_TRUE(host.shown.empty());
    EXPECT_TRUE(host.endedCounts.empty());
  }
}

TEST_F(WalkTest, MaskTextEdgeCases) {
  Write("a.asp", "eval(");
  Write("b.php", "eval(");
  struct Case {
    std::u16string masks;
    std::vector<std::u16string> flagged;
  };
  const Case cases[] = {
      {u"", {}},
      {u"*.asp;;*.php", {U("a.asp"), U("b.php")}},
      {u"*.asp; *.php", {U("a.asp")}},  // " *.php" begins with a space and matches nothing
      {u"\"*.php\"", {}},
      {u"b.php", {}},  // a bare file name never matches the whole path
      {u"*/b.php", {U("b.php")}},
  };
  for (const auto& c : cases) {
    RecordingHost host;
    Scanner(host, index_).ScanFolder(Root(), c.masks);
    EXPECT_EQ(HitPaths(host.hits), Sorted(c.flagged));
  }
}

TEST_F(WalkTest, InvalidMaskRaisesOnlyWhenAPathReachesIt) {
  Write("a.asp", "x");
  RecordingHost host;
  EXPECT_NO_THROW(Scanner(host, index_).ScanFolder(Root(), u"*.asp;*.[ph"));
  Write("sub/b.php", "x");
  try {
    Scanner(host, index_).ScanFolder(Root(), u"*.asp;*.[PH");
    ADD_FAILURE() << "no mask error";
  } catch (const MaskError& error) {
    EXPECT_STREQ(error.what(), "'*.[ph' is an invalid mask at (6)");
  }
}

TEST_F(WalkTest, SizeLimitIsStrict) {
  std::string below(1048575, ' ');
  below.replace(0, 5, "eval(");
  Write("below.php", below);
  Write("at.php", below + " ");
  RecordingHost host;
  Scanner(host, index_).ScanFolder(Root(), u"*.php");
  EXPECT_EQ(HitPaths(host.hits), std::vector<std::u16string>{U("below.php")});
  EXPECT_EQ(host.shown.size(), 2u);  // the large one is still shown
  ASSERT_EQ(host.skipped.size(), 1u);
  EXPECT_EQ(host.skipped[0].second, SkipReason::TooLarge);
}

TEST_F(WalkTest, StopEndsTheLevelThatSeesItWhileParentsGoOnEnumerating) {
  // Two sibling folders with two candidates each; the stop is asked for
  // while the first candidate is shown.
  Write("one/a.php", "eval(");
  Write("one/b.php", "eval(");
  Write("two/c.php", "eval(");
  Write("two/d.php", "eval(");
  RecordingHost host;
  host.onCandidate = [&](std::u16string_view) { host.stop = true; };
  Scanner(host, index_).ScanFolder(Root(), u"*.php");
  EXPECT_TRUE(host.hits.empty());
  EXPECT_EQ(host.stopped, host.shown);
  EXPECT_TRUE(host.endedCounts.empty());
  // The level that sees the stop ends at once; the root still enters the
  // other folder, which ends at its own first candidate.
  EXPECT_EQ(host.shown.size(), 2u);
}

TEST_F(WalkTest, OddEntriesNeitherHangNorLoop) {
  Write("real.php", "eval(");
  ASSERT_EQ(mkfifo((root_ / "pipe.php").c_str(), 0644), 0);
  fs::create_directory_symlink(root_, root_ / "loop");  // never followed
  fs::create_symlink(root_ / "real.php", root_ / "link.php");  // a link to a file is read
  fs::create_symlink(root_ / "missing", root_ / "dangling.php");
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (root_ / "sock.php").string();
  if (socketPath.size() < sizeof address.sun_path) {
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  RecordingHost host;
  Scanner(host, index_).ScanFolder(Root(), u"*.php");
  close(fd);
  EXPECT_EQ(HitPaths(host.hits), Sorted({U("real.php"), U("link.php")}));
  std::vector<std::pair<std::string, SkipReason>> skipped = host.skipped;
  std::sort(skipped.begin(), skipped.end());
  ASSERT_GE(skipped.size(), 2u);
  EXPECT_EQ(skipped[0], std::make_pair((root_ / "dangling.php").string(), SkipReason::Unreadable));
  EXPECT_EQ(skipped[1], std::make_pair((root_ / "pipe.php").string(), SkipReason::NotRegular));
}

// Files are opened by name in their folder, which the walk holds open while
// it opens the folder's files, gives up when it descends and opens again
// when it comes back: files before and after a subfolder, at every depth,
// with one job and with several.
TEST_F(WalkTest, DeepTreeIsWalkedWhole) {
  fs::path deep = root_;
  std::vector<std::u16string> expected;
  for (int level = 1; level <= 300; ++level) {
    deep /= "d";
    if (level == 1 || (level >= 62 && level <= 66) || level == 300) {
      fs::create_directories(deep);
      for (const char* name : {"a.php", "x.php", "z.php"}) {
        std::ofstream(deep / name) << "eval(";
        expected.push_back(Utf8Decode((deep / name).string()));
      }
    }
  }
  for (const unsigned jobs : {1u, 2u}) {
    RecordingHost host;
    Scanner(host, index_, jobs).ScanFolder(Root(), u"*.php");
    EXPECT_EQ(HitPaths(host.hits), Sorted(expected)) << jobs << " jobs";
  }
}

TEST_F(WalkTest, FileDeletedBeforeItsTurnIsSkippedQuietly) {
  Write("a/first.php", "clean");
  const std::string victim = Write("b/second.php", "eval(");
  Write("a/x.php", "clean");
  RecordingHost host;
  host.onCandidate = [&](std::u16string_view) { fs::remove(victim); };
  Scanner(host, index_).ScanFolder(Root(), u"*.php");
  EXPECT_TRUE(host.hits.empty());
  EXPECT_EQ(host.shown.size(), 3u);
}

TEST_F(WalkTest, NamesThatAreNotUtf8AreLoadedByTheirBytes) {
  const std::string name = Root() + "/bad\xff\xfe.php";
  std::ofstream(name, std::ios::binary) << "eval(";
  RecordingHost host;
  Scanner(host, index_).ScanFolder(Root(), u"*.php");
  ASSERT_EQ(host.hits.size(), 1u);
  EXPECT_EQ(host.hits[0].nativePath, name);
  EXPECT_NE(host.hits[0].path.find(u".php"), std::u16string::npos);
}

TEST(FileSizeOf, ReportsSizeOrMinusOne) {
  EXPECT_EQ(FileSizeOf("/nonexistent/vestrel"), -1);
  const test_support::TemporaryTree tree("size");
  EXPECT_EQ(FileSizeOf(tree.Write("five", "12345")), 5);
}

}  // namespace
}  // namespace vestrel
