/*
 * Writes records with plain write calls and keeps the errno of the first failure, after which
 * later writes send nothing and Close reports failure too.
 */
#include "cli/record_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vestrel {

bool RecordOutput::Write(std::string_view text) {
  while (error_ == 0 && !text.empty()) {
    const ssize_t written = ::write(fd_, text.data(), text.size());
    if (written >= 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Someone made the shared descriptor non-blocking: wait for room.
      pollfd ready{fd_, POLLOUT, 0};
      ::poll(&ready, 1, -1);
    } else if (errno != EINTR) {
      error_ = errno;
    }
  }
  return error_ == 0;
}

bool RecordOutput::Close() {
  // An earlier write error is kept over one from the close; fd_ becomes -1, so a second call
  // closes nothing.
  if (fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR && error_ == 0) error_ = errno;
  fd_ = -1;
  return error_ == 0;
}

std::string RecordOutput::Problem() const { return "cannot write to " + name_ + ": " + std::strerror(error_); }

}  // namespace vestrel
