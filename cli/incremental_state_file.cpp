#include "cli/incremental_state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <utility>

#include "cli/output_format.h"

namespace vestrel {
namespace {

// Far beyond the state of any site (a million files take about 130 MB), so
// a state that claims more is not read into memory at all.
constexpr std::int64_t kMaxStateBytes = std::int64_t{8} << 30;
constexpr std::int64_t kNsPerDay = std::int64_t{86400} * 1000 * 1000 * 1000;

// One "key value" line; the value as a JSON string, so that no mask or path
// can break the line or pass for another key.
std::string Line(const char* key, const std::string& value) {
  return std::string(key) + " " + nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
}

// The lines of a context, by key, in order (a key may repeat).
std::vector<std::pair<std::string, std::string>> Lines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const std::size_t space = line.find(' ');
    lines.emplace_back(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    start = end + 1;
  }
  return lines;
}

// What differs between the context a state was made under and this scan's,
// in words; "" when they are the same.
std::string ContextChange(const std::string& before, const std::string& now) {
  if (before == now) return {};
  const auto old = Lines(before);
  const auto current = Lines(now);
  static const std::pair<const char*, const char*> kKeys[] = {
      {"engine", "the program's version changed"},
      {"signatures", "the signatures changed"},
      {"masks", "--masks changed"},
      {"exclude", "--exclude changed"},
      {"max-size", "--max-size changed"},
      {"deep", "the deep pass was turned on or off"},
      {"flow", "the flow pass was turned on or off"},
      {"follow-links", "--follow-links changed"},
      {"path", "the PATHs changed"},
  };
  const auto valuesOf = [](const auto& lines, const std::string& key) {
    std::vector<std::string> values;
    for (const auto& [k, v] : lines) {
      if (k == key) values.push_back(v);
    }
    return values;
  };
  for (const auto& [key, words] : kKeys) {
    if (valuesOf(old, key) != valuesOf(current, key)) return words;
  }
  return "it was made under other settings";
}

// Opens the state without following a link and says why it is not to be
// trusted, or "" (ENOENT in error when there is none).
std::string OpenTrusted(const std::string& path, FileDescriptor& fd, struct stat& st, int& error) {
  error = 0;
  fd = FileDescriptor(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    error = errno;
    if (error == ELOOP) return "a symbolic link, not followed";
    return std::strerror(error);
  }
  if (fstat(fd.get(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  // Anyone who can write the state can make any file pass as clean.
  if (!OwnedByUsOrRoot(st.st_uid)) return "owned by another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by other users";
  if (st.st_size > kMaxStateBytes) return "too large";
  return {};
}

}  // namespace

std::string IncrementalContext::Text() const {
  std::string text = Line("engine", engineVersion);
  text += Line("signatures", signaturesSha256);
  text += Line("masks", masks);
  for (const std::string& exclude : excludes) text += Line("exclude", exclude);
  text += Line("max-size", std::to_string(sizeLimit));
  text += Line("deep", deep ? "on" : "off");
  text += Line("flow", flow ? "on" : "off");
  text += Line("follow-links", followLinks ? "on" : "off");
  for (const std::string& root : roots) text += Line("path", root);
  return text;
}

PreviousState ReadPreviousState(const std::string& path, const IncrementalContext& context, unsigned fullCheckAfterDays,
                                std::int64_t nowNs, const std::function<void(const std::string&)>& warn) {
  PreviousState previous;
  previous.lastFullCheckNs = nowNs;
  const auto notUsed = [&](const std::string& why) {
    warn("the state '" + EscapeForText(path) + "' is not used: " + why + "; every file is checked");
    previous.fullCheckReason = "the state could not be used";
    return previous;
  };
  FileDescriptor fd;
  struct stat st {};
  int error = 0;
  if (const std::string distrust = OpenTrusted(path, fd, st, error); !distrust.empty()) {
    if (error == ENOENT) {
      previous.fullCheckReason = "no state yet";
      return previous;
    }
    return notUsed(distrust);
  }
  // Mapped: the state is ours (checked above) and replaced only by rename,
  // so the mapped file does not change under the scan.
  std::string problem;
  std::optional<IncrementalState> state =
      IncrementalState::Map(fd.get(), static_cast<std::size_t>(st.st_size), problem);
  if (!state) return notUsed(problem);
  if (state->startedNs() > nowNs || state->lastFullCheckNs() > nowNs || state->lastFullCheckNs() > state->startedNs()) {
    return notUsed("its times lie in the future");
  }
  if (const std::string change = ContextChange(state->context(), context.Text()); !change.empty()) {
    previous.fullCheckReason = change;
    return previous;
  }
  if (nowNs - state->lastFullCheckNs() > static_cast<std::int64_t>(fullCheckAfterDays) * kNsPerDay) {
    previous.fullCheckReason = "the last full check is more than " + std::to_string(fullCheckAfterDays) +
                               (fullCheckAfterDays == 1 ? " day old" : " days old");
    return previous;
  }
  previous.lastFullCheckNs = state->lastFullCheckNs();
  previous.state = std::move(state);
  return previous;
}

std::string WriteState(const std::string& path, IncrementalScan& scan, const IncrementalContext& context,
                       std::int64_t lastFullCheckNs) {
  const std::string bytes = scan.Serialize(context.Text(), lastFullCheckNs);
  WriteOptions options;
  options.mode = 0600;  // it lists the site's files
  options.exactMode = true;
  const FileWrite written = WriteFileSafely(path, bytes, options);
  return written.ok() ? std::string() : written.Problem();
}

}  // namespace vestrel
