// Where an open file or folder really is, so that a file reached through a
// symbolic link can be kept to the scanned folder: the decision is made on
// what was opened, so a link swapped after a look at it cannot lead the read
// elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace vestrel {

// The real path (no links, no "." or "..") of what is open as fd, which was
// opened by path: what /proc/self/fd says of it, else realpath(path) when
// that is the same file (device and inode). "" when neither works (no /proc,
// a path longer than the kernel reports, a file replaced since the open).
std::string RealPathOfOpened(int fd, const std::string& path);

// Whether the real path lies inside the folder whose real path is
// folderRealPath. Nothing is inside "".
bool IsInsideFolder(std::string_view realPath, std::string_view folderRealPath);

}  // namespace vestrel
