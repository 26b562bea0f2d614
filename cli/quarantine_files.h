// The file-level steps a quarantine is made of, all through descriptors:
// folders opened one name at a time without following a symbolic link, a
// file's SHA-256 read through its descriptor, a copy, and private names in a
// folder. A link put in place of a folder or file on the way is never
// followed; the caller is told instead.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "scanner/scanner.h"

namespace vestrel {

// The names of an absolute path ("/var/www/a.php" -> {"var", "www",
// "a.php"}); empty when the path is not absolute or holds "." or "..".
std::vector<std::string> PathNames(const std::string& absolutePath);

// Opens the folder of the given names below "/", one name at a time with
// O_NOFOLLOW, so no symbolic link on the way is followed. Invalid on
// failure, with problem saying why ("a symbolic link on the way, not
// followed", "No such file or directory", ...).
FileDescriptor OpenFolderWithoutLinks(const std::vector<std::string>& names, std::string& problem);

// Lower-case hexadecimal SHA-256 of everything fd holds, read from its
// start; "" with errno set when a read fails.
std::string Sha256OfDescriptor(int fd);

// Copies all of from (read from its start) to the end of to; false with
// errno set on a read or write error.
bool CopyDescriptor(int from, int to);

// Whether two stat results are the same file (device and inode).
bool SameFile(const struct stat& a, const struct stat& b);

}  // namespace vestrel
