#include "cli/native_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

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

bool CanRead(DIR* dir, const dirent* entry) {
  const int fd = openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// What a name along the way is: a folder to go through, or the name sought.
enum class Want { Folder, File, UnreadableFolder };

// The names in folder that decode to shown and are what is wanted, in the
// folder's order.
std::vector<std::string> NamesShownAs(const std::string& folder, std::u16string_view shown, Want want) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, CloseFolder> dir(opendir(folder.c_str()));
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    if (DisplayPath(entry->d_name) != shown) continue;
    const bool isFolder = IsFolder(dir.get(), entry);
    const bool wanted = want == Want::File     ? !isFolder
                        : want == Want::Folder ? isFolder
                                               : isFolder && !CanRead(dir.get(), entry);
    if (wanted) names.emplace_back(entry->d_name);
  }
  return names;
}

// Appends to found every native path below folder whose components decode
// to parts, depth first in folder order (the walk's order), until it holds
// limit paths.
void Collect(const std::string& folder, std::u16string_view parts, NativeKind kind, std::size_t limit,
             std::vector<std::string>& found) {
  const std::size_t slash = parts.find(u'/');
  const bool last = slash == std::u16string_view::npos;
  const std::u16string_view part = parts.substr(0, slash);
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  std::vector<std::string> names;
  if (part.find(u'\uFFFD') == std::u16string_view::npos) {
    names.push_back(Utf8Encode(part));
  } else {
    names = NamesShownAs(folder, part,
                         !last || kind == NativeKind::Folder ? Want::Folder
                         : kind == NativeKind::File          ? Want::File
                                                             : Want::UnreadableFolder);
  }
  for (const std::string& name : names) {
    if (found.size() >= limit) return;
    if (last) {
      found.push_back(prefix + name);
    } else {
      Collect(prefix + name, parts.substr(slash + 1), kind, limit, found);
    }
  }
}

}  // namespace

std::optional<std::string> FindNativePath(const std::string& nativeRoot, std::u16string_view displayRest,
                                          std::size_t nth, NativeKind kind) {
  if (nativeRoot.empty() || displayRest.empty()) return std::nullopt;
  std::vector<std::string> found;
  Collect(nativeRoot, displayRest, kind, nth + 1, found);
  if (found.empty() && kind == NativeKind::UnreadableFolder) {
    // Readable by now, or by this user (root): the folders shown alike.
    Collect(nativeRoot, displayRest, NativeKind::Folder, nth + 1, found);
  }
  if (found.size() <= nth) return std::nullopt;
  return found[nth];
}

}  // namespace vestrel
