#include "cli/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vestrel {
namespace {

bool outputClosedAtStart = false;

bool Closed(int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

}  // namespace

void GuardStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (!Closed(fd)) continue;
    if (fd == STDOUT_FILENO) outputClosedAtStart = true;
    // The lowest free number is this one, as the lower ones are open.
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

bool StandardOutputClosed() { return outputClosedAtStart || Closed(STDOUT_FILENO); }

}  // namespace vestrel
