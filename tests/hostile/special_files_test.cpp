// Links that loop or lead out of the tree, and entries that are no regular
// file although their names look like pages: nothing hangs, nothing outside
// the tree is entered or read, and each such candidate is counted as skipped.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "hostile_support.h"

namespace vestrel::hostile {
namespace {

std::vector<std::string> HitPaths(const std::string& out) {
  std::vector<std::string> paths;
  for (const auto& line : Lines(out)) {
    const auto hit = SplitHitLine(line);
    EXPECT_TRUE(hit) << line;
    if (hit) paths.push_back(hit->first);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(SpecialFiles, LinkLoopsAndLinksOutOfTheTree) {
  TemporaryTree outside{"hostile-outside"};
  MakeFolder(outside / "secret");
  WriteFile(outside / "secret/evil.php", kFlaggedContent);
  TemporaryTree folder{"hostile"};
  const std::string root = folder / "site";
  MakeFolder(root);
  MakeFolder(root + "/a");
  WriteFile(root + "/a/shell.php", kFlaggedContent);
  ASSERT_EQ(symlink("..", (root + "/a/up").c_str()), 0);            // a folder loop
  ASSERT_EQ(symlink(".", (root + "/self.php").c_str()), 0);         // a loop named like a page
  ASSERT_EQ(symlink("loop.php", (root + "/loop.php").c_str()), 0);  // resolves to nothing (ELOOP)
  ASSERT_EQ(symlink("missing.php", (root + "/dangling.php").c_str()), 0);
  ASSERT_EQ(symlink(outside.Root().c_str(), (root + "/out").c_str()), 0);  // never entered
  // A link to a page elsewhere leads out of the scan: not read (a link may
  // name any file of the system, and its bytes would show in an excerpt).
  ASSERT_EQ(symlink((outside / "secret/evil.php").c_str(), (root + "/served.php").c_str()), 0);

  const RunResult run =
      RunCli({"scan", "--signatures", WriteSignatureList(folder), "--masks", "*.php", root}, WithTimeout(60));
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 1) << run.err;
  const auto summary = ParseSummary(run.err);
  ASSERT_TRUE(summary) << run.err;
  EXPECT_EQ(summary->folders, 2);     // site and a; no link to a folder is entered
  EXPECT_EQ(summary->candidates, 4);  // shell, loop, dangling, served
  EXPECT_EQ(summary->loaded, 1);
  EXPECT_EQ(summary->skipped, 3);
  EXPECT_EQ(summary->flagged, 1);
  EXPECT_EQ(HitPaths(run.out), (std::vector<std::string>{root + "/a/shell.php"}));
}

// A page that is a link to the scanner's own environment: were it read, the
// environment would show in the hit's excerpt. It leads out of the scan, so
// it is skipped and nothing of it is printed.
TEST(SpecialFiles, ALinkToTheScannersOwnEnvironmentIsNotRead) {
  TemporaryTree folder{"hostile"};
  const std::string root = folder / "site";
  MakeFolder(root);
  ASSERT_EQ(symlink("/proc/self/environ", (root + "/x.php").c_str()), 0);
  const std::string secret = std::string("VESTREL_HOSTILE_SECRET=") + kMarker;
  RunOptions options = test_support::WithEnvironment({secret});
  options.timeoutSeconds = 60;
  const RunResult run =
      RunCli({"scan", "--json", "--signatures", WriteSignatureList(folder), "--masks", "*.php", root}, options);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 3) << run.out << run.err;  // not checked: incomplete
  EXPECT_EQ(run.out.find("VESTREL_HOSTILE_SECRET"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("VESTREL_HOSTILE_SECRET"), std::string::npos) << run.err;
  const auto summary = ParseSummary(run.err);
  ASSERT_TRUE(summary) << run.err;
  EXPECT_EQ(summary->candidates, 1);
  EXPECT_EQ(summary->skipped, 1);
  EXPECT_EQ(summary->flagged, 0);
}

TEST(SpecialFiles, PipesSocketsAndDevicesAreSkippedWithoutHanging) {
  TemporaryTree folder{"hostile"};
  const std::string root = folder / "site";
  MakeFolder(root);
  WriteFile(root + "/real.php", kFlaggedContent);
  ASSERT_EQ(mkfifo((root + "/pipe.php").c_str(), 0644), 0);
  // A FIFO nobody writes to would block a reader forever.
  ASSERT_EQ(symlink((root + "/pipe.php").c_str(), (root + "/to_pipe.php").c_str()), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = root + "/sock.php";
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(listen(sock, 1), 0);                                          // a listening socket: connecting would block
  ASSERT_EQ(symlink("/dev/zero", (root + "/zero_link.php").c_str()), 0);  // endless if read
  int expectedNotRegular = 4;
  bool devicesMade = true;
  // Device nodes need the right to create them (root, outside most containers).
  for (const auto& [name, type, device] :
       {std::tuple{"/null.php", S_IFCHR, makedev(1, 3)}, std::tuple{"/tty.php", S_IFCHR, makedev(5, 0)},
        std::tuple{"/disk.asp", S_IFBLK, makedev(7, 0)}}) {
    if (mknod((root + name).c_str(), type | 0644, device) == 0) {
      ++expectedNotRegular;
    } else {
      devicesMade = false;
    }
  }

  const RunResult run =
      RunCli({"scan", "--signatures", WriteSignatureList(folder), "--masks", "*.php;*.asp", root}, WithTimeout(60));
  close(sock);
  ASSERT_FALSE(run.timedOut) << "the scan hung on a special file";
  EXPECT_EQ(run.status, 1) << run.err;
  const auto summary = ParseSummary(run.err);
  ASSERT_TRUE(summary) << run.err;
  EXPECT_EQ(summary->candidates, expectedNotRegular + 1);
  EXPECT_EQ(summary->loaded, 1);
  EXPECT_EQ(summary->notRegular, expectedNotRegular);
  EXPECT_EQ(summary->flagged, 1);
  if (!devicesMade) GTEST_SKIP() << "device nodes could not be made here (mknod needs root); the rest passed";
}

}  // namespace
}  // namespace vestrel::hostile
