// Reading the fixtures and the table that says which signature each webshell
// fixture must be flagged by.
#pragma once

#include <string>
#include <vector>

namespace vestrel::shipped_set {

struct ExpectedHit {
  std::string fixture;    // path relative to the webshell fixture folder
  std::string signature;  // the signature that must be reported, as listed
  // The pass that must report it, named as the command's JSON names it:
  // "first", "gif89" when only the GIF89 pass can see the code, "deep" when
  // only the deep view shows it (spacing, encoding or a payload past the
  // first pass's window).
  std::string pass = "first";
};

// Table lines: fixture path, a TAB, the signature, and optionally a TAB and
// the pass ("gif89" or "deep"); "#" lines and blank lines are skipped, as in a
// plain signature list.
std::vector<ExpectedHit> ReadExpectedTable(const std::string& tablePath);

// Every regular file below folder, as paths relative to it, sorted.
std::vector<std::string> ListFilesBelow(const std::string& folder);

// The whole content of a file; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// The signatures of the plain source list, read as "db encrypt" reads it
// (signatures/plain_list.h).
std::vector<std::string> ReadSignatureSource(const std::string& path);

// A test-name-safe form of a fixture path ("php/a-b.php" -> "php_a_b_php").
std::string TestNameFor(const std::string& fixture);

}  // namespace vestrel::shipped_set
