// A baseline: the hits that a person has looked at and accepted (written by
// "vestrel-cli baseline accept"), or the hits of an earlier "scan --json"
// kept by hand. A hit of the same file with the same content is known and
// not reported again, so a scheduled scan reports only new or changed files.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vestrel {

class Baseline {
 public:
  // Reads a JSON Lines file: every record with "sha256" and "path" (or
  // "path_base64", the exact bytes of a path that is not UTF-8) is a known
  // hit; other records (skipped files) and blank lines are passed over.
  // nullopt, with a message in error, when the file does not exist or
  // cannot be read, when another user owns it or others may write it (it
  // could silence any hit), or a line is not a JSON object.
  static std::optional<Baseline> Read(const std::string& file, std::string& error);

  bool Knows(const std::string& nativePath, const std::string& sha256) const {
    return known_.count({nativePath, sha256}) != 0;
  }
  std::size_t size() const { return known_.size(); }

  // The known hits' records as read, with the native path of each.
  struct Entry {
    std::string nativePath;
    nlohmann::json record;
  };
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::set<std::pair<std::string, std::string>> known_;  // native path, sha256
  std::vector<Entry> entries_;
};

}  // namespace vestrel
