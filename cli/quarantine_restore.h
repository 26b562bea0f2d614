// Taking files out of the quarantine folder again: reading a record,
// putting the file back where it was (with its owner, mode and times), and
// deleting it for good.
#pragma once

#include <optional>
#include <string>

#include "cli/quarantine_folder.h"
#include "cli/quarantine_record.h"

namespace vestrel {

// The record of entry id, read without following a link; nullopt with
// problem when it is missing, not a regular file of ours, or malformed.
std::optional<QuarantineRecord> ReadQuarantineRecord(const QuarantineFolder& folder, const std::string& id,
                                                     std::string& problem);

// Puts entry id back at its original path, with its owner, group, mode and
// access and modification times, then removes it and its record from the
// folder. Refused, with nothing changed, when anything lies at that path
// now, a folder on the way is missing or a symbolic link, or the kept file
// no longer matches its record's sha256. Across file systems the file is
// copied beside its target, flushed and read back before it takes the name.
// "" when done, else why not.
std::string RestoreFromQuarantine(const QuarantineFolder& folder, const std::string& id);

// Removes entry id and its record; "" when done, else why not.
std::string DeleteFromQuarantine(const QuarantineFolder& folder, const std::string& id);

}  // namespace vestrel
