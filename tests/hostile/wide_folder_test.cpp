// One folder with 100,000 entries: every one is a candidate and is checked.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "hostile_support.h"

namespace vestrel::hostile {
namespace {

TEST(WideFolder, AHundredThousandEntriesAreAllChecked) {
  constexpr int kEntries = 100000;
  constexpr int kFlaggedEvery = 10000;
  TemporaryTree folder{"hostile"};
  const std::string wide = folder / "wide";
  MakeFolder(wide);
  // Names are then opened relative to this descriptor, so the kernel need not resolve the whole
  // path again for each of the 100,000 files.
  const int fd = open(wide.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kEntries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%06d.php", i);
    const int file = openat(fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    // True for i = 0, 10000, ... 90000, so ten files get the flagged content; the others stay
    // empty and must still count as loaded.
    if (i % kFlaggedEvery == 0) {
      ASSERT_EQ(write(file, kFlaggedContent, sizeof kFlaggedContent - 1),
                static_cast<ssize_t>(sizeof kFlaggedContent - 1));
    }
    // Closed in each round, since keeping 100,000 files open could exceed the process's descriptor
    // limit.
    close(file);
  }
  close(fd);

  // Only wide is scanned, so anything else under folder cannot add to the exact counts below.
  const RunResult run = RunCli({"scan", "--signatures", WriteSignatureList(folder), "--masks", "*.php", wide});
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 1) << run.err;
  const auto summary = ParseSummary(run.err);
  ASSERT_TRUE(summary) << run.err;
  EXPECT_EQ(summary->folders, 1);
  EXPECT_EQ(summary->candidates, kEntries);
  EXPECT_EQ(summary->loaded, kEntries);
  EXPECT_EQ(summary->skipped, 0);
  EXPECT_EQ(summary->flagged, kEntries / kFlaggedEvery);
  // One output line per flagged file: 100000 / 10000 = 10.
  EXPECT_EQ(Lines(run.out).size(), static_cast<std::size_t>(kEntries / kFlaggedEvery));
}

}  // namespace
}  // namespace vestrel::hostile
