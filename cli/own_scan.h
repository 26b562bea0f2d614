// Runs this very program's "scan" as a child and keeps its records: what
// "flagged" means is then decided by the scan itself, with the signatures
// and options a scheduled scan uses, never by a second copy of its rules.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vestrel {

struct OwnScan {
  int status = -1;  // its exit status (128 + the signal that ended it)
  std::string out;  // its standard output; its standard error is ours
};

// arguments: after the program's name ("scan", "--json", ...). nullopt, with
// problem set, when the scan could not be started or its output not read.
std::optional<OwnScan> RunOwnScan(std::vector<std::string> arguments, std::string& problem);

}  // namespace vestrel
