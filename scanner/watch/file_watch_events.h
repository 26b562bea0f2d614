// Where the watch's events come from: a small interface, so the watch can
// be driven by inotify or, in tests, by events made up (a queue overflow
// cannot be caused by an unprivileged process).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace vestrel {

// What made the watch check a file; the records name it.
enum class WatchTrigger { CloseWrite, MovedTo, Create, Rescan };

// "close_write", "moved_to", "create", "rescan".
const char* WatchTriggerName(WatchTrigger trigger);

struct WatchEvent {
  enum class Kind {
    ClosedAfterWrite,  // a file open for writing was closed
    Modified,          // a file was written to (it is not closed yet)
    MovedIn,           // a file or folder was moved into the folder
    Created,           // a file, folder or link was made in the folder
    MovedOut,          // a file or folder was moved out of the folder
    FolderGone,        // the watched folder itself was deleted or moved: its watch ends
    Overflow,          // events were lost: anything may have changed
  };
  Kind kind = Kind::Created;
  int watch = -1;    // the watched folder (-1 with Overflow)
  std::string name;  // the entry in that folder; empty for the folder itself
  bool isFolder = false;
};

class WatchEventSource {
 public:
  virtual ~WatchEventSource() = default;

  // Watches one folder (a link in its place is not followed). The watch's
  // number (a folder watched already keeps its number), or -errno: ENOSPC
  // when the user's limit of watches is reached.
  virtual int AddWatch(const std::string& folder) = 0;
  virtual void RemoveWatch(int watch) = 0;

  // Waits until events are there, timeoutMs milliseconds have passed (-1:
  // without limit) or stop is set by a signal handler, and appends the
  // events read. A stop set before the wait or during it ends it at once (no
  // signal is lost between the look at stop and the wait). Idle, it uses no
  // CPU. False, with errno, when reading the events failed.
  virtual bool Wait(int timeoutMs, const std::atomic<bool>& stop, std::vector<WatchEvent>& events) = 0;
};

// An inotify instance, or null with the reason in error.
std::unique_ptr<WatchEventSource> MakeInotifySource(std::string& error);

// The kernel's limit of inotify watches for a user, or -1 when unknown.
long InotifyWatchLimit();

}  // namespace vestrel
