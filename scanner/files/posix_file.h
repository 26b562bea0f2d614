// The engine's one layer over POSIX files: a descriptor that closes itself,
// one reader of whole files that keeps the errno of a failure for the
// message, and the one writer of files. Files are opened without blocking
// and without becoming a controlling terminal, so a pipe or device put where
// a file was expected never hangs the caller; only regular files are read,
// and only regular files are replaced.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vestrel {

// A name no one can guess, so no one can place a link or file there first:
// prefix + random lower-case letters and digits + ".tmp". For files made
// with O_EXCL, which turns the rare clash into a retry.
std::string UnguessableName(std::string_view prefix);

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

// How a file is to be written by WriteFileSafely.
struct WriteOptions {
  // False: an existing file of that name is never replaced (the write fails
  // with Status::Exists, even when the name appears while writing).
  bool replace = true;
  // The new file's permissions, less the process's umask; exactly these when
  // exactMode is set.
  unsigned mode = 0666;
  bool exactMode = false;
};

// What became of a WriteFileSafely.
struct FileWrite {
  enum class Status {
    Written,
    Exists,        // replace was off and the name is taken
    NotRegular,    // the name is a folder, pipe, device or socket: refused
    SymbolicLink,  // the name is a symbolic link: refused, not followed
    Failed,        // error holds errno
  };
  Status status = Status::Failed;
  int error = 0;

  bool ok() const { return status == Status::Written; }
  // Why nothing was written ("a symbolic link, not followed", "No space
  // left on device", ...); empty when it was.
  std::string Problem() const;
};

// The one way Vestrel writes a file. The bytes go into a temporary file
// of a random name in the target's folder, made with O_EXCL|O_NOFOLLOW (so a
// name placed there beforehand, a symbolic link included, is never opened),
// are flushed to disk and then renamed onto the target (linked to it,
// without replace). A reader sees the old file or the whole new one, never
// half of it; a failed write leaves no temporary behind. An existing target
// that is not a regular file is refused, a symbolic link included: the file
// it points at is never written. Only the folders on the way are followed.
FileWrite WriteFileSafely(const std::string& path, std::string_view bytes, const WriteOptions& options = {});

// The same for the entry name of the open folder folderFd (a name without
// "/"), for callers that hold their folder by descriptor.
FileWrite WriteFileSafelyAt(int folderFd, const std::string& name, std::string_view bytes,
                            const WriteOptions& options = {});

// Whether a file or folder may be trusted with what it holds: its owner is
// the effective user or root (anyone else could have put anything there).
bool OwnedByUsOrRoot(uid_t owner);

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
