// The PATHs of a scan as it walks and prints them: written as given but
// cleaned (no "//", no "/./", no trailing "/"), each folder or file once,
// and told apart when one lies inside another, so that a file reached from
// two PATHs is reported once.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel {

// "www//site/." -> "www/site", "./a/" -> "a", "/" stays "/", "." stays ".".
// ".." stays as it is: what it leads to depends on links.
std::string CleanPath(std::string_view path);

struct ScanRoot {
  std::string path;       // cleaned, as printed
  bool isFolder = false;  // else a file, checked whatever the masks
  // Where it really is (links resolved; for a file, its folder's real path
  // and its own name), or empty when that cannot be found.
  std::string realPath;
};

// The PATHs to scan, in the order given, cleaned; one that names the same
// folder or file as an earlier one (written otherwise, or through a link) is
// left out. Each PATH must exist (the caller has checked).
std::vector<ScanRoot> ScanRootsOf(const std::vector<std::string>& paths);

// Tells the files and folders of the scan's PATHs apart where PATHs
// overlap (one inside another): each is reported from the first PATH that
// reaches it. Paths are the walk's display paths (names decoded, bad bytes
// as U+FFFD); names that decode alike are told apart by their order in the
// walk. Keeps only the paths that two PATHs share.
class OverlapFilter {
 public:
  explicit OverlapFilter(const std::vector<ScanRoot>& roots);

  // The walk of roots[index] begins.
  void BeginRoot(std::size_t index);
  // What is seen: each kind is reported once.
  enum class Event { Candidate, FolderEntered, FolderSkipped };
  // True the first time the event is seen for this file or folder from any
  // PATH; false when an earlier PATH reported it.
  bool FirstTime(Event event, std::u16string_view displayPath);

 private:
  struct Root {
    std::u16string shown;  // the display path of the cleaned PATH
    std::u16string real;   // of its real path
    // The real paths of what it shares with other PATHs (a folder with its
    // "/", else a file).
    std::vector<std::u16string> shared;
  };
  // Whether the current PATH shares a file or folder with another PATH.
  bool Shared(std::u16string_view realPath) const;
  std::vector<Root> roots_;
  const Root* current_ = nullptr;
  std::set<std::u16string> seen_;
  std::map<std::u16string, std::size_t> occurrences_;  // this root's names with U+FFFD
};

}  // namespace vestrel
