// The folders from the scan root down to the one the walk is in.
//
// Each folder is opened from its parent's descriptor by its name, never
// following a link, so a step costs the same at any depth and no folder of
// the path can be swapped for a link to elsewhere behind the walk's back.
// Only the root and the nearest kHeldLevels folders keep their descriptor, so
// a tree of any depth costs few descriptors; a farther folder is opened again
// when the walk comes back to it, through ".." of the folder below it, and
// must then be the very folder it left (device and inode). When it is not
// (the folder below was moved), it is looked for by its names from the
// nearest folder still held, again checked at every step.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "scanner/files/posix_file.h"

namespace vestrel {

class FolderChain {
 public:
  // Folders below the root that keep their descriptor while the walk is
  // deeper: enough that the walk of an ordinary site never opens a folder
  // twice.
  static constexpr std::size_t kHeldLevels = 16;

  // Opens the root (a path of any length; a link to a folder is followed
  // here, as the user named it) and makes it the only folder. 0, or the errno
  // of the failure (the chain is then empty).
  int OpenRoot(const std::string& path);
  // Enters the folder of this name in the current one. 0, or the errno of the
  // failure (the chain is then as before).
  int Descend(const std::string& name);
  // Leaves the current folder for its parent, which is open again unless this
  // returns false: it could not be found as the same folder (the walk cannot
  // go on in it; current() is null then). The root's parent is nothing: the
  // chain is empty.
  bool Ascend();

  bool empty() const { return levels_.empty(); }
  // The current folder, open; null after a failed Ascend.
  const std::shared_ptr<const FileDescriptor>& current() const { return levels_.back().folder; }
  // The current folder's path: the root as given, then each name, each with
  // a "/" after it.
  const std::string& path() const { return path_; }

 private:
  struct Level {
    std::shared_ptr<const FileDescriptor> folder;  // null when released
    dev_t device = 0;
    ino_t inode = 0;
    std::size_t pathLength = 0;  // of path_ up to and with this folder's "/"
  };

  bool Push(FileDescriptor folder);
  // Opens the current level again, from the folder below it (null when that
  // is gone too); false when it is not the same folder.
  bool Reopen(const std::shared_ptr<const FileDescriptor>& below);
  bool ReopenByNames();

  std::vector<Level> levels_;
  std::string path_;
  // The first level that could not be reached by its names: the levels below
  // it cannot be either.
  std::size_t unreachableFrom_ = static_cast<std::size_t>(-1);
};

}  // namespace vestrel
