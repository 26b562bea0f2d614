/*
 * Loads accepted hits from a JSON Lines file into two stores: a set of path and hash pairs that
 * answers Knows, and a list of whole records for callers that rewrite or print them. The file is
 * opened once, its descriptor is checked for type, owner and mode, and only then are the bytes
 * read and split into lines. A failure on the way gives nullopt and a message, not a partly filled
 * Baseline.
 */
#include "cli/baseline.h"

#include <sys/stat.h>
#include <algorithm>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cli/output_format.h"
#include "scanner/scanner.h"

namespace vestrel {

std::optional<Baseline> Baseline::Read(const std::string& file, std::string& error) {
  const std::string shown = "the baseline '" + EscapeForText(file) + "'";
  const FileDescriptor opened = OpenForReading(file);
  if (!opened.valid() && errno == ENOENT) {
    error = shown +
            " does not exist; accept the hits you have checked with: vestrel-cli baseline accept SITE "
            "PATH... (or make one from a scan whose hits you have checked: vestrel-cli scan --json PATH > " +
            EscapeForText(file) + ")";
    return std::nullopt;
  }
  struct stat st {};
  // fstat looks at the open descriptor, so the checks below concern the very file that is read,
  // even if the path is replaced meanwhile.
  if (!opened.valid() || ::fstat(opened.get(), &st) != 0) {
    error = "cannot read " + shown + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "cannot read " + shown + ": not a regular file";
    return std::nullopt;
  }
  // Whoever may write the baseline may silence any hit.
  if (!OwnedByUsOrRoot(st.st_uid)) {
    error = shown + " belongs to another user (uid " + std::to_string(st.st_uid) + "): it is not trusted";
    return std::nullopt;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = shown + " may be written by other users: it is not trusted";
    return std::nullopt;
  }
  WholeFile content;
  content.status =
      ReadUpTo(opened.get(), content.bytes, SIZE_MAX - 1) ? WholeFile::Status::Read : WholeFile::Status::ReadFailed;
  if (!content.ok()) {
    error = "cannot read " + shown + ": " + std::strerror(errno);
    return std::nullopt;
  }
  Baseline baseline;
  std::string_view rest = content.bytes;
  for (std::size_t number = 1; !rest.empty(); ++number) {
    // The last line may lack its newline: find then gives npos, and both min calls clamp to what
    // is left.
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
    // A path_base64 that cannot be decoded does not fall back to path; the record is skipped.
    if (const auto exact = record.find("path_base64"); exact != record.end() && exact->is_string()) {
      path = DecodeBase64(exact->get<std::string>());
    } else if (const auto shownPath = record.find("path"); shownPath != record.end() && shownPath->is_string()) {
      path = shownPath->get<std::string>();
    }
    if (!path) continue;
    // Copies path before the next line moves it away. Two records with the same path and hash make
    // one pair in known_ but two entries.
    baseline.known_.emplace(*path, sha->get<std::string>());
    baseline.entries_.push_back({std::move(*path), record});
  }
  return baseline;
}

}  // namespace vestrel
