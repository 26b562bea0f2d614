// What an incremental re-scan remembers of the files it checked: per path,
// the file's identity (device, inode, size, modification and change times)
// and its verdict, so that a later walk can pass over a file that is clean
// and has not changed since, without reading it.
//
// The state is a compact binary file: a header (format version, the
// context the verdicts hold under, when the scan that wrote it started,
// when the last full check started), the records sorted by a hash of their
// path (so a look-up is a binary search over fixed-size records, not a
// parse), the paths, and a SHA-256 of everything before it. Parse trusts
// nothing in it: every count and length is checked against the bytes there
// are before anything is allocated by it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel {

// A file as stat sees it, the parts any write, rename, link or chmod moves.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;  // mtime, nanoseconds since the epoch
  std::int64_t changedNs = 0;   // ctime: moves with every change of content, owner, mode or links

  static FileIdentity Of(const struct stat& st);
  bool operator==(const FileIdentity&) const = default;
};

enum class FileVerdict : std::uint8_t { Clean = 1, Flagged = 2 };

// Nanoseconds since the epoch, by the real-time clock.
std::int64_t NowNs();

// A state file, parsed and checked.
class IncrementalState {
 public:
  // The format this build reads and writes; any other is refused.
  static constexpr std::uint32_t kFormatVersion = 1;

  struct Record {
    FileIdentity identity;
    FileVerdict verdict = FileVerdict::Clean;
  };

  // The state in bytes, or nullopt with problem set ("not a state file",
  // "truncated", "damaged (checksum)", ...). Never throws for bad input.
  static std::optional<IncrementalState> Parse(std::string bytes, std::string& problem);
  // The same for the size bytes of the open file fd, mapped rather than
  // copied (a large state is paged in by the kernel, not zeroed and copied).
  static std::optional<IncrementalState> Map(int fd, std::size_t size, std::string& problem);

  // What the verdicts were reached under (engine, signatures, options), as
  // the writer gave it.
  const std::string& context() const { return context_; }
  std::int64_t startedNs() const { return startedNs_; }
  std::int64_t lastFullCheckNs() const { return lastFullCheckNs_; }
  std::size_t size() const { return count_; }

  // The record of path, or nullopt.
  std::optional<Record> Find(std::string_view path) const;
  // Its place among the records, or nullopt.
  std::optional<std::size_t> IndexOf(std::string_view path) const;
  Record RecordAt(std::size_t i) const;
  std::string_view PathAt(std::size_t i) const;

 private:
  IncrementalState() = default;
  // bytes lie in what storage owns.
  static std::optional<IncrementalState> ParseOwned(std::shared_ptr<const void> storage, std::string_view bytes,
                                                    std::string& problem);

  std::shared_ptr<const void> storage_;
  std::string_view bytes_;
  std::string context_;
  std::int64_t startedNs_ = 0;
  std::int64_t lastFullCheckNs_ = 0;
  std::size_t count_ = 0;
  std::size_t recordsAt_ = 0;  // offset of the first record in bytes_
  std::size_t pathsAt_ = 0;    // offset of the path bytes
  std::size_t pathsSize_ = 0;
};

// Collects the records of one scan and writes them as a state file's bytes.
class IncrementalStateWriter {
 public:
  void Add(std::string_view path, const FileIdentity& identity, FileVerdict verdict);
  // Every record of other, after those added so far.
  void AddAll(const IncrementalStateWriter& other);
  std::size_t size() const { return records_.size(); }
  // The file's bytes; the records are sorted here (the walk adds them in
  // its own order). A path added twice keeps its last record.
  std::string Serialize(std::string_view context, std::int64_t startedNs, std::int64_t lastFullCheckNs);

 private:
  struct Entry {
    std::uint64_t hash;
    std::uint64_t pathOffset;
    std::uint32_t pathLength;
    FileIdentity identity;
    FileVerdict verdict;
  };
  std::vector<Entry> records_;
  std::string paths_;
};

// One incremental scan as the walk sees it: whether a candidate may be
// passed over, and the records of the state it leaves.
class IncrementalScan {
 public:
  // How long before the previous scan's start a change must lie for its
  // record to be trusted. A file written while that scan ran, in the same
  // tick of the file system's clock as its reading, may have been read
  // half-written and yet keep the times recorded; file times lag the clock
  // by a tick (milliseconds) on a local file system, by whole seconds on a
  // coarse one.
  static constexpr std::int64_t kSafetyMarginNs = std::int64_t{2} * 1000 * 1000 * 1000;

  // previous: the state whose clean records may be trusted, or null for a
  // full check (every file is read). startedNs: when this scan starts.
  IncrementalScan(const IncrementalState* previous, std::int64_t startedNs,
                  std::int64_t safetyMarginNs = kSafetyMarginNs);

  // Whether the file at path, as lstat (never following a link) found it
  // now, may be passed over: a regular file whose previous record is clean,
  // of the same identity, changed well before the previous scan started and
  // not modified in the future. Its record is carried into the new state.
  bool PassOver(std::string_view path, const struct stat& now);
  // A file was read and checked: its record in the new state. (A file not
  // checked whole gets no record, so the next scan reads it.)
  void Checked(std::string_view path, const FileIdentity& identity, FileVerdict verdict);

  std::size_t passedOver() const { return passedOver_; }
  // Whether the new state holds just the previous one's records (every
  // record of it passed over, nothing else added): writing it again would
  // change nothing but the times.
  bool SameAsPrevious() const;
  // The new state's bytes: the records passed over, as they were, and
  // those of the files read.
  std::string Serialize(std::string_view context, std::int64_t lastFullCheckNs);
  std::int64_t startedNs() const { return startedNs_; }

 private:
  const IncrementalState* previous_;
  std::int64_t startedNs_;
  std::int64_t trustedBeforeNs_;    // a record's ctime must be older than this
  IncrementalStateWriter checked_;  // records of the files read
  std::vector<bool> passedOverAt_;  // by the previous state's record
  std::size_t passedOver_ = 0;
  std::size_t checkedAsBefore_ = 0;  // read again, and recorded just as before
  bool recordsDiffer_ = false;       // a record that the previous state does not hold
};

}  // namespace vestrel
