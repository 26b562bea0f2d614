// "vestrel-cli quarantine": what scan --quarantine kept.
//   quarantine list DIR [--json]   the entries, one a line
//   quarantine restore DIR ID...   put files back where they were
//   quarantine delete DIR ID...    remove them for good
// Exit status: 0 done, 2 a folder that is refused, or an entry that could
// not be read, restored or deleted (each said on stderr).
#pragma once

#include <CLI/CLI.hpp>

namespace vestrel {

// Adds the "quarantine" subcommand; its exit status lands in *exitStatus.
void AddQuarantineCommand(CLI::App& app, int* exitStatus);

}  // namespace vestrel
