#include "scanner/watch/file_watch_events.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "scanner/files/posix_file.h"

namespace vestrel {

const char* WatchTriggerName(WatchTrigger trigger) {
  switch (trigger) {
    case WatchTrigger::CloseWrite: return "close_write";
    case WatchTrigger::MovedTo: return "moved_to";
    case WatchTrigger::Create: return "create";
    case WatchTrigger::Rescan: return "rescan";
  }
  return "rescan";
}

long InotifyWatchLimit() {
  std::ifstream limit("/proc/sys/fs/inotify/max_user_watches");
  long value = -1;
  if (!(limit >> value)) return -1;
  return value;
}

namespace {

// IN_MODIFY only lengthens a burst of writes (see file_watch_settling.h);
// IN_EXCL_UNLINK keeps a deleted file that is still open from reporting. A
// folder moved is followed by its parent's IN_MOVED_FROM and IN_MOVED_TO,
// not by IN_MOVE_SELF.
constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                        IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

class InotifySource final : public WatchEventSource {
 public:
  explicit InotifySource(int fd) : fd_(fd) {}

  int AddWatch(const std::string& folder) override {
    const int watch = inotify_add_watch(fd_.get(), folder.c_str(), kFolderEvents);
    return watch >= 0 ? watch : -errno;
  }

  void RemoveWatch(int watch) override { inotify_rm_watch(fd_.get(), watch); }

  bool Wait(int timeoutMs, const std::atomic<bool>& stop, std::vector<WatchEvent>& events) override {
    // The stop signals are held back from the look at stop until ppoll
    // lets them in, so one that comes in between still ends the wait.
    sigset_t stopSignals, before;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, &before);
    if (stop.load()) {
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      return true;
    }
    pollfd ready{fd_.get(), POLLIN, 0};
    timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    sigset_t during = before;
    sigdelset(&during, SIGINT);
    sigdelset(&during, SIGTERM);
    const int polled = ppoll(&ready, 1, timeoutMs < 0 ? nullptr : &timeout, &during);
    const int pollError = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (polled < 0) {
      if (pollError == EINTR) return true;
      errno = pollError;
      return false;
    }
    if (polled == 0) return true;
    return ReadEvents(events);
  }

 private:
  // One read a wait: what is left is read after the next ppoll.
  bool ReadEvents(std::vector<WatchEvent>& events) {
    alignas(inotify_event) char buffer[64 * 1024];
    const ssize_t got = read(fd_.get(), buffer, sizeof buffer);
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    for (ssize_t at = 0; at < got;) {
      const auto* raw = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
      Translate(*raw, events);
    }
    return true;
  }

  static void Translate(const inotify_event& raw, std::vector<WatchEvent>& events) {
    WatchEvent event;
    event.watch = raw.wd;
    event.name = raw.len > 0 ? std::string(raw.name, strnlen(raw.name, raw.len)) : std::string();
    event.isFolder = (raw.mask & IN_ISDIR) != 0;
    const auto add = [&](WatchEvent::Kind kind) {
      event.kind = kind;
      events.push_back(event);
    };
    if (raw.mask & IN_Q_OVERFLOW) {
      event.watch = -1;
      add(WatchEvent::Kind::Overflow);
      return;
    }
    if (raw.mask & IN_CREATE) add(WatchEvent::Kind::Created);
    if (raw.mask & IN_MODIFY) add(WatchEvent::Kind::Modified);
    if (raw.mask & IN_CLOSE_WRITE) add(WatchEvent::Kind::ClosedAfterWrite);
    if (raw.mask & IN_MOVED_FROM) add(WatchEvent::Kind::MovedOut);
    if (raw.mask & IN_MOVED_TO) add(WatchEvent::Kind::MovedIn);
    // IN_IGNORED follows a deletion, an unmount and a removed watch: the
    // watch is gone.
    if (raw.mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
      event.name.clear();
      add(WatchEvent::Kind::FolderGone);
    }
  }

  FileDescriptor fd_;
};

}  // namespace

std::unique_ptr<WatchEventSource> MakeInotifySource(std::string& error) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot start inotify: ") + std::strerror(errno) +
            (errno == EMFILE ? " (the limit fs.inotify.max_user_instances is reached)" : "");
    return nullptr;
  }
  return std::make_unique<InotifySource>(fd);
}

}  // namespace vestrel
