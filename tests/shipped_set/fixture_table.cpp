#include "fixture_table.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vestrel::shipped_set {
namespace {

void DropTrailingCr(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

bool IsBlank(const std::string& line) {
  return std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

std::vector<ExpectedHit> ReadExpectedTable(const std::string& tablePath) {
  std::vector<ExpectedHit> table;
  std::ifstream in(tablePath);
  std::string line;
  while (std::getline(in, line)) {
    DropTrailingCr(line);
    if (line.empty() || line[0] == '#' || IsBlank(line)) continue;
    ExpectedHit hit;
    const auto tab = line.find('\t');
    hit.fixture = line.substr(0, tab);
    if (tab != std::string::npos) {
      std::string rest = line.substr(tab + 1);
      const auto secondTab = rest.find('\t');
      hit.signature = rest.substr(0, secondTab);
      if (secondTab != std::string::npos) hit.pass = rest.substr(secondTab + 1);
    }
    table.push_back(std::move(hit));
  }
  return table;
}

std::vector<std::string> ListFilesBelow(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) {
      files.push_back(std::filesystem::relative(it->path(), folder).generic_string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> ReadSignatureSource(const std::string& path) {
  std::vector<std::string> signatures;
  std::istringstream in(ReadFileBytes(path));
  std::string line;
  while (std::getline(in, line)) {
    DropTrailingCr(line);
    if (line.empty() || line[0] == '#' || IsBlank(line)) continue;
    signatures.push_back(line);
  }
  return signatures;
}

std::string TestNameFor(const std::string& fixture) {
  std::string name = fixture;
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
  return name;
}

}  // namespace vestrel::shipped_set
