/*
 * Turns an open descriptor into a real path and tests by text whether one such path lies below
 * another. The kernel's own answer comes first; a path resolved by name counts only if it leads to
 * the same file.
 */
#include "scanner/files/real_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace vestrel {
namespace {

// What the kernel says the open fd's path is ("" when it cannot say).
std::string ProcPathOf(int fd, const struct stat& opened) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  const ssize_t length = readlink(link.c_str(), target.data(), target.size());
  // readlink cuts a long target without an error, so a full buffer counts as failure; pipes and
  // sockets give names without a leading "/".
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size() || target[0] != '/') return {};
  target.resize(static_cast<std::size_t>(length));
  // A file removed since it was opened is named with this suffix.
  constexpr std::string_view kDeleted = " (deleted)";
  if (opened.st_nlink == 0 && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

}  // namespace

std::string RealPathOfOpened(int fd, const std::string& path) {
  struct stat opened {};
  if (fstat(fd, &opened) != 0) return {};
  if (std::string fromProc = ProcPathOf(fd, opened); !fromProc.empty()) return fromProc;
  const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  struct stat there {};
  if (resolved == nullptr || stat(resolved.get(), &there) != 0) return {};
  if (there.st_dev != opened.st_dev || there.st_ino != opened.st_ino) return {};
  return resolved.get();
}

bool IsInsideFolder(std::string_view realPath, std::string_view folderRealPath) {
  if (folderRealPath.empty() || realPath.empty()) return false;
  // "/" already ends in the separator that the general test expects after the folder.
  if (folderRealPath == "/") return realPath.size() > 1 && realPath[0] == '/';
  // The separator check keeps "/srv/site2/x" out of "/srv/site"; the folder itself is not inside
  // either.
  return realPath.size() > folderRealPath.size() && realPath.starts_with(folderRealPath) &&
         realPath[folderRealPath.size()] == '/';
}

}  // namespace vestrel
