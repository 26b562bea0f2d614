// A tree far deeper than PATH_MAX allows a single path: the walk must reach
// every level and file, without keeping a folder open per level and without
// using stack per level.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "hostile_support.h"
#include "scanner/scanner.h"
#include "scanner/walk/folder_chain.h"
#include "tests/support/recording_host.h"

namespace vestrel::hostile {
namespace {

constexpr int kDepth = 3000;
constexpr char kLevelName[] = "level";

// root/level/level/... kDepth folders deep; every 1000th level and the
// deepest hold a flagged x.php, the deepest also a clean y.php. Built with
// openat() because the paths soon exceed PATH_MAX. Returns the deepest path.
std::string BuildDeepTree(const std::string& root) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string path = root;
  const auto writeAt = [](int folder, const char* name, std::string_view text) {
    const int file = openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(file, 0);
    EXPECT_EQ(write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(file);
  };
  for (int level = 1; level <= kDepth; ++level) {
    EXPECT_EQ(mkdirat(fd, kLevelName, 0755), 0);
    const int next = openat(fd, kLevelName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    path += std::string("/") + kLevelName;
    if (level % 1000 == 0) writeAt(fd, "x.php", kFlaggedContent);
  }
  writeAt(fd, "y.php", "<?php echo 'clean'; ?>\n");
  close(fd);
  return path;
}

std::size_t OpenDescriptorCount() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

class DeepTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TemporaryTree("hostile");
    deepest_ = new std::string(BuildDeepTree(folder_->Root()));
  }
  static void TearDownTestSuite() {
    delete deepest_;
    delete folder_;
  }
  static TemporaryTree* folder_;
  static std::string* deepest_;
};
TemporaryTree* DeepTree::folder_ = nullptr;
std::string* DeepTree::deepest_ = nullptr;

TEST_F(DeepTree, TheCommandReachesEveryLevelAndFile) {
  ASSERT_GT(deepest_->size(), static_cast<std::size_t>(PATH_MAX));
  // A walk that kept one folder open per level would run out of descriptors.
  RunOptions options;
  options.maxOpenFiles = 64;
  const RunResult run =
      RunCli({"scan", "--signatures", WriteSignatureList(*folder_), "--masks", "*.php", folder_->Root()}, options);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 1) << run.err;
  const auto summary = ParseSummary(run.err);
  ASSERT_TRUE(summary) << run.err;
  EXPECT_EQ(summary->folders, kDepth + 1);
  EXPECT_EQ(summary->candidates, 4);
  EXPECT_EQ(summary->loaded, 4);
  EXPECT_EQ(summary->skipped, 0);
  EXPECT_EQ(summary->flagged, 3);
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back(), *deepest_ + "/x.php|" + kMarker);
}

// Counts descriptors at every folder and candidate of the walk.
struct DescriptorWatchingHost : test_support::RecordingHost {
  DescriptorWatchingHost() {
    onFolder = [this](std::u16string_view) { Watch(); };
    onLoaded = [this](std::u16string_view) { Watch(); };
  }
  void Watch() { mostDescriptors = std::max(mostDescriptors, OpenDescriptorCount()); }
  std::size_t mostDescriptors = 0;
};

TEST_F(DeepTree, TheWalkHoldsFewFoldersOpenWhileDescending) {
  const SignatureIndex index(SignatureList{Utf8Decode(kMarker)});
  DescriptorWatchingHost host;
  const std::size_t before = OpenDescriptorCount();
  Scanner scanner(host, index);
  scanner.ScanFolder(folder_->Root(), u"*.php");
  EXPECT_EQ(host.foldersEntered, static_cast<std::size_t>(kDepth + 1));
  EXPECT_EQ(host.loaded.size(), 4u);
  ASSERT_EQ(host.hits.size(), 3u);
  EXPECT_EQ(host.hits.back().nativePath, *deepest_ + "/x.php");
  // The root, the nearest folders of the walk's path (the one whose files
  // it opens by name among them), and the listing of /proc/self/fd itself.
  EXPECT_LE(host.mostDescriptors, before + 1 + FolderChain::kHeldLevels + 1);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// Runs the walk on a thread with a small stack. A walk that recursed once
// per level needs far more than this for 3,000 levels (and crashes); one that
// keeps its own stack of levels needs the same at any depth. (A sanitized
// build first showed it: its larger frames overflowed the main thread's 8 MiB.)
TEST_F(DeepTree, TheWalkUsesNoStackPerLevel) {
  struct Walk {
    std::string root;
    DescriptorWatchingHost host;
  } walk{folder_->Root(), {}};
  const auto run = [](void* argument) -> void* {
    auto& w = *static_cast<Walk*>(argument);
    const SignatureIndex index(SignatureList{Utf8Decode(kMarker)});
    Scanner scanner(w.host, index);
    scanner.ScanFolder(w.root, u"*.php");
    return nullptr;
  };
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &walk), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(walk.host.foldersEntered, static_cast<std::size_t>(kDepth + 1));
  EXPECT_EQ(walk.host.hits.size(), 3u);
}

}  // namespace
}  // namespace vestrel::hostile
