// `vestrel-cli scan`: the headless scan.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace vestrel {

// Adds the "scan" subcommand; its exit status lands in *exitStatus.
void AddScanCommand(CLI::App& app, int* exitStatus);

// What the exit statuses of "scan" mean, for help texts.
std::string ExitCodesText();

}  // namespace vestrel
