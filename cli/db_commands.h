#pragma once
#include <CLI/CLI.hpp>
namespace vestrel {
void AddDbCommands(CLI::App& app);
}
