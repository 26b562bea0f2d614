// Runs the built vestrel-cli and captures what it writes.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace vestrel::testing {

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs vestrel-cli with the given arguments (no shell involved).
CommandResult RunCli(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {});

}  // namespace vestrel::testing
