// File access by paths of any length.
//
// A deep tree on a hostile site easily has paths longer than PATH_MAX, where
// open() and stat() fail with ENAMETOOLONG. These helpers reach such a path
// through a chain of openat() calls, starting from the deepest ancestor whose
// path fits, and close every descriptor of the chain before they return
// (the one that OpenLongPath returns aside).
#pragma once

#include <sys/stat.h>

#include <string>

namespace vestrel {

// Like open(path, flags); -1 with errno set on failure.
int OpenLongPath(const std::string& path, int flags);

// Like stat() (followLinks) or lstat(); -1 with errno set on failure.
int StatLongPath(const std::string& path, struct stat* info, bool followLinks);

}  // namespace vestrel
