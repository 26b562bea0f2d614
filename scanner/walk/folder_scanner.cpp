#include "scanner/walk/folder_scanner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <memory>

#include "scanner/files/long_path.h"
#include "scanner/files/real_path.h"
#include "scanner/text/text_codec.h"
#include "scanner/walk/check_pool.h"
#include "scanner/walk/file_type_filter.h"
#include "scanner/walk/folder_chain.h"
#include "scanner/walk/folder_listing.h"
#include "scanner/walk/incremental_state.h"
#include "scanner/walk/masks.h"

namespace vestrel {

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

Scanner::Scanner(ScanHost& host, const SignatureIndex& index, unsigned jobs) : Scanner(host, index, WithJobs(jobs)) {}

Scanner::Scanner(ScanHost& host, const SignatureIndex& index, const ScanOptions& options)
    : Scanner(
          host,
          [&index, deep = options.deep] {
            return Matchers{&index, deep};
          },
          options) {
  EnsureMatchers();
}

Scanner::Scanner(ScanHost& host, std::function<Matchers()> build, const ScanOptions& options)
    : host_(host), index_(nullptr), buildMatchers_(std::move(build)), options_(options) {
  // Compiled once here rather than for every entry the walk meets.
  for (const std::u16string& pattern : options_.excludes) {
    excludes_.push_back(ExcludePattern::Parse(pattern));
    anchoredExcludes_ = anchoredExcludes_ || excludes_.back().anchored;
  }
  excludeMatches_.assign(excludes_.size(), 0);
}

void Scanner::EnsureMatchers() {
  if (index_ != nullptr) return;
  const Matchers matchers = buildMatchers_();
  index_ = matchers.index;
  options_.deep = matchers.deep;
  if (options_.jobs > 1) {
    pool_ = std::make_unique<CheckPool>(*index_, options_.jobs, options_.jobs * kFilesPerWorker, options_.sizeLimit,
                                        options_.deep);
  }
}

Scanner::Settled Scanner::SettleUnread(const std::string& nativePath, const CandidateFolder& folder) {
  Settled settled;
  if (options_.incremental == nullptr) return settled;
  // The entry itself, never what a link leads to: a link's target can
  // change while the link stays as it was.
  struct stat st {};
  const bool inFolder = folder.folder && folder.folder->valid();
  const auto look = [&](bool followLink) {
    return inFolder ? fstatat(folder.folder->get(), folder.name.c_str(), &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW)
                    : StatLongPath(nativePath, &st, followLink);
  };
  if (look(false) != 0) return settled;  // the check says what became of it
  if (options_.incremental->PassOver(nativePath, st)) {
    settled.unchanged = true;
    return settled;
  }
  // As the check itself would find it (see OpenCandidate): a link to
  // nothing cannot be opened, and only regular files below the limit are.
  if (S_ISLNK(st.st_mode) && look(true) != 0) {
    settled.notRead = CandidateCheck::Outcome::Unreadable;
  } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    settled.notRead = CandidateCheck::Outcome::NotRegular;
  } else if (S_ISREG(st.st_mode) && static_cast<std::int64_t>(st.st_size) >= options_.sizeLimit) {
    settled.notRead = CandidateCheck::Outcome::TooLarge;
  }
  return settled;
}

void Scanner::DeliverSettled(const std::string& nativePath, const std::u16string& path, const Settled& settled) {
  if (settled.notRead) {
    CandidateCheck check;
    check.outcome = *settled.notRead;
    Deliver(nativePath, path, check);
    return;
  }
  host_.CandidateUnchanged(path);
  host_.CandidateEnded(path, hits_.size());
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

bool Scanner::Excluded(std::u16string_view name, std::u16string_view folderBelowRoot, bool isFolder) {
  if (excludes_.empty()) return false;
  // The path below the root, made only when a pattern needs it.
  std::u16string belowRoot;
  if (anchoredExcludes_) belowRoot.append(folderBelowRoot).append(name);
  for (std::size_t i = 0; i < excludes_.size(); ++i) {
    if (excludes_[i].LeavesOut(name, belowRoot, isFolder)) {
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

namespace {

// Why the walk could not open a folder it listed (errno of the open).
SkipReason FolderFailure(int error) {
  // Gone, or replaced by a file or a link since its parent was read.
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) return SkipReason::Vanished;
  return SkipReason::FolderUnreadable;
}

}  // namespace

void Scanner::ScanLevel(const std::string& root, const FileTypeFilter& isCandidate, bool recurse) {
  // No folder at all (the window's computer node).
  if (root.empty() || host_.AbortRequested()) return;
  // Depth-first with a stack of levels of our own rather than recursion: a
  // hostile tree can be deeper than any thread's stack. A level costs its
  // entries not yet visited and one folder of the chain; the paths are one
  // running string each, so a level adds only its name.
  struct Level {
    std::vector<FolderEntry> entries;
    std::size_t next = 0;
    std::size_t displayLength = 0;  // of display, up to and with this folder's "/"
  };
  std::vector<Level> levels;
  FolderChain chain;
  std::u16string display = DisplayPath(root);  // the current folder as shown, with "/"
  if (display.empty() || display.back() != u'/') display += u'/';
  // The folder is open as chain.current(): read it and make it the walk's
  // current level.
  const auto enter = [&] {
    FolderListing listing = ListFolder(chain.current()->get());
    host_.FolderEntered(display);
    if (listing.error != 0) host_.FolderSkipped(display, SkipReason::FolderUnreadable);
    levels.push_back({std::move(listing.entries), 0, display.size()});
  };

  if (const int error = chain.OpenRoot(root); error != 0) {
    host_.FolderSkipped(display, error == ENOENT ? SkipReason::Vanished : SkipReason::FolderUnreadable);
    return;
  }
  // Links among the files may lead no farther than the root's real place.
  std::shared_ptr<const std::string> confinedTo;
  if (!options_.followLinks)
    confinedTo = std::make_shared<const std::string>(RealPathOfOpened(chain.current()->get(), root));
  const std::size_t rootDisplayLength = display.size();  // exclusions see the path below the root
  enter();
  while (!levels.empty()) {
    if (host_.AbortRequested()) return;
    Level& level = levels.back();
    if (level.next == level.entries.size()) {
      levels.pop_back();
      display.resize(levels.empty() ? 0 : levels.back().displayLength);
      if (!chain.Ascend()) {
        // The folder come back to is not where the walk left it: the rest
        // of it cannot be reached.
        Level& lost = levels.back();
        if (lost.next < lost.entries.size()) host_.FolderSkipped(display, SkipReason::FolderUnreadable);
        lost.next = lost.entries.size();
      }
      continue;
    }
    const FolderEntry& entry = level.entries[level.next++];
    if (entry.kind == FolderEntry::Kind::LinkToFolder) continue;
    const bool isFolder = entry.kind == FolderEntry::Kind::Folder;
    const std::u16string name = DisplayPath(entry.name);
    if (Excluded(name, std::u16string_view(display).substr(rootDisplayLength), isFolder)) continue;
    if (isFolder && recurse) {
      display.append(name).push_back(u'/');
      if (const int error = chain.Descend(entry.name); error != 0) {
        host_.FolderSkipped(display, FolderFailure(error));
        display.resize(level.displayLength);
        continue;
      }
      enter();  // adds a level: level and entry are not used after this
      continue;
    }
    std::u16string path = display + name;
    if (!isCandidate.Matches(path)) continue;
    const CandidateEntry kind =
        entry.kind == FolderEntry::Kind::Regular ? CandidateEntry::Regular : CandidateEntry::Unknown;
    // A stop ends this level.
    if (!ExamineCandidate(chain.path() + entry.name, path, kind, {chain.current(), entry.name, confinedTo})) {
      level.next = level.entries.size();
    }
  }
}

bool Scanner::ExamineCandidate(const std::string& nativePath, const std::u16string& path, CandidateEntry entry,
                               CandidateFolder folder) {
  host_.CandidateFound(path);
  if (host_.StopRequested()) {
    host_.CandidateStopped(path);
    return false;
  }

  if (const Settled settled = SettleUnread(nativePath, folder); settled.unchanged || settled.notRead) {
    // Its result comes in walk order, after those of the files in flight.
    if (pending_.empty()) {
      DeliverSettled(nativePath, path, settled);
    } else {
      pending_.push_back({nativePath, path, settled});
    }
    return true;
  }
  EnsureMatchers();
  if (!pool_) {
    Deliver(nativePath, path,
            CheckCandidateFile(nativePath, *index_, options_.sizeLimit, options_.deep, FirstPassPrefilter::Use, entry,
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
  pending_.push_back({nativePath, path, std::nullopt});
  DeliverFinished(false);
  return true;
}

bool Scanner::DeliverOldest(bool wait) {
  if (pending_.front().settled) {
    const Pending oldest = std::move(pending_.front());
    pending_.pop_front();
    DeliverSettled(oldest.nativePath, oldest.path, *oldest.settled);
    return true;
  }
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
    case CandidateCheck::Outcome::TooLarge: host_.CandidateSkipped(path, SkipReason::TooLarge); break;
    case CandidateCheck::Outcome::NotRegular: host_.CandidateSkipped(path, SkipReason::NotRegular); break;
    case CandidateCheck::Outcome::Unreadable: host_.CandidateSkipped(path, SkipReason::Unreadable); break;
    case CandidateCheck::Outcome::ReadFailed: host_.CandidateSkipped(path, SkipReason::ReadFailed); break;
    case CandidateCheck::Outcome::Vanished: host_.CandidateSkipped(path, SkipReason::Vanished); break;
    case CandidateCheck::Outcome::CheckFailed: host_.CandidateSkipped(path, SkipReason::CheckFailed); break;
    case CandidateCheck::Outcome::LinkOutside: host_.CandidateSkipped(path, SkipReason::LinkOutside); break;
  }
  // Only a file checked whole is recorded: one skipped, or checked in part,
  // is read again next time.
  if (options_.incremental != nullptr && check.identity && check.outcome == CandidateCheck::Outcome::Checked &&
      (check.match || !check.deepTruncated)) {
    options_.incremental->Checked(nativePath, *check.identity, check.match ? FileVerdict::Flagged : FileVerdict::Clean);
  }
  if (check.match) {
    Hit hit{path,
            nativePath,
            check.match->rule.empty() ? index_->signatures()[check.match->signatureIndex] : check.match->rule,
            check.match->pass,
            check.match->location,
            check.sha256};
    lastSignature_ = hit.signature;
    hits_.push_back(std::move(hit));
    host_.RecordHit(hits_.back());
  }
  host_.CandidateEnded(path, hits_.size());
}

}  // namespace vestrel
