/*
 * Keeps the walk's place as a stack of folders beside one running path string. OpenRoot starts it,
 * Descend opens a child from the current descriptor, and Push records its device, inode and path
 * length and releases a folder farther up. Ascend cuts the path back and, where the parent was
 * released, has Reopen get it through "..", or ReopenByNames walk down from the nearest held
 * level.
 */
#include "scanner/walk/folder_chain.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "scanner/files/long_path.h"

namespace vestrel {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;

// The folder of this name in parent, not through a link.
FileDescriptor OpenChild(int parent, const char* name) {
  return FileDescriptor(openat(parent, name, kFolderFlags | O_NOFOLLOW));
}

}  // namespace

// path_ must already end with this folder's slash, as its length is stored here. With 16 held, the
// eighteenth level releases index 1; index 0 is never reached.
bool FolderChain::Push(FileDescriptor folder) {
  struct stat st {};
  if (fstat(folder.get(), &st) != 0) return false;
  levels_.push_back({std::make_shared<const FileDescriptor>(std::move(folder)), st.st_dev, st.st_ino, path_.size()});
  // The root stays open: it is where a lost folder is looked for from.
  if (levels_.size() > kHeldLevels + 1) levels_[levels_.size() - 1 - kHeldLevels].folder.reset();
  return true;
}

int FolderChain::OpenRoot(const std::string& path) {
  levels_.clear();
  unreachableFrom_ = static_cast<std::size_t>(-1);
  path_ = path;
  if (path_.empty() || path_.back() != '/') path_ += '/';
  FileDescriptor root(OpenLongPath(path, kFolderFlags));
  if (!root.valid() || !Push(std::move(root))) {
    const int error = errno;
    levels_.clear();
    return error;
  }
  return 0;
}

int FolderChain::Descend(const std::string& name) {
  FileDescriptor child = OpenChild(current()->get(), name.c_str());
  if (!child.valid()) return errno;
  const std::size_t before = path_.size();
  path_.append(name).push_back('/');
  if (!Push(std::move(child))) {
    const int error = errno;
    path_.resize(before);
    return error;
  }
  return 0;
}

bool FolderChain::Ascend() {
  // Kept past the pop, since Reopen may need it to look up "..".
  const std::shared_ptr<const FileDescriptor> below = std::move(levels_.back().folder);
  levels_.pop_back();
  // A mark on a level just left is dropped, as another folder may take that index next.
  if (unreachableFrom_ >= levels_.size()) unreachableFrom_ = static_cast<std::size_t>(-1);
  if (levels_.empty()) {
    path_.clear();
    return true;
  }
  path_.resize(levels_.back().pathLength);
  return levels_.back().folder || Reopen(below);
}

bool FolderChain::Reopen(const std::shared_ptr<const FileDescriptor>& below) {
  Level& level = levels_.back();
  if (below) {
    FileDescriptor parent(openat(below->get(), "..", kFolderFlags));
    struct stat st {};
    // A folder moved meanwhile has another parent, which the device and inode give away.
    if (parent.valid() && fstat(parent.get(), &st) == 0 && st.st_dev == level.device && st.st_ino == level.inode) {
      level.folder = std::make_shared<const FileDescriptor>(std::move(parent));
      return true;
    }
  }
  return ReopenByNames();
}

bool FolderChain::ReopenByNames() {
  const std::size_t target = levels_.size() - 1;
  if (target >= unreachableFrom_) return false;
  std::size_t held = target;
  while (!levels_[held].folder) --held;  // the root is always held
  std::shared_ptr<const FileDescriptor> folder = levels_[held].folder;
  for (std::size_t i = held + 1; i <= target; ++i) {
    const std::size_t start = levels_[i - 1].pathLength;
    // Lengths count the slash: from "/a/" (3) to "/a/bc/" (6), 2 characters from offset 3 give
    // "bc".
    const std::string name = path_.substr(start, levels_[i].pathLength - start - 1);
    FileDescriptor next = OpenChild(folder->get(), name.c_str());
    struct stat st {};
    if (!next.valid() || fstat(next.get(), &st) != 0 || st.st_dev != levels_[i].device ||
        st.st_ino != levels_[i].inode) {
      unreachableFrom_ = i;
      return false;
    }
    folder = std::make_shared<const FileDescriptor>(std::move(next));
  }
  // Only the target is held again; folders opened on the way down to it are closed.
  levels_[target].folder = std::move(folder);
  return true;
}

}  // namespace vestrel
