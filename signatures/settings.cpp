// Settings: built-in defaults, settings files, one environment variable.
// The password is never printed or logged here or by any caller.
#include "signatures/settings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "scanner/scanner.h"

namespace vestrel {
namespace {

// The result is a view into the text passed in, so it lasts only as long as that text does; blanks
// alone give an empty view. The "\r" in the set takes off the end of a CRLF line.
std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == text.npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Reads a settings file that only its reader (or root) could have written;
// false when there is none, or, with a warning, when someone else could have.
bool ReadTrustedFile(const std::string& path, std::string& text, std::vector<std::string>& warnings) {
  // Splits the path so that the folder can be checked before the file: "/etc/vestrel/vestrel.conf"
  // gives "/etc/vestrel" and "vestrel.conf", "/vestrel.conf" gives "/" as its folder, and a bare
  // "vestrel.conf" gives ".".
  const std::size_t slash = path.rfind('/');
  const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A missing file or folder is an ordinary case and stays silent; another error adds a warning.
  // The result is false either way, so the checks below can return it directly.
  const auto unreadable = [&](int error) {
    if (error != ENOENT && error != ENOTDIR) {
      warnings.push_back("cannot read the settings file '" + path + "': " + std::strerror(error));
    }
    return false;
  };
  const FileDescriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return unreadable(errno);
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return false;
  if (!OwnedByUsOrRoot(st.st_uid)) {
    warnings.push_back("the settings folder '" + folderPath + "' belongs to another user (uid " +
                       std::to_string(st.st_uid) + "): its settings are ignored");
    return false;
  }
  // Opened relative to the folder descriptor checked above, so another folder put under the same
  // path meanwhile plays no part. O_NONBLOCK keeps a FIFO of this name from blocking the open, and
  // fstat on the descriptor describes the very file that is read.
  const FileDescriptor file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid() || ::fstat(file.get(), &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode)) {
    warnings.push_back("the settings file '" + path + "' is not a regular file: it is ignored");
    return false;
  }
  if (!OwnedByUsOrRoot(st.st_uid)) {
    warnings.push_back("the settings file '" + path + "' belongs to another user (uid " + std::to_string(st.st_uid) +
                       "): it is ignored");
    return false;
  }
  // The right owner is not enough: mode 0664 is turned away for its group bit and 0646 for its
  // other bit, while 0644 passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    warnings.push_back("the settings file '" + path + "' may be written by other users: it is ignored");
    return false;
  }
  // A settings file is small; anything beyond this is not one, and only its
  // first part is read.
  constexpr std::size_t kMaxSettingsFileBytes = 64 * 1024;
  return ReadUpTo(file.get(), text, kMaxSettingsFileBytes) || unreadable(errno);
}

}  // namespace

Settings DefaultSettings() {
  Settings settings;
  settings.databasePassword = "plumbrowerz";
  settings.vendorHost = "vestrel.example.org";
  settings.vendorEmail = "support@vestrel.example.org";
  return settings;
}

std::string UserCacheFolder() {
  // A relative value would make the cache folder depend on the working folder, so it counts as
  // unset, for HOME too.
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/vestrel";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/vestrel";
  return {};
}

MatcherOptions MatcherOptionsFromEnvironment(bool useCache) {
  MatcherOptions options;
  // Only the presence of the variable counts: set to "0" or to nothing, it still turns the step
  // off.
  options.bytePrefilter = std::getenv("VESTREL_NO_BYTE_PREFILTER") == nullptr;
  options.deepGate = std::getenv("VESTREL_NO_DEEP_GATE") == nullptr;
  if (useCache) options.cacheFolder = UserCacheFolder();
  return options;
}

std::vector<std::string> SettingsFiles() {
  std::vector<std::string> files{"/etc/vestrel/vestrel.conf"};
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // XDG_CONFIG_HOME must be an absolute path; a relative one is ignored.
  if (xdg != nullptr && xdg[0] == '/') {
    files.push_back(std::string(xdg) + "/vestrel/vestrel.conf");
  } else if (home != nullptr && home[0] != '\0') {
    files.push_back(std::string(home) + "/.config/vestrel/vestrel.conf");
  }
  return files;
}

void ApplySettingsText(std::string_view text, Settings& settings) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    // The last line may lack a newline: end is then npos, the substr above took all that was left,
    // and the empty view ends the loop.
    text = end == text.npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.starts_with('#')) continue;
    // The first "=" splits the line, so a value may hold more of them: "database_password = a=b"
    // gives "a=b". A "#" after the start of a line belongs to the value.
    const auto equals = line.find('=');
    if (equals == line.npos) continue;
    const std::string_view key = Trim(line.substr(0, equals));
    const std::string_view value = Trim(line.substr(equals + 1));
    if (value.empty()) continue;
    if (key == "database_password") {
      settings.databasePassword = value;
    } else if (key == "vendor_host") {
      settings.vendorHost = value;
    } else if (key == "vendor_email") {
      settings.vendorEmail = value;
    } else if (key == "deep_scan") {
      std::string lower(value);
      // Lowers ASCII letters only, whatever the locale: 'T' (84) becomes 't' (116). A word in
      // neither list below leaves the value as an earlier file or the default set it.
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") settings.deepScan = true;
      if (lower == "false" || lower == "no" || lower == "off" || lower == "0") settings.deepScan = false;
    } else if (key == "flow_scan") {
      std::string lower(value);
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") settings.flowScan = true;
      if (lower == "false" || lower == "no" || lower == "off" || lower == "0") settings.flowScan = false;
    }
  }
}

Settings LoadSettingsFrom(const std::vector<std::string>& files, bool allowEnvironment) {
  Settings settings = DefaultSettings();
  // The files are applied over the same settings, so a key that a later file leaves out keeps its
  // earlier value. The environment comes last and wins, unless it is empty.
  for (const std::string& file : files) {
    std::string text;
    if (ReadTrustedFile(file, text, settings.warnings)) ApplySettingsText(text, settings);
  }
  if (allowEnvironment) {
    const char* password = std::getenv("VESTREL_DATABASE_PASSWORD");
    if (password != nullptr && password[0] != '\0') settings.databasePassword = password;
  }
  return settings;
}

Settings LoadSettings(bool allowEnvironment) { return LoadSettingsFrom(SettingsFiles(), allowEnvironment); }

}  // namespace vestrel
