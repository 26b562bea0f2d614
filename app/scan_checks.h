// What the window checks before a walk starts: the signatures, the folder
// and the masks. A scan that cannot start ends at once and says why.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <string_view>

#include "signatures/signatures.h"

namespace vestrel {

struct ScanRefusal {
  QString reason;   // for the current-path label
  QString message;  // for a box; empty when the label says enough
};

// Refuses a database that could not be read, whose lines mostly did not
// decrypt, or that holds no signature: a scan with it would call a site
// clean that it hardly checked. Refuses too a database with a signature
// that matches every file: it would bury the real hits under the whole site.
std::optional<ScanRefusal> CheckSignatures(const LoadedSignatures& loaded, const std::string& databaseFile);

// The warning for a database some of whose lines were left out, or "".
QString LeftOutLinesWarning(const LoadedSignatures& loaded, const std::string& databaseFile);

// The folder selected in the tree. root: its native path, empty for a node
// that is no folder (caption: that node's, empty when nothing is selected).
std::optional<ScanRefusal> CheckScanFolder(const std::string& root, const QString& caption);

// The first malformed mask of the mask text, named as typed: reported
// before the walk, whether or not a path would reach it.
std::optional<ScanRefusal> CheckMasks(std::u16string_view maskText);

}  // namespace vestrel
