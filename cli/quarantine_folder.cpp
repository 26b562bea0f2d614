/*
 * Decides whether a folder may serve as the quarantine and whether a name in it is an entry.
 * OpenQuarantineFolder looks at the path, makes the folder if asked, opens it and then judges
 * owner and mode through the descriptor. The real path it stores is what OverlappingRoot later
 * compares with the scan roots.
 */
#include "cli/quarantine_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cli/scan_roots.h"

namespace vestrel {
namespace {

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Whether inner is outer or lies below it (both real paths).
bool AtOrBelow(const std::string& inner, const std::string& outer) {
  // The character after the prefix must be "/", or "/var/www2" would count as lying below
  // "/var/www". The root folder needs its own case because its name already ends in the slash.
  if (inner == outer || outer == "/") return true;
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

}  // namespace

std::optional<QuarantineFolder> OpenQuarantineFolder(const std::string& path, bool create, std::string& problem) {
  // Without a trailing "/": with one, the last name would be followed were
  // it a link.
  QuarantineFolder folder;
  folder.path = CleanPath(path);
  struct stat st {};
  if (::lstat(folder.path.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) {
      problem = std::strerror(errno);
      return std::nullopt;
    }
    // EEXIST means something appeared there since the lstat. It is not marked as made by us, so
    // nobody takes it back as ours, and it passes through the same checks as any existing folder.
    if (::mkdir(folder.path.c_str(), 0700) == 0) {
      folder.made = true;
    } else if (errno != EEXIST) {
      problem = std::string("cannot make it: ") + std::strerror(errno);
      return std::nullopt;
    }
  } else if (S_ISLNK(st.st_mode)) {
    problem = "a symbolic link, not followed";
    return std::nullopt;
  }
  folder.fd = FileDescriptor(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.fd.valid()) {
    problem = errno == ELOOP     ? "a symbolic link, not followed"
              : errno == ENOTDIR ? "not a folder"
                                 : std::strerror(errno);
    return std::nullopt;
  }
  // Checked on what was opened, so a folder swapped after the look above
  // is judged as it is.
  if (::fstat(folder.fd.get(), &st) != 0) {
    problem = std::strerror(errno);
    return std::nullopt;
  }
  if (!OwnedByUsOrRoot(st.st_uid)) {
    problem = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
    return std::nullopt;
  }
  // Any single bit for group or others is enough: 0750 & 077 is 050 and is refused, 0700 gives 0.
  if ((st.st_mode & 077) != 0) {
    problem = "group or others may use it (mode " + OctalMode(st.st_mode) + "; chmod 700 it)";
    return std::nullopt;
  }
  // A failing realpath does not refuse the folder; it leaves realPath empty, which OverlappingRoot
  // treats as an overlap.
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.path.c_str(), nullptr), &std::free);
  if (real) folder.realPath = real.get();
  return folder;
}

const ScanRoot* OverlappingRoot(const QuarantineFolder& folder, const std::vector<ScanRoot>& roots) {
  for (const ScanRoot& root : roots) {
    // A root inside the folder counts whatever its kind, but only a root that is itself a folder
    // can hold the quarantine. With the quarantine at "/srv/q", the root folder "/srv" overlaps
    // and "/srv/qa" does not. The result points into roots and is valid only as long as that
    // vector is unchanged.
    if (folder.realPath.empty() || root.realPath.empty() || AtOrBelow(root.realPath, folder.realPath) ||
        (root.isFolder && AtOrBelow(folder.realPath, root.realPath))) {
      return &root;
    }
  }
  return nullptr;
}

bool IsQuarantineId(const std::string& name) {
  if (name.size() < 64) return false;
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (name.size() == 64) return true;
  // After the dash come one to five digits, so the whole name has 66 to 70 characters. No "/" or
  // "." can pass, which is why an accepted id can be handed to openat or unlinkat without leaving
  // the folder.
  if (name[64] != '-' || name.size() == 65 || name.size() > 70) return false;
  for (std::size_t i = 65; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

}  // namespace vestrel
