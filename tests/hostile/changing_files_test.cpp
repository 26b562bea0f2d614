// Files that grow, shrink, vanish or are replaced (by a new file, a pipe or
// a folder) while the scan runs: no crash, no hang, every candidate is
// either checked or counted as skipped, and the files nobody touches are
// all checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "hostile_support.h"

namespace vestrel::hostile {
namespace {

constexpr int kChurning = 300;
constexpr int kStableFlagged = 200;
constexpr int kStableClean = 500;

std::string Name(const char* stem, int i) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%04d.php", stem, i);
  return name;
}

// Changes one churning file in one of six ways, round after round.
void Churn(const std::string& root, int i, int round) {
  const std::string path = root + "/" + Name("churn", i);
  switch ((i + round) % 6) {
    case 0: {  // grows past the size limit in steps
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0) break;
      const std::string chunk(256 * 1024, 'g');
      for (int k = 0; k < 5; ++k) (void)!write(fd, chunk.data(), chunk.size());
      close(fd);
      break;
    }
    case 1:  // shrinks to nothing
      (void)!truncate(path.c_str(), 0);
      break;
    case 2:  // vanishes
      rmdir(path.c_str());
      unlink(path.c_str());
      break;
    case 3: {  // replaced by a new file in one step
      const std::string temporary = path + ".new";
      const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) break;
      (void)!write(fd, kFlaggedContent, sizeof kFlaggedContent - 1);
      close(fd);
      if (rename(temporary.c_str(), path.c_str()) != 0) unlink(temporary.c_str());
      break;
    }
    case 4:  // replaced by a pipe
      rmdir(path.c_str());
      unlink(path.c_str());
      mkfifo(path.c_str(), 0644);
      break;
    case 5:  // replaced by a folder
      unlink(path.c_str());
      mkdir(path.c_str(), 0755);
      break;
  }
}

TEST(ChangingFiles, ScansSurviveFilesChangingUnderThem) {
  TemporaryTree folder{"hostile"};
  const std::string root = folder / "site";
  MakeFolder(root);
  for (int i = 0; i < kChurning; ++i) WriteFile(root + "/" + Name("churn", i), kFlaggedContent);
  for (int i = 0; i < kStableFlagged; ++i) WriteFile(root + "/" + Name("flagged", i), kFlaggedContent);
  for (int i = 0; i < kStableClean; ++i) WriteFile(root + "/" + Name("clean", i), "<?php echo 1; ?>\n");
  const std::string signatures = WriteSignatureList(folder);

  std::atomic<bool> stop{false};
  std::thread churner([&] {
    for (int round = 0; !stop.load(); ++round) {
      for (int i = 0; i < kChurning && !stop.load(); ++i) Churn(root, i, round);
    }
  });
  for (int run = 0; run < 3; ++run) {
    const RunResult result = RunCli({"scan", "--signatures", signatures, "--masks", "*.php", root}, WithTimeout(120));
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 1) << result.err;
    const auto summary = ParseSummary(result.err);
    ASSERT_TRUE(summary) << result.err;
    EXPECT_EQ(summary->candidates, summary->loaded + summary->skipped);
    EXPECT_GE(summary->loaded, kStableFlagged + kStableClean);
    EXPECT_LE(summary->candidates, kChurning + kStableFlagged + kStableClean);
    int stableHits = 0;
    for (const auto& line : Lines(result.out)) stableHits += line.find("/flagged") != std::string::npos;
    EXPECT_EQ(stableHits, kStableFlagged);
    EXPECT_GE(summary->flagged, kStableFlagged);
  }
  stop.store(true);
  churner.join();
}

// Links flipped between a clean file inside the tree and a flagged page
// outside it while scans run: the file read is always the one that was
// opened and found inside, so the page outside is never read, whenever a
// link is looked at and whenever it changes.
TEST(ChangingFiles, LinksSwappedDuringTheScanNeverLeadOut) {
  constexpr int kLinks = 200;
  TemporaryTree outside{"hostile-outside"};
  WriteFile(outside / "evil.php", kFlaggedContent);
  TemporaryTree folder{"hostile"};
  const std::string root = folder / "site";
  MakeFolder(root);
  WriteFile(root + "/clean.txt", "<?php echo 1; ?>\n");
  const auto point = [&](int i, bool out) {
    const std::string link = root + "/" + Name("link", i);
    const std::string temporary = root + "/.swap" + std::to_string(i);
    unlink(temporary.c_str());
    if (symlink(out ? (outside / "evil.php").c_str() : "clean.txt", temporary.c_str()) == 0) {
      rename(temporary.c_str(), link.c_str());
    }
  };
  for (int i = 0; i < kLinks; ++i) point(i, false);
  const std::string signatures = WriteSignatureList(folder);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int round = 0; !stop.load(); ++round) {
      for (int i = 0; i < kLinks && !stop.load(); ++i) point(i, (i + round) % 2 == 0);
    }
  });
  for (int run = 0; run < 3; ++run) {
    const RunResult result = RunCli({"scan", "--signatures", signatures, "--masks", "*.php", root}, WithTimeout(120));
    ASSERT_FALSE(result.timedOut);
    // The links that lead out are not checked: the scan is incomplete.
    EXPECT_EQ(result.status, 3) << result.out << result.err;
    EXPECT_EQ(result.out, "");
    const auto summary = ParseSummary(result.err);
    ASSERT_TRUE(summary) << result.err;
    EXPECT_EQ(summary->candidates, summary->loaded + summary->skipped);
    EXPECT_EQ(summary->flagged, 0);
  }
  stop.store(true);
  swapper.join();
}

}  // namespace
}  // namespace vestrel::hostile
