#include "cli/baseline.h"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cli/output_format.h"
#include "scanner/scanner.h"

namespace vestrel {

std::optional<Baseline> Baseline::Read(const std::string& file, std::string& error) {
  const std::string shown = "the baseline '" + EscapeForText(file) + "'";
  const WholeFile content = ReadWholeFile(file);
  if (content.status == WholeFile::Status::OpenFailed && content.error == ENOENT) {
    error = shown + " does not exist; make one from a scan whose hits you have checked: vestrel-cli scan --json "
                    "PATH > " + EscapeForText(file);
    return std::nullopt;
  }
  if (!content.ok()) {
    error = "cannot read " + shown;
    return std::nullopt;
  }
  Baseline baseline;
  std::string_view rest = content.bytes;
  for (std::size_t number = 1; !rest.empty(); ++number) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string line(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object()) {
      error = shown + ", line " + std::to_string(number) + ": not a JSON object (is it the output of scan --json?)";
      return std::nullopt;
    }
    const auto sha = record.find("sha256");
    if (sha == record.end() || !sha->is_string()) continue;
    std::optional<std::string> path;
    if (const auto exact = record.find("path_base64"); exact != record.end() && exact->is_string()) {
      path = DecodeBase64(exact->get<std::string>());
    } else if (const auto shownPath = record.find("path"); shownPath != record.end() && shownPath->is_string()) {
      path = shownPath->get<std::string>();
    }
    if (path) baseline.known_.emplace(std::move(*path), sha->get<std::string>());
  }
  return baseline;
}

}  // namespace vestrel
