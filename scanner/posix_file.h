// The engine's one layer over POSIX files: a descriptor that closes itself,
// and one reader of whole files that keeps the errno of a failure for the
// message. Files are opened without blocking and without becoming a
// controlling terminal, so a pipe or device put where a file was expected
// never hangs the caller; only regular files are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vestrel {

// Owns one open descriptor (or none, as -1) and closes it when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Opens a file for reading (paths of any length; O_NONBLOCK, O_NOCTTY,
// O_CLOEXEC). Invalid, with errno set, on failure.
FileDescriptor OpenForReading(const std::string& nativePath);

// Reads on from fd, appending to bytes until it holds limit bytes or the
// file ends; EINTR is retried. False, with errno set, on a read error.
bool ReadUpTo(int fd, std::string& bytes, std::size_t limit);

// Writes all of bytes to fd; EINTR is retried. False, with errno set, on a
// write error.
bool WriteAll(int fd, std::string_view bytes);

// Writes bytes as the file path: first into path + ".tmp-vestrel", then
// renamed over path, so a failed write never leaves half a file behind.
// False, with errno set, when it could not be written.
bool WriteFileReplacing(const std::string& path, std::string_view bytes);

// One whole file, as far as it was read.
struct WholeFile {
  enum class Status {
    Read,        // bytes holds the whole file
    OpenFailed,  // error holds errno
    NotRegular,  // a folder, pipe, device or socket: nothing read
    ReadFailed,  // error holds errno
    TooLarge,    // more than the limit: bytes holds its first limit bytes
  };
  Status status = Status::OpenFailed;
  int error = 0;
  std::string bytes;

  bool ok() const { return status == Status::Read; }
  // Why the file was not read ("No such file or directory", "not a regular
  // file", ...); empty when it was.
  std::string Problem() const;
};

// Reads a regular file whole, up to limit bytes (a file that grows while it
// is read is read on, up to the limit).
WholeFile ReadWholeFile(const std::string& nativePath, std::size_t limit = SIZE_MAX - 1);

}  // namespace vestrel
