/*
 * Reads a site's "key = value" file into a SiteConfig, or refuses the whole file at the first
 * problem and says why in the caller's error string. Reading first checks who owns and may write
 * the folder and the file, then hands the text to the parser, which checks each value before
 * storing it. A separate helper turns an escaped name back into an absolute path.
 */
#include "cli/site_config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/byte_size.h"
#include "cli/output_format.h"
#include "scanner/scanner.h"

namespace vestrel {
namespace {

// Only the text of the error message. A new key also needs its place in Known() and its branch in
// Apply(): one that Known() accepts and Apply() lacks would be ignored without a word.
constexpr char kKnownKeys[] = "path, masks, exclude, max_size, deep, full_check_every_days";
// A site file is a handful of lines; more than this is not one.
constexpr std::size_t kMaxSiteFileBytes = 64 * 1024;
// ParseDays() takes at most four digits, so a limit above 9999 needs that length check changed
// too.
constexpr int kMaxFullCheckDays = 3650;

// The '\r' lets files with CRLF line ends parse like others. The result is a view into the
// argument and must not outlive it.
std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == text.npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::optional<bool> ParseSwitch(std::string value) {
  for (char& c : value) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (value == "true" || value == "yes" || value == "on" || value == "1") return true;
  if (value == "false" || value == "no" || value == "off" || value == "0") return false;
  return std::nullopt;
}

std::optional<int> ParseDays(const std::string& value) {
  // Digits only and at most four of them, so std::stoi below can neither throw nor overflow.
  // "0030" is 30, while "+30" and "00030" are refused.
  if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int days = std::stoi(value);
  if (days < 1 || days > kMaxFullCheckDays) return std::nullopt;
  return days;
}

// What is wrong with the value of a known key, or empty; applies it.
std::string Apply(const std::string& key, const std::string& value, SiteConfig& config) {
  if (key == "path") {
    if (value.empty() || value[0] != '/') return "give the site's folder as an absolute path";
    config.path = value;
  } else if (key == "masks") {
    if (value.empty()) return "give at least one mask";
    // Parsed only to find a bad mask now, while the line number is known; the config keeps the
    // text as written.
    const FileTypeFilter filter = FileTypeFilter::Parse(Utf8Decode(value));
    if (const MaskError* problem = filter.FirstError()) return EscapeForText(problem->what());
    config.masks = value;
  } else if (key == "exclude") {
    if (value.empty()) return "give a pattern";
    // The lowered pattern serves this check alone; the one stored below keeps its case.
    const CompiledMask lowered(LowerCase(Utf8Decode(value)));
    if (const MaskError* problem = lowered.error()) return EscapeForText(problem->what());
    config.excludes.push_back(value);
  } else if (key == "max_size") {
    if (!ParseByteSize(value)) return "give a number of bytes, or one with K, M or G (as in 4M)";
    config.maxSize = value;
  } else if (key == "deep") {
    const auto on = ParseSwitch(value);
    if (!on) return "give true or false (yes/no, on/off, 1/0)";
    config.deep = on;
  } else if (key == "full_check_every_days") {
    const auto days = ParseDays(value);
    if (!days) return "give a whole number of days from 1 to " + std::to_string(kMaxFullCheckDays);
    config.fullCheckEveryDays = days;
  }
  return {};
}

bool Known(const std::string& key) {
  return key == "path" || key == "masks" || key == "exclude" || key == "max_size" || key == "deep" ||
         key == "full_check_every_days";
}

}  // namespace

std::string SiteNameOf(const std::string& file) {
  std::string name = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
  // A file named just ".conf" keeps its name, as cutting it would leave nothing: "/a/shop.conf"
  // gives "shop", "/a/.conf" gives ".conf".
  if (name.size() > 5 && name.ends_with(".conf")) name.resize(name.size() - 5);
  return name;
}

std::optional<SiteConfig> ParseSiteConfig(std::string_view text, const std::string& file, std::string& error) {
  SiteConfig config;
  config.name = SiteNameOf(file);
  const std::string shown = "the site file '" + EscapeForText(file) + "'";
  std::vector<std::string> seen;
  // A UTF-8 byte order mark would otherwise become part of the first key and make it unknown.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (std::size_t number = 1; !text.empty(); ++number) {
    const auto end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    text = end == text.npos ? std::string_view() : text.substr(end + 1);
    // Skipped lines still count in number, so messages match what an editor shows. A '#' further
    // along a line belongs to the value.
    if (line.empty() || line.starts_with('#')) continue;
    const std::string where = shown + ", line " + std::to_string(number) + ": ";
    // The first '=' splits the line, so a value may itself contain one.
    const auto equals = line.find('=');
    if (equals == line.npos) {
      error = where + "'" + EscapeForText(std::string(line)) + "' is no 'key = value' line";
      return std::nullopt;
    }
    const std::string key(Trim(line.substr(0, equals)));
    const std::string value(Trim(line.substr(equals + 1)));
    if (!Known(key)) {
      error = where + "unknown key '" + EscapeForText(key) + "' (the keys: " + kKnownKeys + ")";
      return std::nullopt;
    }
    // exclude alone may repeat, each line adding a pattern; a second line for another key would
    // silently replace the first.
    if (key != "exclude" && std::find(seen.begin(), seen.end(), key) != seen.end()) {
      error = where + key + " is given twice";
      return std::nullopt;
    }
    seen.push_back(key);
    if (const std::string problem = Apply(key, value, config); !problem.empty()) {
      error = where + key + " '" + EscapeForText(value) + "': " + problem;
      return std::nullopt;
    }
  }
  // Can be checked only after the last line, since keys may come in any order.
  if (config.path.empty()) {
    error = shown + ": no 'path = FOLDER' line names the site's folder";
    return std::nullopt;
  }
  return config;
}

std::optional<SiteConfig> ReadSiteConfig(const std::string& file, std::string& error) {
  const std::string shown = "the site file '" + EscapeForText(file) + "'";
  const std::size_t slash = file.rfind('/');
  // "site.conf" gives ".", "/site.conf" gives "/", and "/a/site.conf" gives "/a".
  const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  const auto refuse = [&](const std::string& why) {
    error = shown + " " + why + ": it is not used, and nothing was scanned";
    return std::nullopt;
  };
  const FileDescriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!folder.valid() || ::fstat(folder.get(), &st) != 0) {
    return refuse("cannot be read (its folder: " + std::string(std::strerror(errno)) + ")");
  }
  // Whoever may write the folder could swap the file, whatever the file's own mode. This also
  // refuses a folder of mode 1777, such as the usual /tmp.
  if (!OwnedByUsOrRoot(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse("lies in a folder that another user owns or may write");
  }
  // Opened relative to the folder just checked, so the path is not looked up again. O_NOFOLLOW
  // makes a link fail with ELOOP, and O_NONBLOCK keeps a FIFO from blocking the open before the
  // type check below.
  const FileDescriptor opened(
      ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened.valid()) {
    return refuse(errno == ELOOP ? "is a symbolic link" : "cannot be read: " + std::string(std::strerror(errno)));
  }
  // Asks the open descriptor, not the path, so the checks and the read concern the same file.
  if (::fstat(opened.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("is not a regular file");
  if (!OwnedByUsOrRoot(st.st_uid)) return refuse("belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("may be written by other users");
  std::string text;
  // Asks for one byte over the limit, to tell a file of exactly 65536 bytes, which is accepted,
  // from a larger one.
  if (!ReadUpTo(opened.get(), text, kMaxSiteFileBytes + 1)) {
    return refuse("cannot be read: " + std::string(std::strerror(errno)));
  }
  if (text.size() > kMaxSiteFileBytes) return refuse("is larger than a site file can be");
  return ParseSiteConfig(text, file, error);
}

// Each '-' becomes '/' and each \xNN the byte it names, after a leading '/': srv-my\x2dsite gives
// /srv/my-site.
std::optional<std::string> UnescapedSitePath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // The root needs its own case: the loop would make "//" of it, which is refused below.
  if (name == "-") return "/";
  std::string path = "/";
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '-') {
      path += '/';
    } else if (name[i] == '\\') {
      const auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
      };
      // An escape takes four characters, so the last digit, at i + 3, must still lie inside the
      // name.
      if (i + 3 >= name.size() || name[i + 1] != 'x' || hex(name[i + 2]) < 0 || hex(name[i + 3]) < 0) {
        return std::nullopt;
      }
      // For \x2d this is 2 * 16 + 13 = 45, a literal '-' that is not turned into '/'.
      path += static_cast<char>(hex(name[i + 2]) * 16 + hex(name[i + 3]));
      i += 3;
    } else {
      path += name[i];
    }
  }
  // "a--b" or a leading "-" would stand for an empty folder name.
  if (path.find("//") != std::string::npos || path.find('\0') != std::string::npos || path.back() == '/') {
    // The test looks at the decoded path, so slashes written as \x2f count too. A zero byte is
    // refused because it would end the path early in a C call.
    return std::nullopt;
  }
  return path;
}

}  // namespace vestrel
