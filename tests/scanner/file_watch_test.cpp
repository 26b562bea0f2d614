// The watch over real folders (inotify): a file is checked once per burst
// of writes, a folder made and then filled is checked whole, lost events
// bring a rescan, a file moved in or a shell dropped is reported with what
// triggered it, a link leading out is not read, and excludes hold as in the
// walk. The bursts are waited out briefly (a short quiet time) to keep the
// tests quick.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scanner/watch/file_watch.h"
#include "scanner/watch/file_watch_settling.h"
#include "tests/support/recording_host.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TemporaryTree;

constexpr char kShell[] = "<?php @eval($_POST['x']); ?>\n";
constexpr char kClean[] = "<?php echo 'hello'; ?>\n";

// inotify, with events a test adds (an overflow) and waits cut short so the
// test's stop is seen.
class InjectingSource final : public WatchEventSource {
 public:
  explicit InjectingSource(std::unique_ptr<WatchEventSource> real) : real_(std::move(real)) {}
  int AddWatch(const std::string& folder) override {
    ++watchesAdded;
    return failWith != 0 ? -failWith : real_->AddWatch(folder);
  }
  void RemoveWatch(int watch) override { real_->RemoveWatch(watch); }
  bool Wait(int timeoutMs, const std::atomic<bool>& stop, std::vector<WatchEvent>& events) override {
    // Held: the kernel queues the events meanwhile.
    if (hold.load()) {
      std::this_thread::sleep_for(5ms);
      return true;
    }
    {
      std::lock_guard lock(mutex_);
      if (!injected_.empty()) {
        events.insert(events.end(), injected_.begin(), injected_.end());
        injected_.clear();
        return true;
      }
    }
    return real_->Wait(timeoutMs < 0 || timeoutMs > 20 ? 20 : timeoutMs, stop, events);
  }
  void Inject(WatchEvent event) {
    std::lock_guard lock(mutex_);
    injected_.push_back(std::move(event));
  }
  std::atomic<int> watchesAdded{0};
  std::atomic<int> failWith{0};
  std::atomic<bool> hold{false};  // no events read while set  // the errno every AddWatch fails with, 0: none

 private:
  std::unique_ptr<WatchEventSource> real_;
  std::mutex mutex_;
  std::vector<WatchEvent> injected_;
};

struct Result {
  std::string path;
  std::string what;  // "checked", "flagged" or the skip reason
  WatchTrigger trigger;
};

class RecordingWatchHost final : public WatchHost {
 public:
  void Watching(std::size_t) override { Add({"", "watching", WatchTrigger::Rescan}); }
  void Rescanning(std::string_view) override { Add({"", "rescanning", WatchTrigger::Rescan}); }
  void Checked(std::u16string_view path, WatchTrigger trigger) override { Add({Utf8Encode(path), "checked", trigger}); }
  void Flagged(const Hit& hit, WatchTrigger trigger) override { Add({hit.nativePath, "flagged", trigger}); }
  void NotChecked(std::u16string_view path, const std::optional<std::string>&, SkipReason why, WatchTrigger trigger,
                  bool) override {
    Add({Utf8Encode(path), std::string(SkipReasonText(why)), trigger});
  }

  // Waits until a result for the path says what (any trigger); false after
  // a few seconds without.
  bool WaitFor(const std::string& path, const std::string& what) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return CountLocked(path, what) > 0; });
  }
  std::size_t Count(const std::string& path, const std::string& what) {
    std::lock_guard lock(mutex_);
    return CountLocked(path, what);
  }
  std::vector<Result> For(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::vector<Result> found;
    for (const Result& result : results_) {
      if (result.path == path) found.push_back(result);
    }
    return found;
  }

 private:
  void Add(Result result) {
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
    changed_.notify_all();
  }
  std::size_t CountLocked(const std::string& path, const std::string& what) const {
    std::size_t count = 0;
    for (const Result& result : results_) count += result.path == path && result.what == what;
    return count;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result> results_;
};

class FileWatchTest : public ::testing::Test {
 protected:
  // Starts the watch over the tree's root; returns once it waits for events.
  void Start(std::vector<std::u16string> excludes = {}, bool scanFirst = false) {
    std::string error;
    auto real = MakeInotifySource(error);
    ASSERT_NE(real, nullptr) << error;
    source_ = std::make_unique<InjectingSource>(std::move(real));
    WatchSettings settings;
    settings.roots = {tree_.Root()};
    settings.scan.excludes = std::move(excludes);
    settings.quiet = 150ms;
    settings.scanFirst = scanFirst;
    watcher_ = std::make_unique<Watcher>(*source_, host_, index_, candidates_, settings);
    thread_ = std::thread([this] { failure_ = watcher_->Run(stop_); });
    ASSERT_TRUE(host_.WaitFor("", "watching"));
  }
  std::string Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return failure_;
  }
  void TearDown() override { Stop(); }

  TemporaryTree tree_{"watch"};
  SignatureIndex index_{SignatureList{u"eval($_post"}};
  FileTypeFilter candidates_ = FileTypeFilter::Parse(u"*.php;*.inc");
  std::unique_ptr<InjectingSource> source_;
  RecordingWatchHost host_;
  std::unique_ptr<Watcher> watcher_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string failure_;
};

TEST_F(FileWatchTest, AFileWrittenInManySmallWritesIsCheckedOnce) {
  Start();
  const std::string path = tree_.Root() + "/slow.php";
  {
    // One open, many writes apart in time but closer than the quiet time.
    std::ofstream out(path);
    for (char c : std::string(kShell)) {
      out << c << std::flush;
      std::this_thread::sleep_for(2ms);
    }
  }
  // Then opened and appended to twice more, within the same burst.
  for (int i = 0; i < 2; ++i) std::ofstream(path, std::ios::app) << "// more\n";
  ASSERT_TRUE(host_.WaitFor(path, "flagged"));
  std::this_thread::sleep_for(400ms);  // longer than the quiet time: no second check comes
  EXPECT_EQ(host_.Count(path, "checked"), 1u);
  EXPECT_EQ(host_.Count(path, "flagged"), 1u);
  EXPECT_EQ(host_.For(path).back().trigger, WatchTrigger::CloseWrite);
}

TEST_F(FileWatchTest, AShellDroppedIsFlaggedAndACleanFileOnlyChecked) {
  Start();
  const std::string shell = tree_.Write("up/../shell.php", kShell);
  const std::string clean = tree_.Write("page.php", kClean);
  const std::string other = tree_.Write("notes.txt", kShell);  // not a candidate
  ASSERT_TRUE(host_.WaitFor(tree_.Root() + "/shell.php", "flagged"));
  ASSERT_TRUE(host_.WaitFor(clean, "checked"));
  EXPECT_EQ(host_.Count(clean, "flagged"), 0u);
  EXPECT_TRUE(host_.For(other).empty());
  (void)shell;
}

TEST_F(FileWatchTest, AFolderMadeAndThenFilledIsCheckedWhole) {
  Start();
  // Made and filled before the watch reads the folder's creation: the files
  // are there before its watch is.
  source_->hold = true;
  std::this_thread::sleep_for(50ms);
  const std::string deep = tree_.Write("new/a/b/deep.php", kShell);
  const std::string first = tree_.Write("new/first.php", kShell);
  source_->hold = false;
  ASSERT_TRUE(host_.WaitFor(deep, "flagged"));
  ASSERT_TRUE(host_.WaitFor(first, "flagged"));
  // And files that come later are seen by the new watches.
  std::this_thread::sleep_for(200ms);
  const std::string later = tree_.Root() + "/new/a/b/later.php";
  std::ofstream(later) << kShell;  // written in place, not renamed as Write does
  ASSERT_TRUE(host_.WaitFor(later, "flagged"));
  EXPECT_EQ(host_.For(later).back().trigger, WatchTrigger::CloseWrite);
  EXPECT_EQ(host_.Count(deep, "flagged"), 1u);
}

TEST_F(FileWatchTest, AFileAndAFolderMovedInAreCheckedWithTheirTrigger) {
  TemporaryTree outside("watch-outside");
  const std::string file = outside.Write("moved.php", kShell);
  const std::string folder = outside.Write("kit/inner/kit.php", kShell);
  Start();
  fs::rename(file, tree_ / "moved.php");
  fs::rename(outside / "kit", tree_ / "kit");
  const std::string movedFile = tree_.Root() + "/moved.php";
  const std::string movedKit = tree_.Root() + "/kit/inner/kit.php";
  ASSERT_TRUE(host_.WaitFor(movedFile, "flagged"));
  ASSERT_TRUE(host_.WaitFor(movedKit, "flagged"));
  EXPECT_EQ(host_.For(movedFile).back().trigger, WatchTrigger::MovedTo);
  EXPECT_EQ(host_.For(movedKit).back().trigger, WatchTrigger::MovedTo);
  (void)folder;
}

TEST_F(FileWatchTest, AFolderMovedAwayIsWatchedUnderItsNewName) {
  const std::string old = tree_.Write("a/keep.txt", "x");
  Start();
  fs::rename(tree_ / "a", tree_ / "b");
  std::this_thread::sleep_for(100ms);
  const std::string shell = tree_.Write("b/new.php", kShell);
  ASSERT_TRUE(host_.WaitFor(shell, "flagged"));
  (void)old;
}

TEST_F(FileWatchTest, ALinkCreatedThatLeadsOutIsNotRead) {
  TemporaryTree outside("watch-outside");
  const std::string target = outside.Write("secret.php", kShell);
  Start();
  const std::string link = tree_.Root() + "/link.php";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(host_.WaitFor(link, "link outside the scan"));
  EXPECT_EQ(host_.Count(link, "flagged"), 0u);
  EXPECT_EQ(host_.For(link).back().trigger, WatchTrigger::Create);
  // A link that stays inside is read.
  const std::string inside = tree_.Write("real.inc", kShell);
  ASSERT_TRUE(host_.WaitFor(inside, "flagged"));
  const std::string insideLink = tree_.Root() + "/alias.php";
  ASSERT_EQ(symlink(inside.c_str(), insideLink.c_str()), 0);
  EXPECT_TRUE(host_.WaitFor(insideLink, "flagged"));
  // A link to a folder is neither followed nor a candidate, as in the walk;
  // a FIFO named like a page is not read.
  const std::string folderLink = tree_.Root() + "/dir.php";
  ASSERT_EQ(symlink(outside.Root().c_str(), folderLink.c_str()), 0);
  const std::string fifo = tree_.Root() + "/pipe.php";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(host_.WaitFor(fifo, "not regular"));
  EXPECT_TRUE(host_.For(folderLink).empty());
}

TEST_F(FileWatchTest, AWatchedFolderThatIsGoneEndsTheWatch) {
  Start();
  fs::remove_all(tree_.root());
  thread_.join();
  EXPECT_NE(failure_.find("is gone"), std::string::npos) << failure_;
  fs::create_directories(tree_.root());  // for the tree's own clean-up
}

TEST_F(FileWatchTest, ExcludesHoldAsInTheWalk) {
  tree_.Write("cache/old.txt", "x");
  Start({u"cache", u"*.inc", u"logs/", u"site/tmp"});
  const std::vector<std::string> left = {
      tree_.Write("cache/shell.php", kShell),     // a folder by name, made before the watch
      tree_.Write("x/cache/shell.php", kShell),   // ... at any depth, made after
      tree_.Write("lib.inc", kShell),             // a file by name
      tree_.Write("logs/shell.php", kShell),      // folders only
      tree_.Write("site/tmp/shell.php", kShell),  // a path below the root
  };
  const std::vector<std::string> kept = {
      tree_.Write("logs.php", kShell),              // "logs/" leaves out folders only
      tree_.Write("x/site/tmp/shell.php", kShell),  // anchored: not below x
  };
  for (const std::string& path : kept) ASSERT_TRUE(host_.WaitFor(path, "flagged")) << path;
  // A marker written last: when it is checked, everything before it was seen.
  const std::string marker = tree_.Write("zz.php", kClean);
  ASSERT_TRUE(host_.WaitFor(marker, "checked"));
  for (const std::string& path : left) EXPECT_TRUE(host_.For(path).empty()) << path;
}

TEST_F(FileWatchTest, LostEventsBringARescanOfEveryFolder) {
  Start();
  // Written behind the watch's back: as if their events had been lost.
  const int before = source_->watchesAdded.load();
  stop_ = true;
  thread_.join();
  stop_ = false;
  const std::string missed = tree_.Write("missed/deep/missed.php", kShell);
  const std::string clean = tree_.Write("clean.php", kClean);
  source_->Inject({WatchEvent::Kind::Overflow, -1, "", false});
  thread_ = std::thread([this] { failure_ = watcher_->Run(stop_); });
  ASSERT_TRUE(host_.WaitFor(missed, "flagged"));
  EXPECT_TRUE(host_.WaitFor(clean, "checked"));
  EXPECT_GE(host_.Count("", "rescanning"), 1u);
  EXPECT_EQ(host_.For(missed).back().trigger, WatchTrigger::Rescan);
  // The folders made meanwhile are watched from now on.
  EXPECT_GT(source_->watchesAdded.load(), before);
  const std::string later = tree_.Write("missed/deep/later.php", kShell);
  EXPECT_TRUE(host_.WaitFor(later, "flagged"));
}

TEST_F(FileWatchTest, WatchingLessThanAskedEndsTheWatchWithAnError) {
  tree_.Write("a/b/c.php", kClean);
  const struct {
    int error;
    std::string message;
  } cases[] = {
      {ENOSPC, "max_user_watches"},  // the user's limit of watches reached
      {EACCES, "cannot watch '" + tree_.Root() + "'"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto real = MakeInotifySource(error);
    ASSERT_NE(real, nullptr) << error;
    InjectingSource source(std::move(real));
    source.failWith = c.error;
    RecordingWatchHost host;
    WatchSettings settings;
    settings.roots = {tree_.Root()};
    Watcher watcher(source, host, index_, candidates_, settings);
    const std::string failure = watcher.Run(stop_);
    EXPECT_NE(failure.find(c.message), std::string::npos) << failure;
    EXPECT_EQ(host.Count("", "watching"), 0u);
  }
}

TEST_F(FileWatchTest, ScanFirstChecksWhatIsThereAlready) {
  const std::string old = tree_.Write("old/shell.php", kShell);
  Start({}, true);
  EXPECT_TRUE(host_.WaitFor(old, "flagged"));
  EXPECT_EQ(host_.For(old).back().trigger, WatchTrigger::Rescan);
}

TEST_F(FileWatchTest, ATooLargeFileIsReportedNotPassedOver) {
  Start();
  const std::string big = tree_.Write("big.php", std::string(2 << 20, 'a'));
  EXPECT_TRUE(host_.WaitFor(big, "too large"));
}

// The burst logic alone, on a clock of the test's own.
TEST(SettlingFilesTest, BurstsQuietLimitsAndCapacity) {
  using Clock = SettlingFiles::Clock;
  const Clock::time_point t0{};
  SettlingFiles files(100ms, 1000ms, 3);
  files.Touch(0, "a", WatchTrigger::Create, t0);
  files.Touch(0, "a", std::nullopt, t0 + 50ms);  // a write: the burst goes on
  files.Touch(0, "a", WatchTrigger::CloseWrite, t0 + 90ms);
  files.Touch(0, "b", std::nullopt, t0 + 10ms);  // a write alone starts nothing
  EXPECT_TRUE(files.TakeDue(t0 + 150ms).empty());
  const auto due = files.TakeDue(t0 + 190ms);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].path, "a");
  EXPECT_EQ(due[0].trigger, WatchTrigger::CloseWrite);
  EXPECT_FALSE(files.NextDue());

  // Written without a pause: checked after the longest wait all the same.
  for (int ms = 0; ms <= 2000; ms += 50)
    files.Touch(0, "c", WatchTrigger::CloseWrite, t0 + std::chrono::milliseconds(ms));
  EXPECT_LE(*files.NextDue(), t0 + 1100ms);

  // Over capacity, the longest-waiting is due at once.
  files.Touch(0, "d", WatchTrigger::Create, t0 + 2000ms);
  files.Touch(0, "e", WatchTrigger::Create, t0 + 2000ms);
  files.Touch(0, "f", WatchTrigger::Create, t0 + 2000ms);
  const auto flood = files.TakeDue(t0 + 100ms);
  ASSERT_EQ(flood.size(), 1u);
  EXPECT_EQ(flood[0].path, "c");
  EXPECT_EQ(files.size(), 3u);
}

}  // namespace
}  // namespace vestrel

namespace vestrel {
namespace {

// The watch's excludes against the walk's, on the same paths: what one
// leaves out the other must too.
TEST(WatchFilterTest, LeavesOutWhatTheWalkLeavesOut) {
  const std::vector<std::u16string> patterns = {u"cache", u"*.inc",        u"logs/", u"site/tmp",
                                                u"/top",  u"*/deep/*.php", u"A*B",   u"x?.php"};
  const std::vector<std::string> files = {"cache/a.php", "x/cache/a.php",  "lib.inc",          "logs/a.php",
                                          "logs.php",    "site/tmp/a.php", "x/site/tmp/a.php", "top/a.php",
                                          "x/top/a.php", "x/deep/a.php",   "deep/a.php",       "ab.php",
                                          "x1.php",      "x12.php",        "plain.php"};
  TemporaryTree tree("watch-filter");
  for (const std::string& file : files) tree.Write(file, "x");
  const FileTypeFilter candidates = FileTypeFilter::Parse(u"*");
  for (const std::u16string& pattern : patterns) {
    ScanOptions options;
    options.excludes = {pattern};
    test_support::RecordingHost walked;
    SignatureIndex index(SignatureList{u"never-there"});
    Scanner(walked, index, options).ScanFolder(tree.Root(), candidates, true);
    const WatchFilter filter(options.excludes, candidates);
    for (const std::string& file : files) {
      // The watch never watches a folder left out, so a file is left out
      // when it or one of its folders is.
      bool watchLeavesOut = filter.Excluded(DisplayPath(file), false);
      for (std::size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1)) {
        watchLeavesOut = watchLeavesOut || filter.Excluded(DisplayPath(file.substr(0, slash)), true);
      }
      const std::u16string shown = DisplayPath(tree.Root() + "/" + file);
      const bool walkLeavesOut = std::find(walked.shown.begin(), walked.shown.end(), shown) == walked.shown.end();
      EXPECT_EQ(watchLeavesOut, walkLeavesOut) << Utf8Encode(pattern) << " " << file;
    }
  }
}

}  // namespace
}  // namespace vestrel
