#include "scanner/folder_scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>

#include "scanner/check_pool.h"
#include "scanner/file_type_filter.h"
#include "scanner/long_path.h"
#include "scanner/masks.h"
#include "scanner/text_codec.h"

namespace vestrel {
namespace {

struct DirectoryEntry {
  std::string name;
  bool isDirectory = false;  // a real folder, to be entered
  bool isLinkToDirectory = false;  // never followed, never a candidate
  bool isRegular = false;  // a regular file when the folder was read
};

// True for an existing directory, false for "" or a path that does not
// exist; true as well when the attributes cannot be read for another reason
// (the enumeration then ends by itself).
bool DirectoryExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (StatLongPath(path, &st, true) == 0) return S_ISDIR(st.st_mode);
  return errno != ENOENT && errno != ENOTDIR;
}

// The folder open for looking up names in it, or null when it cannot be
// opened.
std::shared_ptr<const FileDescriptor> HoldFolder(const std::string& folder) {
  FileDescriptor fd(OpenLongPath(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return nullptr;
  return std::make_shared<const FileDescriptor>(std::move(fd));
}

// Reads a whole folder and closes the reading before anything is entered.
// With held, the folder's descriptor is handed back there, open (null when
// it could not be kept).
std::vector<DirectoryEntry> ReadEntries(const std::string& folder, std::shared_ptr<const FileDescriptor>* held) {
  std::vector<DirectoryEntry> entries;
  const int fd = OpenLongPath(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return entries;
  if (held != nullptr) {
    // A second descriptor of the same open folder: reading the entries moves
    // only an offset, which looking up names in it never uses.
    FileDescriptor kept(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (kept.valid()) *held = std::make_shared<const FileDescriptor>(std::move(kept));
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return entries;
  }
  while (const dirent* raw = readdir(dir)) {
    DirectoryEntry entry;
    entry.name = raw->d_name;
    if (entry.name == "." || entry.name == "..") continue;
    unsigned char type = raw->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(dir), raw->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_FIFO;  // or any other kind: none is opened unchecked
      }
    }
    entry.isRegular = type == DT_REG;
    if (type == DT_DIR) {
      entry.isDirectory = true;
    } else if (type == DT_LNK) {
      struct stat st {};
      entry.isLinkToDirectory = fstatat(dirfd(dir), raw->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  closedir(dir);
  return entries;
}

}  // namespace

std::int64_t FileSizeOf(const std::string& nativePath) {
  struct stat st {};
  if (StatLongPath(nativePath, &st, true) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::u16string DisplayPath(std::string_view nativePath) { return Utf8Decode(nativePath); }

namespace {
// Files in flight per worker: enough that a worker seldom finds nothing to
// take and the walk, drained by half, sleeps once for dozens of files (every
// hand-over that wakes a sleeping thread costs a context switch: with four a
// worker they took a tenth of the scan's CPU time); few enough that memory
// stays flat. A file in flight holds its folder open, so this also bounds the
// folders held open at once.
constexpr std::size_t kFilesPerWorker = 32;

ScanOptions WithJobs(unsigned jobs) {
  ScanOptions options;
  options.jobs = jobs;
  return options;
}
}  // namespace

Scanner::Scanner(ScanHost& host, const SignatureIndex& index, unsigned jobs)
    : Scanner(host, index, WithJobs(jobs)) {}

Scanner::Scanner(ScanHost& host, const SignatureIndex& index, const ScanOptions& options)
    : host_(host), index_(index), options_(options) {
  // Compiled once here rather than for every entry the walk meets.
  for (const std::u16string& mask : options_.excludes) excludes_.emplace_back(mask);
  excludeMatches_.assign(excludes_.size(), 0);
  if (options_.jobs > 1) {
    pool_ = std::make_unique<CheckPool>(index_, options_.jobs, options_.jobs * kFilesPerWorker, options_.sizeLimit,
                                        options_.deep);
  }
}

void Scanner::ScanFile(const std::string& file) {
  try {
    ExamineCandidate(file, DisplayPath(file));
  } catch (...) {
    DeliverFinished(true);
    throw;
  }
  DeliverFinished(true);
  host_.ScanEnded(hits_.size());
}

bool Scanner::Excluded(std::string_view relativePath) {
  if (excludes_.empty()) return false;
  const std::u16string path = DisplayPath(relativePath);
  for (std::size_t i = 0; i < excludes_.size(); ++i) {
    if (excludes_[i].Matches(path)) {
      ++excludeMatches_[i];
      return true;
    }
  }
  return false;
}

Scanner::~Scanner() = default;

void Scanner::ScanFolder(const std::string& folder, std::u16string_view masks, bool recurse) {
  ScanFolder(folder, FileTypeFilter::Parse(masks), recurse);
}

void Scanner::ScanFolder(const std::string& folder, const FileTypeFilter& isCandidate, bool recurse) {
  try {
    ScanLevel(folder, isCandidate, recurse);
  } catch (...) {
    // A mask error ends the walk: the files handed over before it are still
    // reported, as a walk on one thread would have reported them.
    DeliverFinished(true);
    throw;
  }
  DeliverFinished(true);
  host_.ScanEnded(hits_.size());
}

void Scanner::ScanLevel(const std::string& root, const FileTypeFilter& isCandidate, bool recurse) {
  // Depth-first with a stack of levels of our own rather than recursion: a
  // hostile tree can be deeper than any thread's stack.
  struct Level {
    std::string folder;  // with a trailing "/"
    std::vector<DirectoryEntry> entries;
    std::size_t next = 0;
    // The folder, open for opening its files by name, or null. Only the
    // level whose files the walk opens holds it, so a tree of any depth
    // costs one descriptor: a level gives it up when the walk descends and
    // opens it again when its next file comes.
    std::shared_ptr<const FileDescriptor> open;
    bool reopen = false;
  };
  std::vector<Level> levels;
  const auto enter = [&](const std::string& folderIn) {
    if (host_.AbortRequested() || !DirectoryExists(folderIn)) return;
    std::string folder = folderIn;
    if (folder.back() != '/') folder += '/';
    if (!levels.empty() && levels.back().open) {
      levels.back().open.reset();  // files already handed over keep it until they are checked
      levels.back().reopen = true;
    }
    std::shared_ptr<const FileDescriptor> open;
    std::vector<DirectoryEntry> entries = ReadEntries(folder, &open);
    host_.FolderEntered(DisplayPath(folder));
    if (entries.empty()) return;
    levels.push_back({std::move(folder), std::move(entries), 0, std::move(open)});
  };

  enter(root);
  // Exclusions see the path below the root.
  const std::size_t rootLength = levels.empty() ? 0 : levels.front().folder.size();
  while (!levels.empty()) {
    if (host_.AbortRequested()) return;
    Level& level = levels.back();
    if (level.next == level.entries.size()) {
      levels.pop_back();
      continue;
    }
    const DirectoryEntry& entry = level.entries[level.next++];
    if (entry.isLinkToDirectory) continue;
    const std::string nativePath = level.folder + entry.name;
    if (Excluded(std::string_view(nativePath).substr(rootLength))) continue;
    if (entry.isDirectory && recurse) {
      enter(nativePath + "/");  // may add a level: level and entry are not used after this
      continue;
    }
    const std::u16string path = DisplayPath(nativePath);
    if (!isCandidate.Matches(path)) continue;
    const CandidateEntry kind = entry.isRegular ? CandidateEntry::Regular : CandidateEntry::Unknown;
    if (level.reopen) {
      level.open = HoldFolder(level.folder);
      level.reopen = false;
    }
    CandidateFolder folder;
    if (level.open) folder = {level.open, entry.name};
    if (!ExamineCandidate(nativePath, path, kind, std::move(folder))) levels.pop_back();  // a stop ends this level
  }
}

bool Scanner::ExamineCandidate(const std::string& nativePath, const std::u16string& path, CandidateEntry entry,
                               CandidateFolder folder) {
  host_.CandidateFound(path);
  if (host_.StopRequested()) {
    host_.CandidateStopped(path);
    return false;
  }

  if (!pool_) {
    Deliver(nativePath, path,
            CheckCandidateFile(nativePath, index_, options_.sizeLimit, options_.deep, FirstPassPrefilter::Use, entry,
                               &folder));
    return true;
  }
  // A full pool is drained by half before it takes more, so the walk sleeps
  // once for several files rather than once for each.
  if (pool_->Full()) {
    pool_->WaitForOldest(pool_->capacity() / 2);
    DeliverFinished(false);
  }
  pool_->Submit(nativePath, entry, std::move(folder));
  pending_.push_back({nativePath, path});
  DeliverFinished(false);
  return true;
}

bool Scanner::DeliverOldest(bool wait) {
  const std::optional<CandidateCheck> check = pool_->TakeOldest(wait);
  if (!check) return false;
  const Pending oldest = std::move(pending_.front());
  pending_.pop_front();
  Deliver(oldest.nativePath, oldest.path, *check);
  return true;
}

void Scanner::DeliverFinished(bool wait) {
  while (!pending_.empty() && DeliverOldest(wait)) {
  }
}

void Scanner::Deliver(const std::string& nativePath, const std::u16string& path, const CandidateCheck& check) {
  switch (check.outcome) {
    case CandidateCheck::Outcome::Checked:
      host_.CandidateLoaded(path);
      if (check.deepTruncated) host_.CandidatePartlyChecked(path, SkipReason::DeepViewTruncated);
      break;
    case CandidateCheck::Outcome::TooLarge:
      host_.CandidateSkipped(path, SkipReason::TooLarge);
      break;
    case CandidateCheck::Outcome::NotRegular:
      host_.CandidateSkipped(path, SkipReason::NotRegular);
      break;
    case CandidateCheck::Outcome::Unreadable:
      host_.CandidateSkipped(path, SkipReason::Unreadable);
      break;
    case CandidateCheck::Outcome::ReadFailed:
      host_.CandidateSkipped(path, SkipReason::ReadFailed);
      break;
    case CandidateCheck::Outcome::Vanished:
      host_.CandidateSkipped(path, SkipReason::Vanished);
      break;
    case CandidateCheck::Outcome::CheckFailed:
      host_.CandidateSkipped(path, SkipReason::CheckFailed);
      break;
    case CandidateCheck::Outcome::LinkOutside:
      host_.CandidateSkipped(path, SkipReason::LinkOutside);
      break;
  }
  if (check.match) {
    Hit hit{path, nativePath, index_.signatures()[check.match->signatureIndex], check.match->pass,
            check.match->location, check.sha256};
    lastSignature_ = hit.signature;
    hits_.push_back(std::move(hit));
    host_.RecordHit(hits_.back());
  }
  host_.CandidateEnded(path, hits_.size());
}

}  // namespace vestrel
