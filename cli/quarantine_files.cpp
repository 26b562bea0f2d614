/*
 * Provides the path walk, digest and copy that moving a file in or out of quarantine rests on.
 * PathNames splits a path into names, and OpenFolderWithoutLinks opens them in turn from "/".
 * Digest and copy read by explicit offset, so both can run on one descriptor, in either order,
 * without rewinding it.
 */
#include "cli/quarantine_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "cli/file_digest.h"

namespace vestrel {
namespace {

constexpr std::size_t kChunk = 1 << 16;

// pread from offset until the chunk is full or the file ends; EINTR retried.
ssize_t ReadAt(int fd, char* buffer, std::size_t size, off_t offset) {
  // One pread may return fewer bytes than asked. The callers add what they got to their offset and
  // take only 0 as the end of the file.
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, size, offset);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

}  // namespace

std::vector<std::string> PathNames(const std::string& absolutePath) {
  if (absolutePath.empty() || absolutePath[0] != '/') return {};
  std::vector<std::string> names;
  std::size_t start = 1;
  // Empty names are skipped, so "/var//www/" gives {"var", "www"}. The path "/" gives no names,
  // the same result as a refused path, and callers cannot tell the two apart.
  while (start <= absolutePath.size()) {
    const std::size_t slash = std::min(absolutePath.find('/', start), absolutePath.size());
    const std::string name = absolutePath.substr(start, slash - start);
    if (name == "." || name == "..") return {};
    if (!name.empty()) names.push_back(name);
    start = slash + 1;
  }
  return names;
}

// Each name is looked up in the folder opened just before it, so renaming an earlier folder
// meanwhile cannot redirect the walk. No names at all gives "/" itself.
FileDescriptor OpenFolderWithoutLinks(const std::vector<std::string>& names, std::string& problem) {
  FileDescriptor folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    problem = std::strerror(errno);
    return folder;
  }
  for (const std::string& name : names) {
    FileDescriptor next(
        ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!next.valid()) {
      // The fstatat below may overwrite errno, so the reason of the failed open is kept first.
      const int error = errno;
      struct stat st {};
      // O_NOFOLLOW gives ELOOP for a link, O_DIRECTORY ENOTDIR for a link too
      // on some kernels: the entry itself tells.
      if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        problem = "the folder '" + name + "' on the way is a symbolic link, not followed";
      } else {
        problem = "the folder '" + name + "' on the way: " + std::strerror(error);
      }
      return FileDescriptor();
    }
    folder = std::move(next);
  }
  return folder;
}

std::string Sha256OfDescriptor(int fd) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    errno = ENOMEM;
    return {};
  }
  std::string buffer(kChunk, '\0');
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ReadAt(fd, buffer.data(), buffer.size(), offset);
    // errno is still the one pread set, which callers may put in their message.
    if (got < 0) return {};
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    offset += got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    errno = EIO;
    return {};
  }
  return HexDigits(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Writing starts at the current position of the target, so a new file gets an exact copy. After a
// failure the target may hold a part of the content, and the caller has to remove it.
bool CopyDescriptor(int from, int to) {
  std::string buffer(kChunk, '\0');
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ReadAt(from, buffer.data(), buffer.size(), offset);
    if (got < 0) return false;
    if (got == 0) return true;
    if (!WriteAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return false;
    offset += got;
  }
}

// Inode numbers are unique only within one device, so both must match.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace vestrel
