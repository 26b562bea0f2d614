/*
 * Reads and writes files through POSIX descriptors, handing failures back as a status with the
 * errno of the failing call. A read opens the path, checks the type on the open descriptor and
 * then takes in at most one byte more than the limit. A write opens the target's folder once and
 * names the target and its temporary file relative to that descriptor, so both stay in one folder
 * even if the path to it changes meanwhile. The early look at the target gives a clear reason for
 * refusing; the rename or link at the end settles who gets the name.
 */
#include "scanner/files/posix_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "scanner/files/long_path.h"

namespace vestrel {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test a self-move would close the descriptor and end up holding none.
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
    // With exactly 1001 bytes reserved for a 1000-byte file, the first read asks for 1001 and gets
    // 1000, the second asks for 1 and gets 0, which ends the loop without growing the buffer.
    const std::size_t room = bytes.capacity() > size ? bytes.capacity() - size : kStep;
    const std::size_t want = std::min(room, limit - size);
    // read() fills bytes in place, so the string must already have this size; both ways out cut
    // the unfilled tail off again.
    bytes.resize(size + want);
    const ssize_t got = ::read(fd, bytes.data() + size, want);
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
    // No progress without an error would otherwise repeat this loop forever.
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string UnguessableName(std::string_view prefix) {
  // Lower-case letters and digits, so names stay apart on file systems
  // that ignore case too.
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[16] = {};
  std::size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // An error or an empty answer leads to the fallback below, which overwrites all 16 bytes,
    // including those already received.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof random) {
    // No random source: the time, the process and a counter still make
    // clashes rare, and O_EXCL makes a clash a retry, never a shared file.
    static std::atomic<unsigned> counter{0};
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t mixed = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
                          static_cast<std::uint64_t>(now.tv_sec) ^ static_cast<std::uint64_t>(::getpid()) << 32 ^
                          ++counter;
    for (unsigned char& byte : random) {
      // One step of a 64-bit linear congruential generator per byte; the top byte is taken because
      // the low bits of such a generator repeat after short periods.
      mixed = mixed * 6364136223846793005ull + 1442695040888963407ull;
      byte = static_cast<unsigned char>(mixed >> 56);
    }
  }
  std::string name(prefix);
  // sizeof counts the closing NUL, so the divisor is 36: a byte of 200 gives index 20, the letter
  // "u".
  for (const unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
  return name + ".tmp";
}

namespace {

FileWrite Outcome(FileWrite::Status status, int error = 0) {
  FileWrite result;
  result.status = status;
  result.error = error;
  return result;
}

// What lies at the name now: nothing, a regular file, or something refused.
std::optional<FileWrite> RefusedTarget(int folderFd, const std::string& name, const WriteOptions& options) {
  struct stat st {};
  // Not following links makes a symbolic link show up as itself, even when it points at a regular
  // file.
  if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return Outcome(FileWrite::Status::Failed, errno);
  }
  if (S_ISLNK(st.st_mode)) return Outcome(FileWrite::Status::SymbolicLink);
  if (!S_ISREG(st.st_mode)) return Outcome(FileWrite::Status::NotRegular);
  if (!options.replace) return Outcome(FileWrite::Status::Exists, EEXIST);
  return std::nullopt;
}

}  // namespace

std::string FileWrite::Problem() const {
  switch (status) {
    case Status::Written: return {};
    case Status::Exists: return "already exists";
    case Status::NotRegular: return "not a regular file";
    case Status::SymbolicLink: return "a symbolic link, not followed";
    case Status::Failed: break;
  }
  return std::strerror(error);
}

FileWrite WriteFileSafelyAt(int folderFd, const std::string& name, std::string_view bytes,
                            const WriteOptions& options) {
  // The name must be a single entry of folderFd; a path ending in "/" reaches this point with an
  // empty name and fails here too.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Outcome(FileWrite::Status::Failed, EINVAL);
  }
  if (auto refused = RefusedTarget(folderFd, name, options)) return *refused;

  std::string temporary;
  FileDescriptor file;
  // Only a clash of names is tried again, at most 100 times; any other error ends the write at
  // once.
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    temporary = UnguessableName(".vestrel-");
    file = FileDescriptor(::openat(folderFd, temporary.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                   static_cast<mode_t>(options.mode & 07777)));
    if (!file.valid() && errno != EEXIST) return Outcome(FileWrite::Status::Failed, errno);
  }
  if (!file.valid()) return Outcome(FileWrite::Status::Failed, EEXIST);
  // The result passed in is built before the body runs, so it has already stored errno when
  // unlinkat may change it.
  const auto discard = [&](FileWrite result) {
    ::unlinkat(folderFd, temporary.c_str(), 0);
    return result;
  };
  // The first step that fails stops the chain, so errno is its own. fchmod sets the mode
  // regardless of the umask, and fsync has to come before the rename, or a crash could leave the
  // new name on incomplete data.
  if ((options.exactMode && ::fchmod(file.get(), static_cast<mode_t>(options.mode & 07777)) != 0) ||
      !WriteAll(file.get(), bytes) || ::fsync(file.get()) != 0) {
    return discard(Outcome(FileWrite::Status::Failed, errno));
  }
  file = FileDescriptor();

  if (options.replace) {
    // A link or folder that took the name meanwhile is replaced as an entry
    // (a folder refuses), never written through.
    if (::renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) {
      // Saved first, since looking at the target again makes a system call of its own. That second
      // look lets a folder that took the name be reported as such rather than as a bare errno.
      const int error = errno;
      if (auto refused = RefusedTarget(folderFd, name, options)) return discard(*refused);
      return discard(Outcome(FileWrite::Status::Failed, error));
    }
  } else if (::linkat(folderFd, temporary.c_str(), folderFd, name.c_str(), 0) == 0) {
    ::unlinkat(folderFd, temporary.c_str(), 0);
  } else if (errno == EEXIST) {
    return discard(Outcome(FileWrite::Status::Exists, EEXIST));
  } else if (::renameat2(folderFd, temporary.c_str(), folderFd, name.c_str(), RENAME_NOREPLACE) != 0) {
    // Some file systems have no hard links; rename without replacing instead.
    const int error = errno;
    return discard(Outcome(error == EEXIST ? FileWrite::Status::Exists : FileWrite::Status::Failed, error));
  }
  ::fsync(folderFd);  // the new name on disk too; a failure here loses nothing already written
  return Outcome(FileWrite::Status::Written);
}

FileWrite WriteFileSafely(const std::string& path, std::string_view bytes, const WriteOptions& options) {
  const std::size_t slash = path.rfind('/');
  // "a/b.txt" splits into "a" and "b.txt", "/x" into "/" and "x", and a plain "x" into "." and
  // "x".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const FileDescriptor folderFd(OpenLongPath(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folderFd.valid()) return Outcome(FileWrite::Status::Failed, errno);
  return WriteFileSafelyAt(folderFd.get(), name, bytes, options);
}

bool OwnedByUsOrRoot(uid_t owner) { return owner == ::geteuid() || owner == 0; }

std::string WholeFile::Problem() const {
  switch (status) {
    case Status::Read: return {};
    case Status::NotRegular: return "not a regular file";
    case Status::TooLarge: return "too large";
    case Status::OpenFailed:
    case Status::ReadFailed: break;
  }
  return std::strerror(error);
}

WholeFile ReadWholeFile(const std::string& nativePath, std::size_t limit) {
  WholeFile file;
  const FileDescriptor fd = OpenForReading(nativePath);
  if (!fd.valid()) {
    // The status already starts as OpenFailed, so only the error has to be filled in.
    file.error = errno;
    return file;
  }
  struct stat info {};
  // Asking the descriptor rather than the path means the type checked belongs to the very file
  // that is read.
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
  // With a limit of 100, a 100-byte file yields 100 bytes and counts as whole, while a longer one
  // yields 101 and is cut back to 100 as TooLarge. The limit must stay below SIZE_MAX, or adding
  // one would wrap to 0.
  if (!ReadUpTo(fd.get(), file.bytes, limit + 1)) {
    file.status = WholeFile::Status::ReadFailed;
    file.error = errno;
    file.bytes.clear();
    return file;
  }
  if (file.bytes.size() > limit) {
    file.bytes.resize(limit);
    file.status = WholeFile::Status::TooLarge;
    return file;
  }
  file.status = WholeFile::Status::Read;
  return file;
}

}  // namespace vestrel
