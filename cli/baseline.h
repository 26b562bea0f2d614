// A baseline: the hits of an earlier "scan --json" that an admin has looked
// at. A hit of the same file with the same content is known and not
// reported again, so a cron job reports only new or changed files.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace vestrel {

class Baseline {
 public:
  // Reads a JSON Lines file: every record with "sha256" and "path" (or
  // "path_base64", the exact bytes of a path that is not UTF-8) is a known
  // hit; other records (skipped files) and blank lines are passed over.
  // nullopt, with a message in error, when the file does not exist or
  // cannot be read, or a line is not a JSON object.
  static std::optional<Baseline> Read(const std::string& file, std::string& error);

  bool Knows(const std::string& nativePath, const std::string& sha256) const {
    return known_.count({nativePath, sha256}) != 0;
  }
  std::size_t size() const { return known_.size(); }

 private:
  std::set<std::pair<std::string, std::string>> known_;  // native path, sha256
};

}  // namespace vestrel
