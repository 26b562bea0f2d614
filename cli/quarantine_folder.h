// The quarantine folder: where flagged files are kept, each under its
// SHA-256 with a JSON record beside it. Only a folder that no one else can
// reach or change is used: not a symbolic link, owned by the user running
// the command or root, and closed to group and others (mode 700).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/scan_roots.h"
#include "scanner/scanner.h"

namespace vestrel {

struct QuarantineFolder {
  std::string path;      // as given, cleaned
  std::string realPath;  // links resolved; "" when unknown
  FileDescriptor fd;     // the folder, opened without following a link
  bool made = false;     // made by this open (so it can be taken back)
};

// Opens and checks the folder at path; with create, a missing folder is made
// (mode 700; its parent must exist). nullopt with problem saying why it is
// refused ("a symbolic link", "group or others may use it (mode 755)", ...).
std::optional<QuarantineFolder> OpenQuarantineFolder(const std::string& path, bool create, std::string& problem);

// A scan PATH that lies inside the folder or holds it (its files would be
// scanned, or quarantined into themselves, and a web server might serve
// them), or nullptr when none does. A folder whose real path is unknown
// overlaps every PATH.
const ScanRoot* OverlappingRoot(const QuarantineFolder& folder, const std::vector<ScanRoot>& roots);

// Whether name is an entry of a quarantine folder: 64 lower-case hex digits,
// optionally followed by "-N" (a second file of the same content). Anything
// else (a path, "..", a record's name) is no entry.
bool IsQuarantineId(const std::string& name);

// The record's name beside an entry.
inline std::string RecordName(const std::string& id) { return id + ".json"; }

}  // namespace vestrel
