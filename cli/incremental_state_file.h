// The command's side of `scan --incremental STATE`: what the verdicts of a
// state depend on, whether an existing state file may be trusted and used,
// why a scan checks every file instead, and writing the new state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scanner/scanner.h"

namespace vestrel {

// Everything that changes a file's verdict, as "key value" lines: the
// engine's version, the signatures' digest, the masks, the excludes, the
// size limit, the deep and flow passes, following links and the PATHs. A state made
// under another context is not used.
struct IncrementalContext {
  std::string engineVersion;
  std::string signaturesSha256;
  std::string masks;
  std::vector<std::string> excludes;
  std::int64_t sizeLimit = 0;
  bool deep = true;
  bool flow = true;
  bool followLinks = false;
  std::vector<std::string> roots;

  std::string Text() const;
};

// A state file as read for this scan.
struct PreviousState {
  // The state whose records may be trusted; nullopt for a full check.
  std::optional<IncrementalState> state;
  // Why every file is checked ("no state yet", "the signatures changed",
  // ...); empty when the state is used.
  std::string fullCheckReason;
  // When the last full check began, for the new state: the old one's when
  // the state is used, else this scan's start.
  std::int64_t lastFullCheckNs = 0;
};

// Reads the state file at path for a scan with this context starting at
// nowNs. A missing file is no state yet; one that is not a regular file, is
// owned by another user than this one or root, may be written by others,
// or is damaged, truncated or foreign is not used, with a warning (warn
// gets the text); a state whose last full check is more than
// fullCheckAfterDays days old, or whose times lie ahead of nowNs, is not
// used either (a full check, with its reason).
PreviousState ReadPreviousState(const std::string& path, const IncrementalContext& context, unsigned fullCheckAfterDays,
                                std::int64_t nowNs, const std::function<void(const std::string&)>& warn);

// Writes the new state through the safe writer, readable by the owner only.
// "" when written, else why not.
std::string WriteState(const std::string& path, IncrementalScan& scan, const IncrementalContext& context,
                       std::int64_t lastFullCheckNs);

}  // namespace vestrel
