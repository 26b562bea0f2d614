/*
 * Converts a quarantine record to one line of JSON and back. Writing adds texts for the reader,
 * such as owner names and an ISO time, which parsing ignores. Parsing insists on what restore
 * needs and checks ranges before the values are narrowed to system types. It reports the first
 * problem it finds instead of throwing.
 */
#include "cli/quarantine_record.h"

#include <grp.h>
#include <pwd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "cli/output_format.h"

namespace vestrel {
namespace {

// Seconds and nanoseconds stay separate integers, so a restored time is exact to the nanosecond.
nlohmann::json TimeJson(const struct timespec& time) {
  return {{"sec", static_cast<std::int64_t>(time.tv_sec)}, {"nsec", static_cast<std::int64_t>(time.tv_nsec)}};
}

std::optional<struct timespec> TimeOf(const nlohmann::json& value) {
  if (!value.is_object() || !value.contains("sec") || !value.contains("nsec") || !value["sec"].is_number_integer() ||
      !value["nsec"].is_number_integer()) {
    return std::nullopt;
  }
  const auto nsec = value["nsec"].get<std::int64_t>();
  // The range also shuts out UTIME_NOW and UTIME_OMIT, which futimens would take as orders rather
  // than as times.
  if (nsec < 0 || nsec > 999999999) return std::nullopt;
  struct timespec time {};
  time.tv_sec = static_cast<time_t>(value["sec"].get<std::int64_t>());
  time.tv_nsec = static_cast<long>(nsec);
  return time;
}

std::string UserName(uid_t uid) {
  // The entry lives in storage that the next lookup may overwrite, so the name is returned as a
  // string of its own. An id without an account gives "".
  const struct passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : "";
}

std::string GroupName(gid_t gid) {
  const struct group* entry = ::getgrgid(gid);
  return entry != nullptr ? entry->gr_name : "";
}

}  // namespace

// Only what stat knows is filled in; id, path, sha256, signature and quarantinedAt are left to the
// caller.
void QuarantineRecord::TakeFrom(const struct stat& st) {
  size = st.st_size;
  uid = st.st_uid;
  gid = st.st_gid;
  // Drops the file type bits: 0100644 becomes 0644.
  mode = st.st_mode & 07777;
  atime = st.st_atim;
  mtime = st.st_mtim;
  ctime = st.st_ctim;
}

std::string IsoTime(std::int64_t seconds) {
  const time_t time = static_cast<time_t>(seconds);
  struct tm parts {};
  char text[32] = "";
  // The time is UTC, as the "Z" says; 0 gives "1970-01-01T00:00:00Z". A year too large for struct
  // tm leaves the text empty.
  if (::gmtime_r(&time, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string QuarantineRecordJson(const QuarantineRecord& r) {
  char mode[8];
  // JSON has no octal numbers, so the mode is written as a string: 0644 becomes "0644" and 04755
  // becomes "4755".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(r.mode & 07777));
  nlohmann::json json;
  json["id"] = r.id;
  json["path"] = r.path;
  // JSON strings hold Unicode text and cannot carry arbitrary path bytes, so the exact bytes go
  // into a second field, which parsing prefers.
  if (!IsValidUtf8(r.path)) json["path_base64"] = Base64(r.path);
  json["sha256"] = r.sha256;
  json["size"] = r.size;
  json["uid"] = r.uid;
  json["gid"] = r.gid;
  // Names help the reader; the numbers are what restore uses.
  json["owner"] = UserName(r.uid);
  json["group"] = GroupName(r.gid);
  json["mode"] = mode;
  json["atime"] = TimeJson(r.atime);
  json["mtime"] = TimeJson(r.mtime);
  json["ctime"] = TimeJson(r.ctime);
  json["signature"] = r.signature;
  json["quarantined_at"] = r.quarantinedAt;
  json["quarantined_at_text"] = IsoTime(r.quarantinedAt);
  return JsonLine(json) + "\n";
}

std::optional<QuarantineRecord> ParseQuarantineRecord(const std::string& text, std::string& problem) {
  // With false as the last argument, bad JSON gives a discarded value instead of an exception.
  // That value is no object, so the next test catches it too.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) {
    problem = "the record is not a JSON object";
    return std::nullopt;
  }
  // A missing key and a value of the wrong type both give nullopt, so one test further down covers
  // both.
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!json.contains(key) || !json[key].is_string()) return std::nullopt;
    return json[key].get<std::string>();
  };
  const auto integer_of = [&](const char* key) -> std::optional<std::int64_t> {
    if (!json.contains(key) || !json[key].is_number_integer()) return std::nullopt;
    return json[key].get<std::int64_t>();
  };
  QuarantineRecord record;
  const auto id = text_of("id");
  const auto path = text_of("path");
  const auto sha256 = text_of("sha256");
  const auto mode = text_of("mode");
  const auto size = integer_of("size");
  const auto uid = integer_of("uid");
  const auto gid = integer_of("gid");
  const auto atime = json.contains("atime") ? TimeOf(json["atime"]) : std::nullopt;
  const auto mtime = json.contains("mtime") ? TimeOf(json["mtime"]) : std::nullopt;
  // The limit is one below 0xFFFFFFFF because that value, as a uid_t or gid_t, is the -1 that
  // fchown reads as "leave unchanged". Larger numbers would wrap in the casts below and name a
  // different user.
  if (!id || !path || !sha256 || !mode || !size || !uid || !gid || !atime || !mtime || *uid < 0 || *gid < 0 ||
      *uid > 0xFFFFFFFE || *gid > 0xFFFFFFFE) {
    problem =
        "the record lacks a field (id, path, sha256, size, uid, gid, mode, atime, mtime) or has one of the "
        "wrong kind";
    return std::nullopt;
  }
  record.id = *id;
  record.path = *path;
  if (const auto exact = text_of("path_base64")) {
    const auto decoded = DecodeBase64(*exact);
    if (!decoded) {
      problem = "the record's path_base64 is not base64";
      return std::nullopt;
    }
    record.path = *decoded;
  }
  record.sha256 = *sha256;
  record.size = *size;
  record.uid = static_cast<uid_t>(*uid);
  record.gid = static_cast<gid_t>(*gid);
  unsigned modeBits = 0;
  // The digits are checked before sscanf, which alone would accept leading blanks or a sign and
  // stop quietly at trailing text. Five characters leave room for "04755"; "10000" is octal but
  // above 07777 and is refused.
  if (mode->empty() || mode->size() > 5 || mode->find_first_not_of("01234567") != std::string::npos ||
      std::sscanf(mode->c_str(), "%o", &modeBits) != 1 || modeBits > 07777) {
    problem = "the record's mode is not an octal mode";
    return std::nullopt;
  }
  record.mode = static_cast<mode_t>(modeBits);
  record.atime = *atime;
  record.mtime = *mtime;
  // Restore does not use these last three fields, so a record without them is still accepted, with
  // zero or empty values.
  if (json.contains("ctime")) record.ctime = TimeOf(json["ctime"]).value_or(timespec{});
  record.signature = text_of("signature").value_or("");
  record.quarantinedAt = integer_of("quarantined_at").value_or(0);
  return record;
}

}  // namespace vestrel
