#include "scanner/files/long_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

namespace vestrel {
namespace {

// The longest path the kernel takes in one call (PATH_MAX counts the NUL).
constexpr std::size_t kMaxPathLength = PATH_MAX - 1;

// A path split into a folder descriptor and a remainder short enough for one
// *at() call. Owns the descriptor (unless it is AT_FDCWD).
class ReachablePath {
 public:
  explicit ReachablePath(const std::string& path) {
    std::string_view remaining = path;
    while (remaining.size() > kMaxPathLength) {
      // The longest prefix that ends in "/" and fits.
      const std::size_t cut = remaining.rfind('/', kMaxPathLength - 1);
      if (cut == std::string_view::npos || cut == 0) {
        Fail(ENAMETOOLONG);
        return;
      }
      const std::string prefix(remaining.substr(0, cut + 1));
      const int next = openat(fd_, prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) {
        Fail(errno);
        return;
      }
      CloseOwned();
      fd_ = next;
      remaining.remove_prefix(cut + 1);
    }
    rest_ = remaining;
  }
  ~ReachablePath() {
    const int saved = errno;
    CloseOwned();
    errno = saved;
  }
  ReachablePath(const ReachablePath&) = delete;
  ReachablePath& operator=(const ReachablePath&) = delete;

  bool ok() const { return ok_; }
  int folder() const { return fd_; }
  const char* rest() const { return rest_.c_str(); }

 private:
  void CloseOwned() {
    if (fd_ != AT_FDCWD) close(fd_);
    fd_ = AT_FDCWD;
  }
  void Fail(int error) {
    CloseOwned();
    ok_ = false;
    errno = error;
  }

  int fd_ = AT_FDCWD;
  std::string rest_;
  bool ok_ = true;
};

}  // namespace

int OpenLongPath(const std::string& path, int flags) {
  const ReachablePath reachable(path);
  if (!reachable.ok()) return -1;
  return openat(reachable.folder(), reachable.rest(), flags);
}

int StatLongPath(const std::string& path, struct stat* info, bool followLinks) {
  const ReachablePath reachable(path);
  if (!reachable.ok()) return -1;
  return fstatat(reachable.folder(), reachable.rest(), info, followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
}

}  // namespace vestrel
