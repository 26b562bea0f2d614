#include "cli/native_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "scanner/scanner.h"

namespace vestrel {
namespace {

struct CloseFolder {
  void operator()(DIR* dir) const { closedir(dir); }
};

bool IsFolder(DIR* dir, const dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
  struct stat st {};
  return fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool CanRead(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool HasReplacement(std::u16string_view text) { return text.find(u'\uFFFD') != std::u16string_view::npos; }

// Listings kept: the folders of one path, and a little more.
constexpr std::size_t kListingsKept = 8;
// Names that decode alike at every level multiply: past this many the exact
// bytes are not worth the search.
constexpr std::size_t kMostAlike = 1024;

}  // namespace

const NativeNames::Listing& NativeNames::ListingOf(const std::string& folder) {
  for (const Listing& listing : listings_) {
    if (listing.folder == folder) return listing;
  }
  Listing listing{folder, {}};
  if (const std::unique_ptr<DIR, CloseFolder> dir(opendir(folder.c_str())); dir) {
    while (const dirent* entry = readdir(dir.get())) {
      std::u16string shown = DisplayPath(entry->d_name);
      if (HasReplacement(shown)) {
        listing.entries.push_back({std::move(shown), entry->d_name, IsFolder(dir.get(), entry)});
      }
    }
  }
  if (listings_.size() == kListingsKept) listings_.pop_front();
  listings_.push_back(std::move(listing));
  return listings_.back();
}

std::vector<std::string> NativeNames::NamesShownAs(const std::string& folder, std::u16string_view shown,
                                                   NativeKind want, bool last) {
  std::vector<std::string> names;
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  for (const Entry& entry : ListingOf(folder).entries) {
    if (entry.shown != shown) continue;
    const bool wanted = !last || want != NativeKind::File ? entry.folder : !entry.folder;
    if (!wanted) continue;
    // Asked now, not kept: whether it can be read is what may change.
    if (last && want == NativeKind::UnreadableFolder && CanRead(prefix + entry.name)) continue;
    names.push_back(entry.name);
  }
  return names;
}

std::optional<std::string> NativeNames::Find(const std::string& nativeRoot, const std::u16string_view displayPath,
                                             std::size_t nth, NativeKind kind) {
  if (nativeRoot.empty() || displayPath.empty()) return std::nullopt;
  // Component by component (no recursion: a hostile tree can be deeper than
  // any stack), each path's matches in folder order, which keeps the paths
  // in the order a depth-first walk meets them.
  std::vector<std::string> paths{nativeRoot};
  for (std::u16string_view rest = displayPath; !rest.empty() && !paths.empty();) {
    const std::size_t slash = rest.find(u'/');
    const bool last = slash == std::u16string_view::npos;
    const std::u16string_view part = rest.substr(0, slash);
    rest = last ? std::u16string_view() : rest.substr(slash + 1);
    if (!HasReplacement(part)) {
      const std::string name = Utf8Encode(part);  // decodes and encodes back exactly
      for (std::string& path : paths) (path.back() == '/' ? path : path += '/') += name;
      continue;
    }
    std::vector<std::string> next;
    for (const std::string& path : paths) {
      const std::string prefix = path.back() == '/' ? path : path + "/";
      for (const std::string& name : NamesShownAs(path, part, kind, last)) next.push_back(prefix + name);
      if (next.size() > kMostAlike) return std::nullopt;
    }
    paths = std::move(next);
  }
  if (paths.empty() && kind == NativeKind::UnreadableFolder) {
    // Readable by now, or by this user (root): the folders shown alike.
    return Find(nativeRoot, displayPath, nth, NativeKind::Folder);
  }
  if (paths.size() <= nth) return std::nullopt;
  return paths[nth];
}

}  // namespace vestrel
