#include "scanner/walk/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace vestrel {
namespace {

FolderEntry::Kind KindOf(int folderFd, const char* name, unsigned char type) {
  using Kind = FolderEntry::Kind;
  if (type == DT_UNKNOWN) {
    // Some file systems do not say in the listing.
    struct stat st {};
    if (fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Other;
    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
  }
  switch (type) {
    case DT_DIR: return Kind::Folder;
    case DT_REG: return Kind::Regular;
    case DT_LNK: {
      struct stat st {};
      return fstatat(folderFd, name, &st, 0) == 0 && S_ISDIR(st.st_mode) ? Kind::LinkToFolder : Kind::Other;
    }
    default: return Kind::Other;
  }
}

}  // namespace

FolderListing ListFolder(int folderFd) {
  FolderListing listing;
  const auto add = [&](const char* name, unsigned char type) {
    const std::string_view view = name;
    if (view == "." || view == "..") return;
    listing.entries.push_back({std::string(view), KindOf(folderFd, name, type)});
  };
#if defined(__linux__)
  // The folder's own descriptor is read from its first entry: reading moves
  // only the offset, which looking up names in the folder never uses. Three
  // calls for most folders (the listing of an unchanged site is most of a
  // re-scan's work), where a directory stream would take eight.
  if (lseek(folderFd, 0, SEEK_SET) != 0) {
    listing.error = errno;
    return listing;
  }
  thread_local std::vector<char> buffer(std::size_t{1} << 15);
  for (;;) {
    const ssize_t got = getdents64(folderFd, buffer.data(), buffer.size());
    if (got < 0) {
      listing.error = errno;
      break;
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
      add(entry->d_name, entry->d_type);
      at += entry->d_reclen;
    }
  }
#else
  // A second descriptor of the same open folder is read: reading moves only
  // the offset, which looking up names in the folder never uses.
  const int readFd = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (readFd < 0) {
    listing.error = errno;
    return listing;
  }
  DIR* dir = fdopendir(readFd);
  if (dir == nullptr) {
    listing.error = errno;
    close(readFd);
    return listing;
  }
  rewinddir(dir);  // from the first entry, whatever read the folder before
  for (;;) {
    errno = 0;
    const dirent* raw = readdir(dir);
    if (raw == nullptr) {
      listing.error = errno;
      break;
    }
    add(raw->d_name, raw->d_type);
  }
  closedir(dir);
#endif
  return listing;
}

}  // namespace vestrel
