// Installing a newer database into the state folder, where an upgrade of
// the package does not overwrite it (see provisioning.h for the search).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "signatures/provisioning.h"

namespace vestrel {

struct DatabaseInstall {
  enum class Status {
    Installed,
    Refused,  // the new database failed a check (problem says which); nothing written
    Failed,   // it passed, but could not be written (problem); the old one stands
  };
  Status status = Status::Failed;
  std::string problem;
  // The installed file, the new database's signatures, and those of the
  // database in use before (of whichever origin; without local lists).
  std::string target;
  std::size_t signatures = 0;
  std::size_t previousSignatures = 0;
  DatabaseOrigin previousOrigin = DatabaseOrigin::BuiltIn;
  // Lines left out of the new database (empty or undecodable), for a warning.
  std::string warning;

  bool ok() const { return status == Status::Installed; }
};

// Checks the database file `source` as a scan would use it, and installs it
// as locations.stateFolder + kDatabaseFileName through the safe writer (a
// reader sees the old file or the new one whole). Refused when it cannot be
// read, when most of its lines do not decrypt with password (a wrong
// password, junk), when it holds no signatures, is beyond the limits of
// list_limits.h or holds a signature that matches every file, and (unless
// force) when it has fewer than half the signatures of the database in use.
// The state folder is made (0700) when missing, and must be trusted as
// provisioning.h says; a target that is not a regular file (a symbolic link
// included) is refused by the writer.
DatabaseInstall InstallDatabase(const std::string& source, const SignatureLocations& locations,
                                std::string_view password, bool force);

}  // namespace vestrel
