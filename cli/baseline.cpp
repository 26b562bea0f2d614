#include "cli/baseline.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/output_format.h"

namespace vestrel {
namespace {

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string bytes;
  unsigned value = 0;
  int bits = 0;
  for (const char c : text) {
    int digit;
    if (c >= 'A' && c <= 'Z') digit = c - 'A';
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
    else if (c >= '0' && c <= '9') digit = c - '0' + 52;
    else if (c == '+') digit = 62;
    else if (c == '/') digit = 63;
    else if (c == '=') break;
    else return std::nullopt;
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return bytes;
}

}  // namespace

std::optional<Baseline> Baseline::Read(const std::string& file, std::string& error) {
  const std::string shown = "the baseline '" + EscapeForText(file) + "'";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
    error = shown + " does not exist; make one from a scan whose hits you have checked: vestrel-cli scan --json "
                    "PATH > " + EscapeForText(file);
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in || S_ISDIR(st.st_mode)) {
    error = "cannot read " + shown;
    return std::nullopt;
  }
  Baseline baseline;
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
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
  if (in.bad()) {
    error = "cannot read " + shown;
    return std::nullopt;
  }
  return baseline;
}

}  // namespace vestrel
