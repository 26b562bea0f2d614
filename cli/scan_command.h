// `vestrel-cli scan`: the headless scan.
#pragma once

#include <CLI/CLI.hpp>

namespace vestrel {

// Adds the "scan" subcommand; its exit status lands in *exitStatus.
void AddScanCommand(CLI::App& app, int* exitStatus);

}  // namespace vestrel
