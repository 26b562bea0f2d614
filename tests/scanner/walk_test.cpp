#include "scanner/walk/folder_scanner.h"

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

#include "scanner/text/text_codec.h"
#include "scanner/walk/folder_chain.h"
#include "scanner/walk/masks.h"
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
  Write("sub/d.txt", "eval(\n");                 // not a candidate
  Write(".hidden/e.php", "EVAL(x)\n");           // hidden folders are entered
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

// A root that is no folder is reported, with nothing walked; an empty one
// (the window's computer node) is no folder at all.
TEST_F(WalkTest, RootThatCannotBeEnteredIsReported) {
  const struct {
    std::string root;
    std::vector<std::pair<std::string, SkipReason>> reported;
  } cases[] = {
      {std::string(), {}},
      {Root() + "/nope", {{Root() + "/nope/", SkipReason::Vanished}}},
      {Write("file.php", "eval("), {{Root() + "/file.php/", SkipReason::FolderUnreadable}}},
  };
  for (const auto& c : cases) {
    RecordingHost host;
    Scanner(host, index_).ScanFolder(c.root, u"*.php");
    EXPECT_EQ(host.foldersSkipped, c.reported) << c.root;
    EXPECT_EQ(host.foldersEntered, 0u);
    EXPECT_TRUE(host.shown.empty());
    EXPECT_TRUE(host.endedCounts.empty());
    EXPECT_EQ(host.scanEnded, 0u);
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
  fs::create_directory_symlink(root_, root_ / "loop");         // never followed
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

// Whatever goes between the reading of a folder and the walk's turn at an
// entry is reported, never passed over: a file or folder removed, a folder
// replaced by a file or by a link to one elsewhere.
TEST_F(WalkTest, EntriesGoneBeforeTheirTurnAreReported) {
  const test_support::TemporaryTree outside("walk-outside");
  Write("kept.php", "eval(");
  const std::string removedFile = Write("removed.php", "eval(");
  Write("removed/a.php", "eval(");
  Write("to_file/b.php", "eval(");
  Write("to_link/c.php", "eval(");
  outside.Write("to_link/c.php", "eval(");
  RecordingHost host;
  host.onFolder = [&](std::u16string_view folder) {
    if (folder != U("")) return;  // the root: listed, nothing opened yet
    fs::remove(removedFile);
    fs::remove_all(root_ / "removed");
    fs::remove_all(root_ / "to_file");
    Write("to_file", "eval(");
    fs::remove_all(root_ / "to_link");
    fs::create_directory_symlink(outside / "to_link", root_ / "to_link");
  };
  Scanner(host, index_).ScanFolder(Root(), u"*.php");
  EXPECT_EQ(HitPaths(host.hits), std::vector<std::u16string>{U("kept.php")});
  EXPECT_EQ(host.skipped, (std::vector<std::pair<std::string, SkipReason>>{{removedFile, SkipReason::Vanished}}));
  std::vector<std::pair<std::string, SkipReason>> folders = host.foldersSkipped;
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::pair<std::string, SkipReason>>{{Root() + "/removed/", SkipReason::Vanished},
                                                                      {Root() + "/to_file/", SkipReason::Vanished},
                                                                      {Root() + "/to_link/", SkipReason::Vanished}}));
  EXPECT_EQ(host.foldersEntered, 1u);
}

// A file reached through a symbolic link is read when what was opened lies
// inside the scanned folder, however the link gets there; one that leads out
// is not read (its bytes never reach a hit's excerpt), unless the scan
// follows links. A link to a folder is never followed.
TEST_F(WalkTest, LinkedFilesAreReadOnlyWhenTheyLieInside) {
  const test_support::TemporaryTree outside("walk-outside");
  const std::string evil = outside.Write("evil.php", "eval(");
  Write("real.php", "eval(");
  Write("sub/real2.php", "eval(");
  const auto link = [&](const std::string& target, const std::string& name) {
    fs::create_symlink(target, root_ / name);
  };
  link("real.php", "sibling.php");
  link((root_ / "sub/real2.php").string(), "absolute.php");
  link("../real.php", "sub/up.php");
  link("sub/../sub/./real2.php", "dotted.php");
  fs::create_symlink(root_ / "real.php", outside / "back.php");
  link((outside / "back.php").string(), "out_and_back.php");
  link(evil, "out_absolute.php");
  link("../" + outside.root().filename().string() + "/evil.php", "out_relative.php");
  link("/proc/self/environ", "environ.php");
  fs::create_directory_symlink(outside.root(), root_ / "out_folder");
  fs::create_directory_symlink(root_ / "sub", root_ / "in_folder");

  const std::vector<std::u16string> inside = {U("real.php"),        U("sub/real2.php"), U("sibling.php"),
                                              U("absolute.php"),    U("sub/up.php"),    U("dotted.php"),
                                              U("out_and_back.php")};
  for (const bool followLinks : {false, true}) {
    for (const unsigned jobs : {1u, 3u}) {
      ScanOptions options;
      options.jobs = jobs;
      options.followLinks = followLinks;
      RecordingHost host;
      Scanner(host, index_, options).ScanFolder(Root(), u"*.php");
      // What the environment holds is not this test's business, only that
      // it is read when links are followed.
      std::erase_if(host.hits, [&](const Hit& hit) { return hit.path == U("environ.php"); });
      if (followLinks) {
        EXPECT_NE(std::find(host.loaded.begin(), host.loaded.end(), U("environ.php")), host.loaded.end());
      }
      std::vector<std::u16string> flagged = inside;
      std::vector<std::pair<std::string, SkipReason>> skipped;
      if (followLinks) {
        flagged.insert(flagged.end(), {U("out_absolute.php"), U("out_relative.php")});
      } else {
        skipped = {{Root() + "/environ.php", SkipReason::LinkOutside},
                   {Root() + "/out_absolute.php", SkipReason::LinkOutside},
                   {Root() + "/out_relative.php", SkipReason::LinkOutside}};
      }
      EXPECT_EQ(HitPaths(host.hits), Sorted(flagged)) << "follow " << followLinks << ", jobs " << jobs;
      std::sort(host.skipped.begin(), host.skipped.end());
      EXPECT_EQ(host.skipped, skipped) << "follow " << followLinks << ", jobs " << jobs;
      EXPECT_EQ(host.foldersEntered, 2u);  // the root and sub
    }
  }
  // Scanned through a link to it, the folder's own links still lie inside;
  // a file named on purpose is read wherever it leads.
  fs::create_directory_symlink(root_, outside / "site");
  RecordingHost host;
  Scanner scanner(host, index_);
  scanner.ScanFolder((outside / "site").string(), u"*.php");
  EXPECT_EQ(host.hits.size(), inside.size());
  EXPECT_EQ(host.skipped.size(), 3u);
  scanner.ScanFile((root_ / "out_absolute.php").string());
  EXPECT_EQ(host.hits.size(), inside.size() + 1);
}

// Excludes as admins write them: a bare name or glob anywhere in the tree,
// a path anchored at the root, a trailing "/" for folders only; each
// exclude counts what it left out.
TEST_F(WalkTest, ExcludesMatchNamesAnywhereAndPathsFromTheRoot) {
  for (const char* file : {"a.php", "cache/b.php", "sub/cache/c.php", "sub/d.php", "sub/uploads/tmp/e.php",
                           "uploads/tmp/f.php", "logs/g.php", "sub/logs", "x.log", "sub/y.LOG", "sub/deeper/cache"}) {
    Write(file, "eval(");
  }
  const std::vector<std::string> all = {
      "a.php",      "cache/b.php", "sub/cache/c.php", "sub/d.php", "sub/uploads/tmp/e.php", "uploads/tmp/f.php",
      "logs/g.php", "sub/logs",    "x.log",           "sub/y.LOG", "sub/deeper/cache"};
  const struct {
    std::vector<std::u16string> excludes;
    std::vector<std::string> left;  // files left out
    std::vector<std::size_t> counts;
  } cases[] = {
      {{u"cache"}, {"cache/b.php", "sub/cache/c.php", "sub/deeper/cache"}, {3}},
      {{u"CACHE"}, {"cache/b.php", "sub/cache/c.php", "sub/deeper/cache"}, {3}},
      {{u"*.log"}, {"x.log", "sub/y.LOG"}, {2}},
      {{u"sub/cache"}, {"sub/cache/c.php"}, {1}},
      {{u"/cache"}, {"cache/b.php"}, {1}},
      {{u"uploads/tmp"}, {"uploads/tmp/f.php"}, {1}},
      {{u"*/uploads/tmp"}, {"sub/uploads/tmp/e.php"}, {1}},
      {{u"logs/"}, {"logs/g.php"}, {1}},
      {{u"logs"}, {"logs/g.php", "sub/logs"}, {2}},
      {{u"cache/"}, {"cache/b.php", "sub/cache/c.php"}, {2}},
      {{u"sub"},
       {"sub/cache/c.php", "sub/d.php", "sub/uploads/tmp/e.php", "sub/logs", "sub/y.LOG", "sub/deeper/cache"},
       {1}},
      {{u"nothing", u"c?che", u"*.php"},
       {"cache/b.php", "sub/cache/c.php", "sub/deeper/cache", "a.php", "sub/d.php", "sub/uploads/tmp/e.php",
        "uploads/tmp/f.php", "logs/g.php"},
       {0, 3, 5}},
  };
  for (const auto& c : cases) {
    ScanOptions options;
    options.excludes = c.excludes;
    RecordingHost host;
    Scanner scanner(host, index_, options);
    scanner.ScanFolder(Root(), u"*");
    std::vector<std::u16string> expected;
    for (const std::string& file : all) {
      if (std::find(c.left.begin(), c.left.end(), file) == c.left.end()) expected.push_back(U(file));
    }
    const std::string what = Utf8Encode(c.excludes.front());
    EXPECT_EQ(HitPaths(host.hits), Sorted(expected)) << what;
    EXPECT_EQ(scanner.excludeMatches(), c.counts) << what;
  }
}

// Builds root/d/d/... depth folders deep with the given files at every
// level, root included; returns the folders' paths, the root's first.
std::vector<fs::path> BuildChain(const fs::path& root, int depth, const std::vector<std::string>& files) {
  std::vector<fs::path> folders{root};
  for (int level = 1; level <= depth; ++level) folders.push_back(folders.back() / "d");
  fs::create_directories(folders.back());
  for (const fs::path& folder : folders) {
    for (const std::string& file : files) std::ofstream(folder / file) << "eval(";
  }
  return folders;
}

// The walk goes down through each folder's own descriptor: a folder of its
// path swapped for a link to a look-alike elsewhere while the walk is below
// it never leads the walk, or a file's open, there.
TEST_F(WalkTest, AFolderOfThePathSwappedForALinkIsNotFollowed) {
  const test_support::TemporaryTree outside("walk-outside");
  constexpr int kDepth = static_cast<int>(FolderChain::kHeldLevels) + 8;
  const std::vector<fs::path> inside = BuildChain(root_ / "site", kDepth, {"in.php"});
  const std::vector<fs::path> lookAlike = BuildChain(outside / "site", kDepth, {"evil.php"});
  for (const unsigned jobs : {1u, 3u}) {
    RecordingHost host;
    host.onFolder = [&](std::u16string_view folder) {
      if (folder != Utf8Decode((inside[kDepth - 2] / "").string())) return;
      fs::rename(inside[3], inside[3].string() + ".moved");
      fs::create_directory_symlink(lookAlike[3], inside[3]);
    };
    Scanner(host, index_, jobs).ScanFolder(Root(), u"*.php");
    std::vector<std::u16string> expected;
    for (const fs::path& folder : inside) expected.push_back(Utf8Decode((folder / "in.php").string()));
    EXPECT_EQ(HitPaths(host.hits), Sorted(expected)) << jobs << " jobs";
    EXPECT_TRUE(host.skipped.empty());
    EXPECT_TRUE(host.foldersSkipped.empty());
    fs::remove(inside[3]);
    fs::rename(inside[3].string() + ".moved", inside[3]);
  }
}

// Only the nearest folders stay open: a farther one is opened again when the
// walk comes back to it, and must be the folder it left. When the folder
// below it was moved away, it is found again by its names from the root;
// when it cannot be found either way, the rest of it is reported.
TEST_F(WalkTest, FoldersLeftBehindAreFoundAgainOrReported) {
  const test_support::TemporaryTree outside("walk-outside");
  constexpr int kDepth = static_cast<int>(FolderChain::kHeldLevels) + 10;
  constexpr int kMoved = 5;  // a level whose parent is no longer held when the walk is deepest
  const std::vector<std::string> files = {"f0.php", "f1.php", "f2.php", "f3.php", "f4.php"};
  int round = 0;
  for (const bool parentRenamed : {false, true}) {
    for (const unsigned jobs : {1u, 3u}) {
      const fs::path site = root_ / ("site" + std::to_string(round++));
      const std::vector<fs::path> folders = BuildChain(site, kDepth, files);
      RecordingHost host;
      host.onFolder = [&](std::u16string_view folder) {
        if (folder != Utf8Decode((folders[kDepth] / "").string())) return;
        fs::rename(folders[kMoved], outside / site.filename());
        if (parentRenamed) fs::rename(folders[kMoved - 1], folders[kMoved - 1].string() + ".renamed");
      };
      Scanner(host, index_, jobs).ScanFolder(site.string(), u"*.php");
      const std::string what = (parentRenamed ? "parent renamed, " : "moved, ") + std::to_string(jobs) + " jobs";
      const std::vector<std::u16string> flagged = HitPaths(host.hits);
      const auto found = [&](int level, const std::string& file) {
        return std::binary_search(flagged.begin(), flagged.end(), Utf8Decode((folders[level] / file).string()));
      };
      // Only the level that could not be found again may be reported, and
      // then whatever of it was not checked yet is reported with it.
      using Reports = std::vector<std::pair<std::string, SkipReason>>;
      const Reports lostLevel = {{(folders[kMoved - 1] / "").string(), SkipReason::FolderUnreadable}};
      const bool lost = !host.foldersSkipped.empty();
      if (lost) {
        EXPECT_TRUE(parentRenamed) << what;
        EXPECT_EQ(host.foldersSkipped, lostLevel) << what;
      }
      for (int level = 0; level <= kDepth; ++level) {
        for (const std::string& file : files) {
          EXPECT_TRUE(found(level, file) || (lost && level == kMoved - 1))
              << what << ": level " << level << " " << file;
        }
      }
      EXPECT_TRUE(host.skipped.empty()) << what;
    }
  }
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
