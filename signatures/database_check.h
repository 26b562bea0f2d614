// The maintainers' check of a database file ("db verify"): what a scan would
// leave out of it or could never match, and its counts. It reads bytes and
// returns a report; printing it is the caller's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel {

struct DatabaseReport {
  // In file order: "line N: <problem>" and "line N: note: <note>", then
  // whole-file problems; each a line of text, without line break.
  std::vector<std::string> findings;
  std::size_t lines = 0;
  std::size_t signatures = 0;
  std::size_t wildcards = 0;  // signatures with "*" or "?"
  std::size_t problems = 0;   // findings that are problems, not notes
};

// Checks a database file's content, decrypted with the password (UTF-8).
DatabaseReport CheckDatabase(std::string_view fileBytes, std::string_view passwordUtf8);

// A signature as UTF-8 with control characters shown as \xHH.
std::string ShowSignature(std::u16string_view signature);

}  // namespace vestrel
