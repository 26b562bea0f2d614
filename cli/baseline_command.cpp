/*
 * Implements the accept and list commands over one baseline file per site. Accepting turns the
 * site name into a folder and options, checks the named paths, runs the program's own scan and
 * takes paths and hashes from its JSON output, so what is recorded is what the scan reported. The
 * old records that still apply and the new ones are then written out as one text. Until that write
 * a refusal leaves the baseline as it was, and one bad path refuses the whole request. Listing
 * only reads the baseline and needs neither the site's folder nor its configuration.
 */
#include "cli/baseline_command.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "cli/baseline.h"
#include "cli/output_format.h"
#include "cli/own_scan.h"
#include "cli/scan_roots.h"
#include "cli/site_config.h"
#include "scanner/scanner.h"

namespace vestrel {
namespace {

constexpr int kDone = 0;
constexpr int kFailed = 2;

constexpr char kBaselineExitCodes[] =
    "Exit status: 0 done, 2 nothing accepted (a path that is not flagged now, not under the site's folder or a "
    "symbolic link; a site or baseline that cannot be used; a scan or write that failed).";

void Fail(const std::string& message) { std::fprintf(stderr, "vestrel-cli baseline: %s\n", message.c_str()); }

std::string Quoted(const std::string& text) { return "'" + EscapeForText(text) + "'"; }

// Only an absolute path in the variable counts. An unset, empty or relative value gives the
// fallback, so the folder never depends on the working folder.
std::string FolderFromEnvironment(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr && value[0] == '/' ? value : fallback;
}

// What ResolveSite found out about a site. config and configFile are set together, when the site
// has a file of its own; otherwise root comes from the name itself.
struct Site {
  std::string name;
  std::string root;        // cleaned, as the site's scans print it
  std::string configFile;  // empty when the name is an escaped folder
  std::optional<SiteConfig> config;
  std::string baselineFile;
};

// The name becomes part of file names in the sites and state folders, so a slash or a dot name
// could lead out of them, and a NUL would cut the path short at c_str().
bool ValidSiteName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string BaselineFileOf(const std::string& name) { return StateFolder() + "/" + name + ".accepted.jsonl"; }

// The site's folder and options, from its file or its escaped name.
std::optional<Site> ResolveSite(const std::string& name) {
  if (!ValidSiteName(name)) {
    Fail(Quoted(name) + " is no site name (the instance name of vestrel-scan@NAME, without '/')");
    return std::nullopt;
  }
  Site site;
  site.name = name;
  site.baselineFile = BaselineFileOf(name);
  const std::string configFile = SitesFolder() + "/" + name + ".conf";
  struct stat st {};
  if (::lstat(configFile.c_str(), &st) == 0) {
    std::string error;
    site.config = ReadSiteConfig(configFile, error);
    if (!site.config) {
      Fail(error);
      return std::nullopt;
    }
    site.configFile = configFile;
    site.root = site.config->path;
  } else if (errno == ENOENT) {
    const std::optional<std::string> path = UnescapedSitePath(name);
    if (!path) {
      Fail("there is no site file " + Quoted(configFile) + ", and " + Quoted(name) +
           " is no folder escaped as systemd-escape --path writes it");
      return std::nullopt;
    }
    site.root = *path;
  } else {
    Fail("cannot read the site file " + Quoted(configFile) + ": " + std::strerror(errno));
    return std::nullopt;
  }
  // Both sources of the folder pass through here, because accepted paths are later compared with
  // root as plain text.
  site.root = CleanPath(site.root);
  // stat follows links, so the site's folder may itself be a symbolic link to a folder; only links
  // below it are refused, in LinkProblem.
  if (::stat(site.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Fail("the site's folder " + Quoted(site.root) + " is not there");
    return std::nullopt;
  }
  return site;
}

// "a/./b/../c" -> "a/c", as an absolute path from the working folder.
// Lexical: the walk below the site's folder then refuses every link on the
// way, so no ".." can have meant another folder.
std::string AbsoluteClean(const std::string& path) {
  std::string absolute = path;
  // An empty path also lands here and becomes the working folder. getcwd with a null buffer
  // allocates the result with malloc, hence the free deleter.
  if (path.empty() || path[0] != '/') {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    absolute = std::string(cwd ? cwd.get() : "") + "/" + path;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  // start may equal the size, which yields one last empty part; the step after it goes past the
  // end and stops the loop.
  while (start <= absolute.size()) {
    const std::size_t end = std::min(absolute.find('/', start), absolute.size());
    const std::string part = absolute.substr(start, end - start);
    if (part == "..") {
      // At the root there is nothing to pop, so "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string clean;
  for (const std::string& part : parts) clean += "/" + part;
  return clean.empty() ? "/" : clean;
}

// Why path (below the site's folder, as a relative path) cannot be
// accepted: a symbolic link on the way or at its end, or no regular file.
// Empty when it can.
std::string LinkProblem(const std::string& root, const std::string& relative) {
  FileDescriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return "the site's folder cannot be opened: " + std::string(std::strerror(errno));
  std::size_t start = 0;
  // Opens each folder relative to the one before, so no step looks up the whole path again. For
  // "a/b/c.php" it opens a, then b inside it, and leaves c.php to the check after the loop.
  for (std::size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string part = relative.substr(start, slash - start);
    FileDescriptor next(::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // With O_NOFOLLOW and O_DIRECTORY together, a symbolic link may be reported as ELOOP or as
      // ENOTDIR, and a plain file gives ENOTDIR too, so one message covers both cases.
      return errno == ELOOP || errno == ENOTDIR
                 ? "a symbolic link or a file on the way (" + Quoted(part) + "): not followed"
                 : Quoted(part) + ": " + std::strerror(errno);
    }
    folder = std::move(next);
  }
  struct stat st {};
  // Without AT_SYMLINK_NOFOLLOW the call would describe the link's target, and the S_ISLNK test
  // below could not succeed.
  if (::fstatat(folder.get(), relative.substr(start).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) return "a symbolic link: not followed";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  return {};
}

// One flagged file with the signatures of all its hit records, since the scan's output may hold
// several records for a path.
struct FlaggedFile {
  nlohmann::json path;        // as the scan printed it
  nlohmann::json pathBase64;  // null unless the path is not UTF-8
  std::string sha256;
  std::vector<std::string> signatures;
};

// The hit records of a scan's JSON output, by native path.
std::map<std::string, FlaggedFile> FlaggedFiles(const std::string& out) {
  std::map<std::string, FlaggedFile> files;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = std::min(out.find('\n', start), out.size());
    const nlohmann::json record = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
    start = end + 1;
    // Tests contains first, because operator[] on a const json must not be given a missing key.
    const auto text = [&record](const char* key) { return record.contains(key) && record[key].is_string(); };
    // Records without a signature, such as those of skipped files, and lines that are no JSON
    // object drop out here. is_object comes first so that the lookups run on objects only.
    if (!record.is_object() || !text("signature") || !text("sha256") || !text("path")) continue;
    const std::optional<std::string> native = text("path_base64")
                                                  ? DecodeBase64(record["path_base64"].get<std::string>())
                                                  : std::optional<std::string>(record["path"].get<std::string>());
    if (!native) continue;
    // Creates the entry at a path's first record. Later records overwrite path and hash and add
    // their signature, so two hits in one file give one entry with two signatures.
    FlaggedFile& file = files[*native];
    file.path = record["path"];
    if (record.contains("path_base64")) file.pathBase64 = record["path_base64"];
    file.sha256 = record["sha256"].get<std::string>();
    file.signatures.push_back(record["signature"].get<std::string>());
  }
  return files;
}

// Who accepts: the user, and the one behind sudo when there is one.
std::string Who() {
  const uid_t uid = ::getuid();
  const passwd* entry = ::getpwuid(uid);
  std::string who = entry != nullptr ? entry->pw_name : "uid " + std::to_string(uid);
  const char* sudoUser = std::getenv("SUDO_USER");
  // SUDO_USER is an ordinary environment variable that any user can set, so it is used only when
  // the process runs as root.
  if (uid == 0 && sudoUser != nullptr && sudoUser[0] != '\0') who = std::string(sudoUser) + " (through sudo)";
  return who;
}

std::string NowUtc() {
  const std::time_t now = std::time(nullptr);
  // gmtime_r gives UTC, which the literal Z in the format claims. The text takes 20 characters and
  // a NUL, so 32 bytes are enough.
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

bool WriteBaseline(const Site& site, const std::string& text) {
  // mkdir makes the last level only: a missing parent is an error, while a folder that is already
  // there is fine.
  if (::mkdir(StateFolder().c_str(), 0700) != 0 && errno != EEXIST) {
    Fail("cannot make the state folder " + Quoted(StateFolder()) + ": " + std::strerror(errno) + ": nothing accepted");
    return false;
  }
  WriteOptions options;
  // Baseline::Read refuses a file that group or others may write, so a wider mode here could make
  // the next accept or list fail.
  options.mode = 0600;
  options.exactMode = true;
  if (const FileWrite written = WriteFileSafely(site.baselineFile, text, options); !written.ok()) {
    Fail("cannot write the baseline " + Quoted(site.baselineFile) + ": " + written.Problem() + ": nothing accepted");
    return false;
  }
  return true;
}

// The baseline as it is, or an empty one when there is none yet.
std::optional<Baseline> CurrentBaseline(const std::string& file) {
  struct stat st {};
  // Only a name with nothing there means an empty baseline. A dangling link or another lstat error
  // goes on to Baseline::Read, so an unusable baseline is reported and not replaced by a new one.
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return Baseline();
  std::string error;
  std::optional<Baseline> baseline = Baseline::Read(file, error);
  if (!baseline) Fail(error + ": nothing accepted");
  return baseline;
}

// Either everything asked for is recorded or nothing is. The baseline is read before the scan, so
// an unusable one stops the command early, and written once after all checks.
int RunAccept(const std::string& name, const std::vector<std::string>& paths, bool all) {
  // True when both or neither were given: --all with paths compares true with true, and no --all
  // without paths compares false with false.
  if (all == !paths.empty()) {
    Fail(all ? "give --all or PATHs, not both" : "name the flagged files to accept, or give --all");
    return kFailed;
  }
  const std::optional<Site> site = ResolveSite(name);
  if (!site) return kFailed;
  const std::optional<Baseline> baseline = CurrentBaseline(site->baselineFile);
  if (!baseline) return kFailed;

  std::vector<std::string> arguments{"scan", "--json", "--quiet"};
  std::vector<std::string> wanted;  // as the site's scans print them
  if (all) {
    if (site->config) {
      arguments.insert(arguments.end(), {"--site-config", site->configFile});
    } else {
      arguments.push_back(site->root);
    }
  } else {
    // Refusals are collected and not returned at once, so one run names every bad path.
    bool refused = false;
    const std::string prefix = site->root == "/" ? "/" : site->root + "/";
    for (const std::string& path : paths) {
      const std::string absolute = AbsoluteClean(path);
      // The size test matters when the site's folder is "/": the path "/" then equals the prefix
      // and names no file.
      if (!absolute.starts_with(prefix) || absolute.size() == prefix.size()) {
        Fail(Quoted(path) + ": not a file below the site's folder " + Quoted(site->root));
        refused = true;
        continue;
      }
      if (const std::string problem = LinkProblem(site->root, absolute.substr(prefix.size())); !problem.empty()) {
        Fail(Quoted(path) + ": " + problem);
        refused = true;
        continue;
      }
      wanted.push_back(absolute);
    }
    if (refused) {
      Fail("nothing accepted");
      return kFailed;
    }
    // Here the named files are scanned instead of the site, so its size limit and deep setting are
    // passed on one by one to match the site's scans.
    if (site->config && site->config->maxSize)
      arguments.insert(arguments.end(), {"--max-size", *site->config->maxSize});
    if (site->config && site->config->deep == false) arguments.push_back("--no-deep");
    arguments.push_back("--allow-empty");
    // These paths are absolute, so none begins with a dash and could be taken for an option.
    arguments.insert(arguments.end(), wanted.begin(), wanted.end());
  }

  std::string problem;
  const std::optional<OwnScan> scan = RunOwnScan(arguments, problem);
  if (!scan) {
    Fail(problem + ": nothing accepted");
    return kFailed;
  }
  // Status 3 is an incomplete scan. It is let through because named files are looked up one by one
  // below, and --all prints a warning.
  if (scan->status != 0 && scan->status != 1 && scan->status != 3) {
    Fail("the scan of the site " + Quoted(name) + " failed (exit status " + std::to_string(scan->status) +
         "): nothing accepted");
    return kFailed;
  }
  std::map<std::string, FlaggedFile> flagged = FlaggedFiles(scan->out);
  if (!all) {
    bool refused = false;
    for (const std::string& path : wanted) {
      // The lookup compares text, which is why wanted holds cleaned absolute paths like those the
      // scan prints.
      if (flagged.count(path) == 0) {
        Fail(Quoted(path) + ": not flagged now: there is nothing to accept");
        refused = true;
      }
    }
    if (refused) {
      Fail("nothing accepted");
      return kFailed;
    }
  } else if (scan->status == 3) {
    Fail("warning: the scan was incomplete: files it could not check are not accepted");
  }

  // The site's baseline: the records kept, then the files accepted now (an
  // earlier record of the same file, of other content, goes).
  std::string text;
  // With A and B accepted before and B and C flagged now, A is copied as it was, and B and C are
  // written anew below. Comparing by path alone lets the new hash of B replace the old one.
  for (const Baseline::Entry& entry : baseline->entries()) {
    if (flagged.count(entry.nativePath) == 0) text += JsonLine(entry.record) + "\n";
  }
  const std::string who = Who();
  const std::string when = NowUtc();
  for (const auto& [native, file] : flagged) {
    nlohmann::json record{{"path", file.path}};
    if (!file.pathBase64.is_null()) record["path_base64"] = file.pathBase64;
    record["sha256"] = file.sha256;
    // Baseline::Read does not look at this field or the next two; they are kept for people, and
    // list shows the last two.
    record["signatures"] = file.signatures;
    record["accepted_by"] = who;
    record["accepted_at"] = when;
    text += JsonLine(record) + "\n";
  }
  // The lines saying "accepted" are printed only after the write succeeded.
  if (!WriteBaseline(*site, text)) return kFailed;
  for (const auto& [native, file] : flagged) {
    std::printf("accepted %s (sha256 %s)\n", EscapeForText(native).c_str(), file.sha256.c_str());
  }
  std::printf("%zu accepted; the baseline %s of the site %s\n", flagged.size(),
              EscapeForText(site->baselineFile).c_str(), Quoted(name).c_str());
  // A failed flush, such as on a full disk or closed pipe, gives the failure status although the
  // baseline is already written.
  return std::fflush(stdout) == 0 ? kDone : kFailed;
}

// Checks the name only and does not resolve the site, so a site whose folder or configuration is
// gone can still be listed.
int RunList(const std::string& name) {
  if (!ValidSiteName(name)) {
    Fail(Quoted(name) + " is no site name (the instance name of vestrel-scan@NAME, without '/')");
    return kFailed;
  }
  const std::string file = BaselineFileOf(name);
  struct stat st {};
  // No baseline yet is an ordinary answer here and ends with status 0.
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) {
    std::printf("nothing accepted for the site %s (no %s)\n", Quoted(name).c_str(), EscapeForText(file).c_str());
    return std::fflush(stdout) == 0 ? kDone : kFailed;
  }
  std::string error;
  const std::optional<Baseline> baseline = Baseline::Read(file, error);
  if (!baseline) {
    Fail(error);
    return kFailed;
  }
  // One line a file: path, tab, who and when, tab, sha256. Paths are
  // escaped, so a tab in one never looks like a separator.
  for (const Baseline::Entry& entry : baseline->entries()) {
    const nlohmann::json& record = entry.record;
    const auto text = [&record](const char* key) {
      return record.contains(key) && record[key].is_string() ? EscapeForText(record[key].get<std::string>())
                                                             : std::string();
    };
    const std::string by = text("accepted_by");
    // Records kept by hand from scan --json have no accepted_by and get the other wording. The
    // temporary strings behind c_str() live until the whole printf call is done.
    std::printf(
        "%s\t%s\tsha256 %s\n", EscapeForText(entry.nativePath).c_str(),
        by.empty() ? "not accepted through this command" : ("accepted by " + by + " at " + text("accepted_at")).c_str(),
        text("sha256").c_str());
  }
  return std::fflush(stdout) == 0 ? kDone : kFailed;
}

}  // namespace

std::string SitesFolder() { return FolderFromEnvironment("VESTREL_SITES_DIR", "/etc/vestrel/sites"); }
std::string StateFolder() { return FolderFromEnvironment("VESTREL_STATE_DIR", "/var/lib/vestrel"); }

// Only registers the commands; the callbacks run when the app parses its command line, so
// exitStatus must still be valid then. It is written only if accept or list runs.
void AddBaselineCommands(CLI::App& app, int* exitStatus) {
  CLI::App* baseline = app.add_subcommand("baseline", "What a person has accepted as known hits of a site");
  baseline->require_subcommand(1);
  baseline->footer(kBaselineExitCodes);

  struct Arguments {
    std::string site;
    std::vector<std::string> paths;
    bool all = false;
  };
  // The options write into these fields during parsing, after this function has returned. The
  // callback's copy of the shared pointer keeps them alive until then.
  auto arguments = std::make_shared<Arguments>();
  CLI::App* accept = baseline->add_subcommand(
      "accept",
      "Accept flagged files of a site as they are now (path and sha256): later scans of the site do not report "
      "them until their content changes");
  accept
      ->add_option("SITE", arguments->site,
                   "The site's name: the instance name of vestrel-scan@SITE (its baseline is "
                   "/var/lib/vestrel/SITE.accepted.jsonl)")
      ->required();
  accept->add_option("PATH", arguments->paths, "Flagged files below the site's folder");
  accept->add_flag("--all", arguments->all, "Accept every hit a scan of the site finds now");
  accept->callback(
      [arguments, exitStatus] { *exitStatus = RunAccept(arguments->site, arguments->paths, arguments->all); });

  // Held by the callback for the same reason as arguments above.
  auto listed = std::make_shared<std::string>();
  CLI::App* list = baseline->add_subcommand("list", "Show the accepted files of a site, by whom and when");
  list->add_option("SITE", *listed, "The site's name")->required();
  list->callback([listed, exitStatus] { *exitStatus = RunList(*listed); });
  for (CLI::App* command : {accept, list}) command->footer(kBaselineExitCodes);
}

}  // namespace vestrel
