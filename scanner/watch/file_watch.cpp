/*
 * Watches folder trees and checks files against the signature index once their changes have
 * settled. Run loops over CheckDue, Wait and Handle; Handle sends files through Consider into
 * settling_ and new folders to AddTree, and Check reports the results to the host. folders_ maps a
 * watch descriptor to its folder and must stay in step with the source's watches. When AddTree,
 * Rescan or Handle returns false, fatal_ holds the text that Run returns. Lost events lead to
 * Rescan, which renews the watches and walks the roots again.
 */
#include "scanner/watch/file_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "scanner/files/posix_file.h"
#include "scanner/files/real_path.h"
#include "scanner/walk/candidate_file.h"
#include "scanner/walk/folder_listing.h"

namespace vestrel {
namespace {

using Clock = SettlingFiles::Clock;

// O_NOFOLLOW refuses a link only in the last part of a path. Links in earlier parts are caught by
// comparing real paths after the open.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// The test for a final "/" keeps a root of "/" from giving "//name".
std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Builds the path relative to the root, which exclusions are tested against; it is empty for the
// root itself and has no leading "/".
std::string JoinBelow(const std::string& below, const std::string& name) {
  return below.empty() ? name : below + "/" + name;
}

// A folder that is gone, or was replaced by a file or a link, since it was
// seen.
bool Vanished(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

// The walk's host during a rescan: its events, as the watch reports them.
class RescanHost final : public ScanHost {
 public:
  RescanHost(WatchHost& host, const std::atomic<bool>& stop) : host_(host), stop_(stop) {}
  // A host that has failed ends the walk just as a stop does.
  bool StopRequested() override { return stop_.load() || host_.Failed(); }
  // StopRequested alone ends only the current level of a walk; answering the same here ends all of
  // it.
  bool AbortRequested() override { return StopRequested(); }
  void CandidateLoaded(std::u16string_view path) override { host_.Checked(path, WatchTrigger::Rescan); }
  // The walk hands over only the shown path, so there is no native path to pass on. The last
  // argument tells a folder from a file.
  void CandidateSkipped(std::u16string_view path, SkipReason why) override {
    host_.NotChecked(path, std::nullopt, why, WatchTrigger::Rescan, false);
  }
  void CandidatePartlyChecked(std::u16string_view path, SkipReason why) override {
    host_.NotChecked(path, std::nullopt, why, WatchTrigger::Rescan, false);
  }
  void FolderSkipped(std::u16string_view path, SkipReason why) override {
    // Drops the final "/" that the walk adds to folders, but leaves "/" itself whole.
    if (path.size() > 1 && path.back() == u'/') path.remove_suffix(1);
    host_.NotChecked(path, std::nullopt, why, WatchTrigger::Rescan, true);
  }
  void RecordHit(const Hit& hit) override { host_.Flagged(hit, WatchTrigger::Rescan); }

 private:
  WatchHost& host_;
  const std::atomic<bool>& stop_;
};

}  // namespace

// settings is moved from, so filter_ and settling_ read settings_ instead. Members are initialised
// in the order the class declares them, so settings_ and candidates_ must be declared before the
// members that use them.
Watcher::Watcher(WatchEventSource& source, WatchHost& host, const SignatureIndex& index,
                 const FileTypeFilter& candidates, WatchSettings settings)
    : source_(source),
      host_(host),
      index_(index),
      candidates_(candidates),
      settings_(std::move(settings)),
      filter_(settings_.scan.excludes, candidates_),
      settling_(settings_.quiet, settings_.longest, settings_.waitingFiles) {}

Watcher::~Watcher() = default;

std::u16string Watcher::Shown(const std::string& nativePath) const { return DisplayPath(nativePath); }

// Watches path and the folders below it that are not excluded. A folder that fails is reported and
// passed over; only the watch limit returns false. A stop returns true with part of the tree
// watched. listFiles is for folders that appear during the watch, whose files may have been
// written before their watch was set and so gave no event.
bool Watcher::AddTree(std::size_t root, const std::string& path, const std::string& belowRoot, bool listFiles,
                      WatchTrigger trigger) {
  // A stack of folders rather than recursion: a hostile tree can be deeper
  // than a thread's stack.
  std::vector<std::pair<std::string, std::string>> pending{{path, belowRoot}};
  while (!pending.empty() && !Stopping()) {
    auto [folder, below] = std::move(pending.back());
    pending.pop_back();
    // The root may be a link, as the user named it; below it none is taken.
    const FileDescriptor fd(open(folder.c_str(), below.empty() ? kFolderFlags & ~O_NOFOLLOW : kFolderFlags));
    if (!fd.valid()) {
      // Saved at once, since the calls that follow may change errno.
      const int error = errno;
      host_.NotChecked(Shown(folder), folder, Vanished(error) ? SkipReason::Vanished : SkipReason::FolderUnreadable,
                       trigger, true);
      continue;
    }
    // A folder of its path swapped for a link since it was seen may lead
    // anywhere: what was opened must lie in the watched folder.
    if (!below.empty() && !IsInsideFolder(RealPathOfOpened(fd.get(), folder), *roots_[root].realPath)) {
      host_.NotChecked(Shown(folder), folder, SkipReason::LinkOutside, trigger, true);
      continue;
    }
    // Watched before it is listed: what arrives meanwhile is seen either way.
    const int watch = source_.AddWatch(folder);
    // A negative result is the error number with its sign changed.
    if (watch < 0) {
      // Ends the watch rather than skipping the folder, since further folders would meet the same
      // limit.
      if (-watch == ENOSPC) {
        const long limit = InotifyWatchLimit();
        fatal_ = "cannot watch '" + folder + "': the limit of inotify watches (fs.inotify.max_user_watches" +
                 (limit >= 0 ? " = " + std::to_string(limit) : std::string()) + ") is reached with " +
                 std::to_string(folders_.size()) +
                 " folders watched; raise it (sysctl fs.inotify.max_user_watches=N) or watch fewer folders";
        return false;
      }
      host_.NotChecked(Shown(folder), folder, Vanished(-watch) ? SkipReason::Vanished : SkipReason::FolderUnreadable,
                       trigger, true);
      continue;
    }
    // inotify gives the same descriptor again for a folder it already watches, so this may replace
    // an entry and its path.
    folders_[watch] = Folder{root, folder, below};
    // Lists through the descriptor whose real path was compared above, so a swap of the path since
    // then does not matter. Entries read before an error are still used.
    const FolderListing listing = ListFolder(fd.get());
    if (listing.error != 0) host_.NotChecked(Shown(folder), folder, SkipReason::FolderUnreadable, trigger, true);
    const auto now = Clock::now();
    for (const FolderEntry& entry : listing.entries) {
      if (entry.kind == FolderEntry::Kind::LinkToFolder) continue;
      const std::string entryBelow = JoinBelow(below, entry.name);
      const bool isFolder = entry.kind == FolderEntry::Kind::Folder;
      // An excluded folder is never pushed, so nothing below it is watched either.
      if (filter_.Excluded(Shown(entryBelow), isFolder)) continue;
      if (isFolder) {
        pending.emplace_back(Join(folder, entry.name), entryBelow);
      } else if (listFiles) {
        Consider(root, Join(folder, entry.name), trigger, now);
      }
    }
  }
  return true;
}

// The added "/" keeps the forgetting of "/w/a" from also dropping "/w/ab". Files from the tree
// that already wait in settling_ stay there and are still checked when due.
void Watcher::ForgetTree(const std::string& path) {
  const std::string inside = path + "/";
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (it->second.path == path || it->second.path.starts_with(inside)) {
      source_.RemoveWatch(it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
}

// Watches are renewed before the walk, so a file changed after the walk has passed it still gives
// an event.
bool Watcher::Rescan(std::string_view reason) {
  host_.Rescanning(reason);
  // Watches set again from scratch: those of folders gone meanwhile are
  // dropped, the kernel's notice of it may have been among the lost events.
  std::unordered_map<int, Folder> before;
  before.swap(folders_);
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    // Files are not listed here because the Scanner below visits them.
    if (!AddTree(i, roots_[i].path, "", false, WatchTrigger::Rescan)) return false;
  }
  for (const auto& [watch, folder] : before) {
    // Done after AddTree, when folders_ shows which descriptors are in use again; only those not
    // taken up are removed.
    if (!folders_.contains(watch)) source_.RemoveWatch(watch);
  }
  RescanHost rescanHost(host_, *stop_);
  for (const Root& root : roots_) {
    if (Stopping()) break;
    Scanner scanner(rescanHost, index_, settings_.scan);
    scanner.ScanFolder(root.path, candidates_, true);
  }
  return true;
}

// Queues a file whose shown path matches the candidate masks. It may run checks at once, and so
// call the host while AddTree is still going through a listing.
void Watcher::Consider(std::size_t root, const std::string& path, std::optional<WatchTrigger> trigger,
                       Clock::time_point now) {
  if (!candidates_.Matches(Shown(path))) return;
  settling_.Touch(root, path, trigger, now);
  // In a flood the longest-waiting file is checked now: memory stays bounded.
  if (settling_.size() > settings_.waitingFiles) CheckDue(now);
}

// Returns false only when the watch cannot go on, with fatal_ set.
bool Watcher::Handle(const WatchEvent& event, Clock::time_point now) {
  // Handled before the lookup, because an overflow concerns the whole queue and not one folder.
  if (event.kind == WatchEvent::Kind::Overflow) return Rescan("events were lost (the kernel's queue overflowed)");
  const auto found = folders_.find(event.watch);
  if (found == folders_.end()) return true;  // a watch removed already
  if (event.kind == WatchEvent::Kind::FolderGone) {
    // Copied, as the erase below destroys the entry while its path is still needed. An empty
    // belowRoot marks a root, whose loss ends the watch.
    const Folder gone = found->second;
    folders_.erase(found);
    // Watching on without a PATH would look like a quiet site.
    if (gone.belowRoot.empty()) {
      fatal_ = "the watched folder '" + gone.path + "' is gone (deleted, or its file system unmounted)";
      return false;
    }
    return true;
  }
  // Copied because ForgetTree and AddTree can change folders_.
  const Folder folder = found->second;
  const std::string path = Join(folder.path, event.name);
  const std::string below = JoinBelow(folder.belowRoot, event.name);
  if (event.isFolder) {
    // A watch follows the folder and not its path, so after a move it would report under the old
    // name. A rename inside the tree arrives as MovedOut and then MovedIn: the tree is forgotten
    // and then added under its new path.
    if (event.kind == WatchEvent::Kind::MovedOut) {
      ForgetTree(path);
      return true;
    }
    if (event.kind != WatchEvent::Kind::Created && event.kind != WatchEvent::Kind::MovedIn) return true;
    if (filter_.Excluded(Shown(below), true)) return true;
    // Files are listed too: one written into a new folder before AddWatch ran gives no event of
    // its own.
    return AddTree(folder.root, path, below, true,
                   event.kind == WatchEvent::Kind::Created ? WatchTrigger::Create : WatchTrigger::MovedTo);
  }
  if (filter_.Excluded(Shown(below), false)) return true;
  switch (event.kind) {
    case WatchEvent::Kind::ClosedAfterWrite: Consider(folder.root, path, WatchTrigger::CloseWrite, now); break;
    case WatchEvent::Kind::MovedIn: Consider(folder.root, path, WatchTrigger::MovedTo, now); break;
    case WatchEvent::Kind::Created: Consider(folder.root, path, WatchTrigger::Create, now); break;
    // A modification alone carries no trigger, since the writer may not have finished; the closing
    // event names one.
    case WatchEvent::Kind::Modified: Consider(folder.root, path, std::nullopt, now); break;
    default: break;
  }
  return true;
}

// Files taken from settling_ but not reached before a stop are left unchecked, with no report.
void Watcher::CheckDue(Clock::time_point now) {
  for (const SettlingFiles::Settled& file : settling_.TakeDue(now)) {
    if (Stopping()) return;
    Check(file);
  }
}

// Opens the file's folder first, compares where it really lies with the root, and only then checks
// the file by name inside that descriptor. This way a folder swapped during the wait is noticed.
void Watcher::Check(const SettlingFiles::Settled& file) {
  const std::u16string shown = Shown(file.path);
  const auto notChecked = [&](SkipReason why) { host_.NotChecked(shown, file.path, why, file.trigger, false); };
  const std::size_t slash = file.path.rfind('/');
  // A file directly under "/" has its slash at 0, where substr would give an empty path.
  // "/w/a/x.php" gives "/w/a".
  const std::string folderPath = slash == 0 ? "/" : file.path.substr(0, slash);
  const Root& root = roots_[file.root];
  auto folder = std::make_shared<const FileDescriptor>(
      open(folderPath.c_str(), folderPath == root.path ? kFolderFlags & ~O_NOFOLLOW : kFolderFlags));
  if (!folder->valid()) {
    notChecked(Vanished(errno) ? SkipReason::Vanished : SkipReason::Unreadable);
    return;
  }
  // Skipped for the root itself, which may be a link.
  if (folderPath != root.path && !IsInsideFolder(RealPathOfOpened(folder->get(), folderPath), *root.realPath)) {
    notChecked(SkipReason::LinkOutside);
    return;
  }
  // The root's real path goes along only when links are not followed; with followLinks the pointer
  // is null.
  const CandidateFolder where{folder, file.path.substr(slash + 1),
                              settings_.scan.followLinks ? nullptr : root.realPath};
  const CandidateCheck check = CheckCandidateFile(file.path, index_, settings_.scan.sizeLimit, settings_.scan.deep,
                                                  FirstPassPrefilter::Use, CandidateEntry::Unknown, &where);
  using Outcome = CandidateCheck::Outcome;
  switch (check.outcome) {
    case Outcome::Checked:
      host_.Checked(shown, file.trigger);
      // A truncated check is reported twice, as checked and then as not wholly checked, and a
      // match may still follow.
      if (check.deepTruncated) notChecked(SkipReason::DeepViewTruncated);
      break;
    case Outcome::TooLarge: notChecked(SkipReason::TooLarge); break;
    // The first fstatat looks at the entry itself and the second at what it points to. Only a link
    // that leads to a folder is passed over in silence; a pipe or a real folder is still reported.
    case Outcome::NotRegular:
      // A link to a folder is no candidate, as in the walk.
      if (struct stat own{}, target{};
          fstatat(folder->get(), where.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode) &&
          fstatat(folder->get(), where.name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) {
        break;
      }
      notChecked(SkipReason::NotRegular);
      break;
    case Outcome::Unreadable: notChecked(SkipReason::Unreadable); break;
    case Outcome::ReadFailed: notChecked(SkipReason::ReadFailed); break;
    case Outcome::Vanished: notChecked(SkipReason::Vanished); break;
    case Outcome::CheckFailed: notChecked(SkipReason::CheckFailed); break;
    case Outcome::LinkOutside: notChecked(SkipReason::LinkOutside); break;
  }
  // Comes after the switch, so the host hears Checked before Flagged. A match with a rule text
  // shows that text; otherwise signatureIndex picks the signature from the index.
  if (check.match) {
    const Hit hit{shown,
                  file.path,
                  check.match->rule.empty() ? index_.signatures()[check.match->signatureIndex] : check.match->rule,
                  check.match->pass,
                  check.match->location,
                  check.sha256};
    host_.Flagged(hit, file.trigger);
  }
}

// Returns an empty string after a stop, or else the reason the watch could not start or go on.
std::string Watcher::Run(const std::atomic<bool>& stop) {
  // Set before all else, because Rescan dereferences the pointer.
  stop_ = &stop;
  fatal_.clear();
  roots_.clear();
  for (const std::string& path : settings_.roots) {
    const FileDescriptor fd(open(path.c_str(), kFolderFlags & ~O_NOFOLLOW));
    // The real path is taken once, at the start, and every later inside-the-root test uses it. A
    // root that cannot be opened gets an empty one; AddTree then reports the failed open.
    roots_.push_back({path, std::make_shared<const std::string>(fd.valid() ? RealPathOfOpened(fd.get(), path) : "")});
  }
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    // AddTree returns true even when the root itself could not be watched, so the count of folders
    // is compared instead.
    const std::size_t before = folders_.size();
    if (!AddTree(i, roots_[i].path, "", false, WatchTrigger::Rescan)) return fatal_;
    // A watch of nothing must not look like a quiet one.
    if (folders_.size() == before && !Stopping()) return "cannot watch '" + roots_[i].path + "'";
  }
  if (settings_.scanFirst && !Stopping() && !Rescan("--scan-first")) return fatal_;
  host_.Watching(folders_.size());
  std::vector<WatchEvent> events;
  while (!Stopping()) {
    CheckDue(Clock::now());
    // Stays -1 when no file is waiting, as there is then no due time to wake for.
    int timeoutMs = -1;
    if (const auto due = settling_.NextDue()) {
      // Rounded up: 0.4 ms left becomes 1 ms. Rounding down would give 0 and make the loop spin
      // until the file is due. A time already past is raised to 0.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
      timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
    }
    events.clear();
    if (!source_.Wait(timeoutMs, stop, events)) return std::string("cannot read file events: ") + std::strerror(errno);
    // One time serves the whole batch, so its events count as having come together.
    const auto now = Clock::now();
    for (const WatchEvent& event : events) {
      if (Stopping()) break;
      if (!Handle(event, now)) return fatal_;
    }
  }
  return "";
}

}  // namespace vestrel
