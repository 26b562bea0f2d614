/*
 * Turns the test data on disk into values the shipped-set tests can compare, with the expected
 * table and the signature source both split into lines by ForEachPlainListLine.
 */
#include "fixture_table.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "scanner/scanner.h"
#include "signatures/signatures.h"

namespace vestrel::shipped_set {
std::vector<ExpectedHit> ReadExpectedTable(const std::string& tablePath) {
  std::vector<ExpectedHit> table;
  ForEachPlainListLine(ReadWholeFile(tablePath).bytes, [&](std::size_t, std::string_view line) {
    ExpectedHit hit;
    const auto tab = line.find('\t');
    hit.fixture = line.substr(0, tab);
    // Without a TAB the signature stays empty and the pass stays "first"; "a.php", TAB, "x", TAB,
    // "deep" fills all three fields.
    if (tab != std::string_view::npos) {
      const std::string_view rest = line.substr(tab + 1);
      const auto secondTab = rest.find('\t');
      hit.signature = rest.substr(0, secondTab);
      if (secondTab != std::string_view::npos) hit.pass = rest.substr(secondTab + 1);
    }
    table.push_back(std::move(hit));
  });
  return table;
}

std::vector<std::string> ListFilesBelow(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  // An error in opening or advancing ends the walk, so a missing folder gives an empty list.
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) {
      files.push_back(std::filesystem::relative(it->path(), folder).generic_string());
    }
  }
  // Directory order is unspecified, and the table test compares this list with a sorted one.
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadFileBytes(const std::string& path) { return ReadWholeFile(path).bytes; }

std::vector<std::string> ReadSignatureSource(const std::string& path) {
  std::vector<std::string> signatures;
  ForEachPlainListLine(ReadFileBytes(path), [&](std::size_t, std::string_view line) { signatures.emplace_back(line); });
  return signatures;
}

std::string TestNameFor(const std::string& fixture) {
  std::string name = fixture;
  for (char& c : name) {
    // The cast matters for bytes above 127, because isalnum is undefined for other negative values
    // than EOF.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
  return name;
}

}  // namespace vestrel::shipped_set
