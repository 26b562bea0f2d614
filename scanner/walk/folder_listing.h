// Reading one open folder's entries for the walk, with what each entry is as
// far as the walk needs to know before it opens it.
#pragma once

#include <string>
#include <vector>

namespace vestrel {

struct FolderEntry {
  enum class Kind {
    Folder,        // a real folder, to be entered
    LinkToFolder,  // never followed, never a candidate
    Regular,       // a regular file when the folder was read
    Other,         // a link to a file, a special file, or unknown: looked at when opened
  };
  std::string name;
  Kind kind = Kind::Other;
};

struct FolderListing {
  std::vector<FolderEntry> entries;
  // 0 when every entry was read, else the errno of the failed read (the
  // entries read before it are kept).
  int error = 0;
};

// Reads every entry of the folder open as folderFd (which stays open and
// usable for looking up names) but "." and "..", in the folder's own order.
FolderListing ListFolder(int folderFd);

}  // namespace vestrel
