/*
 * Opens, reads and replaces files through plain POSIX calls, reporting failures through errno or a
 * status. ReadWholeFile ties the reading half together: it opens the path, checks on the open
 * descriptor that it is a regular file, then lets ReadUpTo fill the buffer. WriteFileReplacing
 * does the same for writing, with WriteAll filling a temporary file that is then renamed. Since
 * cleanup calls can overwrite errno, it is saved before them where the caller still needs it.
 */
#include "scanner/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "scanner/long_path.h"

namespace vestrel {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test a self-move would close the descriptor and then lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileDescriptor OpenForReading(const std::string& nativePath) {
  return FileDescriptor(OpenLongPath(nativePath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

bool ReadUpTo(int fd, std::string& bytes, std::size_t limit) {
  // Reading into the room already reserved, else in steps, keeps a file
  // smaller than the limit (the usual case) from costing a buffer of the
  // limit's size.
  constexpr std::size_t kStep = 64 * 1024;
  std::size_t size = bytes.size();
  while (size < limit) {
    // For a 1000-byte file with 1001 bytes reserved, the first read returns 1000 and the second,
    // into the spare byte, returns 0, so the buffer need not grow.
    const std::size_t room = bytes.capacity() > size ? bytes.capacity() - size : kStep;
    const std::size_t want = std::min(room, limit - size);
    bytes.resize(size + want);
    const ssize_t got = ::read(fd, bytes.data() + size, want);
    // bytes is longer than the data here; size alone counts what was read, so the retry starts at
    // the right place.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      bytes.resize(size);
      errno = error;
      return false;
    }
    size += static_cast<std::size_t>(got);
    if (got == 0) break;
  }
  bytes.resize(size);
  return true;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    // A write of zero bytes sets no errno and would repeat forever, so it becomes an error.
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool WriteFileReplacing(const std::string& path, std::string_view bytes) {
  // The same folder keeps both names on one file system, which rename needs.
  const std::string temporary = path + ".tmp-vestrel";
  bool written = false;
  {
    const FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return false;
    written = WriteAll(fd.get(), bytes);
  }
  if (written && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  const int error = errno;
  ::unlink(temporary.c_str());
  errno = error;
  return false;
}

std::string WholeFile::Problem() const {
  switch (status) {
    case Status::Read:
      return {};
    case Status::NotRegular:
      return "not a regular file";
    case Status::TooLarge:
      return "too large";
    case Status::OpenFailed:
    case Status::ReadFailed:
      break;
  }
  return std::strerror(error);
}

WholeFile ReadWholeFile(const std::string& nativePath, std::size_t limit) {
  WholeFile file;
  const FileDescriptor fd = OpenForReading(nativePath);
  if (!fd.valid()) {
    // The status already starts as OpenFailed.
    file.error = errno;
    return file;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    file.status = WholeFile::Status::ReadFailed;
    file.error = errno;
    return file;
  }
  if (!S_ISREG(info.st_mode)) {
    file.status = WholeFile::Status::NotRegular;
    return file;
  }
  // The size as a first guess, so most files take one allocation; one byte
  // beyond the limit shows whether there is more.
  file.bytes.reserve(std::min(static_cast<std::size_t>(info.st_size), limit) + 1);
  if (!ReadUpTo(fd.get(), file.bytes, limit + 1)) {
    file.status = WholeFile::Status::ReadFailed;
    file.error = errno;
    file.bytes.clear();
    return file;
  }
  // With a limit of 100, a 100-byte file passes, while a 101st byte means TooLarge and is cut off.
  if (file.bytes.size() > limit) {
    file.bytes.resize(limit);
    file.status = WholeFile::Status::TooLarge;
    return file;
  }
  file.status = WholeFile::Status::Read;
  return file;
}

}  // namespace vestrel
