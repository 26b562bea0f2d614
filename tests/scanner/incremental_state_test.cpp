// The incremental state: its file survives a round trip and refuses every
// damaged or hostile form without a crash or a large allocation; a walk
// passes over exactly the files that are clean and unchanged, records what
// it read (never what it only looked at), and builds no matcher when
// nothing needs a check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scanner/files/digest.h"
#include "scanner/scanner.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

constexpr char kCleanPage[] = "<?php echo 'hello'; ?>\n";
constexpr char kFlaggedPage[] = "<?php @eval($_POST['x']); ?>\n";
constexpr std::int64_t kMinuteNs = std::int64_t{60} * 1000 * 1000 * 1000;

FileIdentity Identity(std::uint64_t inode, std::int64_t changedNs) {
  FileIdentity identity;
  identity.device = 7;
  identity.inode = inode;
  identity.size = 100;
  identity.modifiedNs = changedNs - 5;
  identity.changedNs = changedNs;
  return identity;
}

struct stat StatOf(const FileIdentity& identity, mode_t type = S_IFREG) {
  struct stat st {};
  st.st_mode = type | 0644;
  st.st_dev = static_cast<dev_t>(identity.device);
  st.st_ino = static_cast<ino_t>(identity.inode);
  st.st_size = identity.size;
  st.st_mtim.tv_sec = identity.modifiedNs / 1000000000;
  st.st_mtim.tv_nsec = identity.modifiedNs % 1000000000;
  st.st_ctim.tv_sec = identity.changedNs / 1000000000;
  st.st_ctim.tv_nsec = identity.changedNs % 1000000000;
  return st;
}

std::optional<IncrementalState> Parsed(std::string bytes) {
  std::string problem;
  std::optional<IncrementalState> state = IncrementalState::Parse(std::move(bytes), problem);
  EXPECT_EQ(state.has_value(), problem.empty()) << problem;
  return state;
}

TEST(IncrementalStateFile, KeepsEveryRecordAndTheHeader) {
  IncrementalStateWriter writer;
  std::vector<std::string> paths;
  for (int i = 0; i < 5000; ++i) paths.push_back("/www/site/" + std::to_string(i) + ".php");
  paths.push_back("");  // the empty path and odd bytes are paths like others
  paths.push_back(std::string("/www/\xff\n|name", 13));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    writer.Add(paths[i], Identity(i, 1000 + i), i % 3 == 0 ? FileVerdict::Flagged : FileVerdict::Clean);
  }
  writer.Add(paths[4], Identity(99999, 5), FileVerdict::Clean);  // added again: the last record wins
  const std::optional<IncrementalState> state = Parsed(writer.Serialize("engine \"1\"\n", 123456789, 12345));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->context(), "engine \"1\"\n");
  EXPECT_EQ(state->startedNs(), 123456789);
  EXPECT_EQ(state->lastFullCheckNs(), 12345);
  EXPECT_EQ(state->size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto record = state->Find(paths[i]);
    ASSERT_TRUE(record) << paths[i];
    EXPECT_EQ(record->identity, i == 4 ? Identity(99999, 5) : Identity(i, 1000 + i)) << paths[i];
    EXPECT_EQ(record->verdict, i == 4 || i % 3 != 0 ? FileVerdict::Clean : FileVerdict::Flagged);
  }
  EXPECT_FALSE(state->Find("/www/site/5000.php"));
  EXPECT_FALSE(state->Find("/www/site/1.ph"));
  // An empty state is a state.
  ASSERT_TRUE(Parsed(IncrementalStateWriter().Serialize("", 2, 1)));
}

// Rewrites the trailing checksum, so that a hostile change is judged by
// what it says, not caught by the checksum alone.
std::string Resealed(std::string bytes) {
  const std::string digest = Sha256(std::string_view(bytes.data(), bytes.size() - 32));
  std::memcpy(bytes.data() + bytes.size() - 32, digest.data(), 32);
  return bytes;
}

template <typename T>
std::string With(std::string bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
  return bytes;
}

TEST(IncrementalStateFile, RefusesDamagedForeignAndHostileFiles) {
  IncrementalStateWriter writer;
  writer.Add("/www/a.php", Identity(1, 10), FileVerdict::Clean);
  writer.Add("/www/b.php", Identity(2, 20), FileVerdict::Flagged);
  const std::string good = writer.Serialize("ctx\n", 100, 50);  // context padded to 8: records at 56
  ASSERT_TRUE(Parsed(good));
  std::string flipped = good;
  flipped[60] ^= 0x01;  // a bit of the first record
  std::string otherVersion = With<std::uint32_t>(good, 8, 2);
  std::string swapped = good;  // the records in the wrong order
  std::swap_ranges(swapped.begin() + 56, swapped.begin() + 120, swapped.begin() + 120);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"a JSON file", "{\"summary\": {}}\n"},
      {"truncated in the header", good.substr(0, 20)},
      {"truncated in the records", good.substr(0, 100)},
      {"the checksum cut off", good.substr(0, good.size() - 1)},
      {"one byte more", good + "x"},
      {"a flipped bit", flipped},
      {"another format version", Resealed(otherVersion)},
      {"a huge record count", Resealed(With<std::uint64_t>(good, 32, std::uint64_t{1} << 60))},
      {"a record count one too many", Resealed(With<std::uint64_t>(good, 32, 3))},
      {"a huge context length", Resealed(With<std::uint32_t>(good, 12, 0xffffffffu))},
      {"a huge path size", Resealed(With<std::uint64_t>(good, 40, ~std::uint64_t{0}))},
      {"a path beyond the paths", Resealed(With<std::uint64_t>(good, 56 + 48, 1000))},
      {"a huge path length", Resealed(With<std::uint32_t>(good, 56 + 56, 0xffffffffu))},
      {"an unknown verdict", Resealed(With<std::uint8_t>(good, 56 + 60, 9))},
      {"a hash that is not the path's", Resealed(With<std::uint64_t>(good, 56, 12345))},
      {"records out of order", Resealed(swapped)},
  };
  for (const auto& c : cases) {
    std::string problem;
    EXPECT_FALSE(IncrementalState::Parse(c.bytes, problem)) << c.name;
    EXPECT_FALSE(problem.empty()) << c.name;
  }
}

// Whether a file of this identity passes over against a state holding one
// clean record, taken at 1,000 s, of a scan started at 2,000 s.
TEST(IncrementalScanRule, PassesOverOnlyCleanUnchangedFilesChangedWellBeforeTheLastScan) {
  constexpr std::int64_t kSecond = 1000000000;
  const FileIdentity recorded = Identity(42, 1000 * kSecond);
  IncrementalStateWriter writer;
  writer.Add("/www/a.php", recorded, FileVerdict::Clean);
  writer.Add("/www/flagged.php", recorded, FileVerdict::Flagged);
  writer.Add("/www/late.php", Identity(43, 1999 * kSecond), FileVerdict::Clean);
  const std::optional<IncrementalState> state = Parsed(writer.Serialize("", 2000 * kSecond, 2000 * kSecond));
  ASSERT_TRUE(state);
  const auto changed = [&](const std::function<void(FileIdentity&)>& change) {
    FileIdentity identity = recorded;
    change(identity);
    return identity;
  };
  const struct {
    const char* name;
    const char* path;
    struct stat now;
    bool passesOver;
  } cases[] = {
      {"nothing changed", "/www/a.php", StatOf(recorded), true},
      {"another inode (renamed over, replaced)", "/www/a.php", StatOf(changed([](auto& i) { i.inode = 41; })), false},
      {"another device", "/www/a.php", StatOf(changed([](auto& i) { i.device = 8; })), false},
      {"another size", "/www/a.php", StatOf(changed([](auto& i) { i.size = 101; })), false},
      {"another mtime", "/www/a.php", StatOf(changed([](auto& i) { i.modifiedNs += 1; })), false},
      {"a newer ctime, all else kept", "/www/a.php", StatOf(changed([](auto& i) { i.changedNs += 1; })), false},
      {"an older ctime", "/www/a.php", StatOf(changed([](auto& i) { i.changedNs -= 1; })), false},
      {"now a symbolic link", "/www/a.php", StatOf(recorded, S_IFLNK), false},
      {"flagged last time", "/www/flagged.php", StatOf(recorded), false},
      {"changed within the margin before the last scan", "/www/late.php", StatOf(Identity(43, 1999 * kSecond)), false},
      {"no record", "/www/new.php", StatOf(recorded), false},
  };
  for (const auto& c : cases) {
    IncrementalScan scan(&*state, 3000 * kSecond);
    EXPECT_EQ(scan.PassOver(c.path, c.now), c.passesOver) << c.name;
  }
  // A modification time in the future (set by hand) is read, however old the change.
  IncrementalStateWriter future;
  const FileIdentity ahead = changed([](auto& i) { i.modifiedNs = 5000 * kSecond; });
  future.Add("/www/a.php", ahead, FileVerdict::Clean);
  const std::optional<IncrementalState> aheadState = Parsed(future.Serialize("", 2000 * kSecond, 0));
  IncrementalScan scan(&*aheadState, 3000 * kSecond);
  EXPECT_FALSE(scan.PassOver("/www/a.php", StatOf(ahead)));
  // A full check passes over nothing.
  IncrementalScan full(nullptr, 3000 * kSecond);
  EXPECT_FALSE(full.PassOver("/www/a.php", StatOf(recorded)));
}

// Walks with an incremental state, as the command does: the matchers are
// built only when a file needs them.
class IncrementalWalkTest : public ::testing::Test {
 protected:
  struct Walk {
    std::size_t builds = 0;
    std::size_t unchanged = 0;
    std::vector<Hit> hits;
    std::vector<std::u16string> found;  // CandidateFound, in order
    std::vector<std::u16string> ended;  // CandidateEnded, in order
    std::vector<SkipReason> skipped;
  };

  // Counts what the walk reports.
  struct CountingHost : ScanHost {
    explicit CountingHost(Walk& w) : walk(w) {}
    bool StopRequested() override { return false; }
    void CandidateFound(std::u16string_view p) override { walk.found.emplace_back(p); }
    void CandidateUnchanged(std::u16string_view) override { ++walk.unchanged; }
    void RecordHit(const Hit& hit) override { walk.hits.push_back(hit); }
    void CandidateSkipped(std::u16string_view, SkipReason why) override { walk.skipped.push_back(why); }
    void CandidateEnded(std::u16string_view p, std::size_t) override { walk.ended.emplace_back(p); }
    Walk& walk;
  };

  // One walk against the state of the previous one (none at first). The
  // time rule (IncrementalScanRule) is left out: a test's files change
  // just before or while it walks, and every record counts here.
  Walk Scan(unsigned jobs, const std::function<void()>& beforeFirstRead = {}) {
    Walk walk;
    std::optional<IncrementalState> previous;
    if (!state_.empty()) previous = Parsed(state_);
    IncrementalScan incremental(previous ? &*previous : nullptr, NowNs(), -kMinuteNs);
    ScanOptions options;
    options.jobs = jobs;
    options.incremental = &incremental;
    CountingHost host(walk);
    Scanner scanner(
        host,
        [&] {
          ++walk.builds;
          if (beforeFirstRead) beforeFirstRead();
          return Scanner::Matchers{&index_, nullptr};
        },
        options);
    scanner.ScanFolder(tree_.Root(), u"*.php");
    if (!incremental.SameAsPrevious()) state_ = incremental.Serialize("", 0);
    return walk;
  }

  test_support::TemporaryTree tree_{"incremental"};
  SignatureIndex index_{SignatureList{u"eval($_post["}};
  std::string state_;
};

TEST_F(IncrementalWalkTest, AnUnchangedTreeIsNotReadAndBuildsNoMatcher) {
  for (const unsigned jobs : {1u, 3u}) {
    state_.clear();
    for (int i = 0; i < 40; ++i)
      tree_.Write("d" + std::to_string(i % 4) + "/" + std::to_string(i) + ".php", kCleanPage);
    tree_.Write("d0/shell.php", kFlaggedPage);
    const Walk first = Scan(jobs);
    EXPECT_EQ(first.builds, 1u);
    EXPECT_EQ(first.hits.size(), 1u);
    EXPECT_EQ(first.unchanged, 0u);
    // The flagged file is read and reported again; nothing else is read.
    const Walk second = Scan(jobs);
    EXPECT_EQ(second.unchanged, 40u) << jobs;
    EXPECT_EQ(second.hits.size(), 1u) << jobs;
    EXPECT_EQ(second.builds, 1u) << jobs;
    // Without the flagged file nothing needs a matcher.
    ASSERT_EQ(unlink((tree_ / "d0/shell.php").c_str()), 0);
    Scan(jobs);
    const Walk quiet = Scan(jobs);
    EXPECT_EQ(quiet.unchanged, 40u) << jobs;
    EXPECT_EQ(quiet.builds, 0u) << jobs;
    EXPECT_TRUE(quiet.hits.empty()) << jobs;
    // Files that cannot be read at all need no matcher either, and are
    // still reported as not checked.
    ASSERT_EQ(symlink("nowhere.php", (tree_ / "d1/gone.php").c_str()), 0);
    ASSERT_EQ(mkfifo((tree_ / "d2/pipe.php").c_str(), 0600), 0);
    const Walk unreadable = Scan(jobs);
    EXPECT_EQ(unreadable.builds, 0u) << jobs;
    EXPECT_EQ(unreadable.unchanged, 40u) << jobs;
    EXPECT_EQ(unreadable.skipped.size(), 2u) << jobs;
    EXPECT_EQ(unreadable.ended, unreadable.found) << jobs;
    unlink((tree_ / "d1/gone.php").c_str());
    unlink((tree_ / "d2/pipe.php").c_str());
  }
}

TEST_F(IncrementalWalkTest, ResultsComeInWalkOrderAmongFilesInFlight) {
  for (int i = 0; i < 200; ++i) tree_.Write(std::to_string(i) + ".php", kCleanPage);
  Scan(2);
  // Every third file changes: the walk hands those over and passes over
  // the others, whose results must still come in walk order.
  for (int i = 0; i < 200; i += 3) tree_.Write(std::to_string(i) + ".php", kFlaggedPage);
  const Walk walk = Scan(2);
  EXPECT_EQ(walk.unchanged, 133u);
  EXPECT_EQ(walk.hits.size(), 67u);
  EXPECT_EQ(walk.ended, walk.found);
}

// A file that the walk saw changed, replaced before it is read: the verdict
// is recorded for what was read, under the identity of what was read.
TEST_F(IncrementalWalkTest, RecordsTheFileThatWasReadNotTheOneLookedAt) {
  const std::string page = tree_.Write("page.php", kCleanPage);
  Scan(1);
  tree_.Write("page.php", std::string(kCleanPage) + "// edited\n");
  const std::string swapIn = tree_.Write("incoming.txt", kFlaggedPage);
  const Walk replaced = Scan(1, [&] { ASSERT_EQ(rename(swapIn.c_str(), page.c_str()), 0); });
  ASSERT_EQ(replaced.hits.size(), 1u);  // it read the replacement
  // The replacement, unchanged since, is flagged: read and reported again.
  EXPECT_EQ(Scan(1).hits.size(), 1u);
  // Now replaced by a clean file between the look and the read: its own
  // record lets it pass over next time.
  tree_.Write("page.php", std::string(kCleanPage) + "// edited again\n");
  const std::string clean = tree_.Write("clean.txt", kCleanPage);
  const Walk cleaned = Scan(1, [&] { ASSERT_EQ(rename(clean.c_str(), page.c_str()), 0); });
  EXPECT_TRUE(cleaned.hits.empty());
  EXPECT_EQ(Scan(1).unchanged, 1u);
}

}  // namespace
}  // namespace vestrel
