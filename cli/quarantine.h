// Moving a flagged file into the quarantine folder, without losing it.
//
// The file is reached from its scan PATH one name at a time, never through
// a symbolic link, and must still hold the bytes the scan checked (their
// SHA-256). Within one file system it is renamed into the folder (never
// over a name there); across file systems it is copied, flushed and read
// back for its digest before the original goes. Any step that fails leaves
// the original where it was and says which step and why. Once kept, the
// file belongs to the quarantine: mode 0400 (and root's, when root moves
// it), so a link to it left elsewhere no longer serves it.
#pragma once

#include <functional>
#include <string>

#include "cli/quarantine_folder.h"
#include "cli/scan_roots.h"

namespace vestrel {

// The steps that can fail, for messages and for tests that make one fail.
enum class QuarantineStep {
  Move,    // the rename into the folder
  Copy,    // across file systems: the copy
  Sync,    // across file systems: flushing the copy
  Verify,  // across file systems: the copy's digest read back
  Record,  // writing the record
  Remove,  // across file systems: taking the original away
};

// What a test may change: a step made to fail with an errno (0: it runs as
// usual). EXDEV for Move takes the copy even within one file system.
struct QuarantineSeams {
  std::function<int(QuarantineStep)> fail;
};

struct QuarantineOutcome {
  bool kept = false;
  std::string id;       // the entry's name in the folder, when kept
  std::string problem;  // why not ("it changed since it was checked", ...)
  // When not kept: whether the file is still under its own name (else the
  // problem says where it is).
  bool inPlace = true;
  std::string note;  // said either way ("2 more hard links to it remain")
};

class Quarantine {
 public:
  explicit Quarantine(QuarantineFolder folder, QuarantineSeams seams = {});

  // Moves the file the walk reported as nativePath (the scan PATH root's
  // cleaned path, then the names below it) whose checked bytes had the
  // given SHA-256 (hexadecimal). signature goes into the record.
  QuarantineOutcome Keep(const ScanRoot& root, const std::string& nativePath, const std::string& sha256,
                         const std::string& signature);

  const std::string& folderPath() const { return folder_.path; }

 private:
  QuarantineFolder folder_;
  QuarantineSeams seams_;
};

// The absolute path (links of the PATH itself resolved, nothing below it)
// of a file the walk reported below root, or "" when nativePath does not lie
// below it or climbs out of it with "..".
std::string AbsolutePathBelow(const ScanRoot& root, const std::string& nativePath);

}  // namespace vestrel
