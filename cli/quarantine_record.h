// The record kept beside each quarantined file: where it was, whose it was,
// its mode and times, what flagged it. Restore puts the file back from it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

namespace vestrel {

struct QuarantineRecord {
  std::string id;      // the entry's name in the folder
  std::string path;    // the original absolute path, exact bytes
  std::string sha256;  // hexadecimal, of the kept content
  std::int64_t size = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // permission bits (07777)
  struct timespec atime {};
  struct timespec mtime {};
  struct timespec ctime {};        // shown only: it cannot be put back
  std::string signature;           // what flagged it (UTF-8)
  std::int64_t quarantinedAt = 0;  // seconds since the epoch

  // Fills owner, mode, size and times from the file's stat.
  void TakeFrom(const struct stat& st);
};

// One JSON object on one line, with its '\n': id, path (and path_base64
// when the path is not UTF-8), sha256, size, uid, gid, owner, group (names,
// when known), mode ("0644"), atime, mtime, ctime ({"sec", "nsec"}),
// signature, quarantined_at (seconds and an ISO 8601 text).
std::string QuarantineRecordJson(const QuarantineRecord& record);

// The record in text; nullopt with problem saying what is missing or wrong.
std::optional<QuarantineRecord> ParseQuarantineRecord(const std::string& text, std::string& problem);

// "2026-12-18T07:50:00Z".
std::string IsoTime(std::int64_t seconds);

}  // namespace vestrel
