#include "cli/scan_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <exception>
#include <sstream>
#include <system_error>
#include <thread>

#include "cli/baseline.h"
#include "cli/command_host.h"
#include "cli/output_format.h"
#include "scanner/scanner.h"
#include "signatures/signatures.h"

namespace vestrel {
namespace {

constexpr int kExitClean = 0;
constexpr int kExitFlagged = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

std::atomic<bool> gInterrupted{false};

extern "C" void OnInterrupt(int) { gInterrupted.store(true); }

// One worker per core: reading and checking files is what a scan spends its
// time on, and the walk itself needs little.
unsigned DefaultJobs() { return std::max(1u, std::thread::hardware_concurrency()); }

struct ScanCommandOptions {
  std::string masks = Utf8Encode(kDefaultMasks);
  std::string signatureFile;
  std::string databaseFile;
  bool json = false;
  bool quiet = false;
  bool listSkipped = false;
  unsigned jobs = DefaultJobs();
  std::string maxSize;
  std::vector<std::string> excludes;
  std::string baselineFile;
  bool noDeep = false;
  std::vector<std::string> roots;
};

void Fail(const std::string& message) { std::fprintf(stderr, "vestrel-cli: %s\n", message.c_str()); }

std::string Quoted(const std::string& text) { return "'" + EscapeForText(text) + "'"; }

// "1048576", "512K", "4M", "1G" (K, M, G: 1024, 1024², 1024³; either case).
std::optional<std::int64_t> ParseByteSize(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 18) return std::nullopt;
  std::int64_t value = std::stoll(text.substr(0, digits));
  const std::string suffix = text.substr(digits);
  int shift = 0;
  if (suffix == "K" || suffix == "k") shift = 10;
  else if (suffix == "M" || suffix == "m") shift = 20;
  else if (suffix == "G" || suffix == "g") shift = 30;
  else if (!suffix.empty()) return std::nullopt;
  if (value == 0 || value > (std::numeric_limits<std::int64_t>::max() >> shift)) return std::nullopt;
  return value << shift;
}

struct ChosenSignatures {
  SignatureList list;
  std::string source;  // for the summary: where they came from
};

// The signature list for this run, or nullopt after printing why there is
// none worth scanning with.
std::optional<ChosenSignatures> ChooseSignatures(const ScanCommandOptions& options) {
  ChosenSignatures chosen;
  if (!options.signatureFile.empty()) {
    LoadedSignatures loaded = LoadPlainSignatures(options.signatureFile);
    if (loaded.source == DatabaseSource::Unreadable) {
      Fail("cannot read the signature list " + Quoted(options.signatureFile) + ": " + EscapeForText(loaded.problem));
      return std::nullopt;
    }
    chosen.list = std::move(loaded.signatures);
    chosen.source = "the list " + Quoted(options.signatureFile);
  } else {
    if (!options.databaseFile.empty()) {
      // A folder or a file that is not there would quietly give the built-in set.
      struct stat st {};
      const bool found = stat(options.databaseFile.c_str(), &st) == 0;
      if (!found || !S_ISREG(st.st_mode) || access(options.databaseFile.c_str(), R_OK) != 0) {
        Fail("cannot read the database " + Quoted(options.databaseFile) + ": " +
             (!found ? "no such file" : S_ISDIR(st.st_mode) ? "a folder, not a file" : "not a readable file"));
        return std::nullopt;
      }
    }
    const std::string databaseFile =
        options.databaseFile.empty() ? ProgramFolder() + kDatabaseFileName : options.databaseFile;
    LoadedSignatures loaded = LoadSignatures(databaseFile, LoadSettings(true).databasePassword);
    if (loaded.source == DatabaseSource::Unreadable) {
      Fail("cannot read the database " + Quoted(databaseFile) + ": " + EscapeForText(loaded.problem));
      return std::nullopt;
    }
    chosen.source =
        loaded.source == DatabaseSource::Embedded ? "the built-in set" : "the database " + Quoted(databaseFile);
    if (MostLinesUndecodable(loaded)) {
      Fail(std::to_string(loaded.undecodableLines) + " of " + std::to_string(loaded.lines) + " lines of " +
           chosen.source +
           " are empty or do not decrypt to text: a wrong password (database_password in the settings, or "
           "VESTREL_DATABASE_PASSWORD), or a damaged or foreign file? Nothing was scanned");
      return std::nullopt;
    }
    if (loaded.undecodableLines > 0) Fail("warning: " + UndecodableLinesWarning(loaded, chosen.source));
    chosen.list = std::move(loaded.signatures);
  }
  if (chosen.list.empty()) {
    Fail("no signatures in " + chosen.source + ": nothing was scanned");
    return std::nullopt;
  }
  if (const std::string problem = SignatureListProblem(chosen.list); !problem.empty()) {
    Fail("cannot scan with " + chosen.source + ": " + EscapeForText(problem) + ": nothing was scanned");
    return std::nullopt;
  }
  return chosen;
}

// Everything that can be wrong before the walk, checked before it starts: a
// scan that stops half-way, or checks nothing, must not look like a clean one.
struct Prepared {
  FileTypeFilter candidates{std::vector<std::u16string>{}};
  ScanOptions scan;
  std::vector<bool> rootIsFolder;
  ChosenSignatures signatures;
  std::optional<Baseline> baseline;
};

std::optional<Prepared> Prepare(const ScanCommandOptions& options) {
  Prepared prepared;
  for (const std::string& warning : LoadSettings(true).warnings) Fail("warning: " + EscapeForText(warning));
  SetCacheWarningSink([](const std::string& warning) { Fail("warning: " + EscapeForText(warning)); });
  prepared.candidates = FileTypeFilter::Parse(Utf8Decode(options.masks));
  if (const MaskError* error = prepared.candidates.FirstError()) {
    Fail(EscapeForText(error->what()));
    return std::nullopt;
  }
  for (const std::string& exclude : options.excludes) {
    // Reported as the masks' errors are, lower-cased.
    const CompiledMask lowered(LowerCase(Utf8Decode(exclude)));
    if (const MaskError* error = lowered.error()) {
      Fail("--exclude: " + EscapeForText(error->what()));
      return std::nullopt;
    }
    prepared.scan.excludes.push_back(Utf8Decode(exclude));
  }
  prepared.scan.jobs = options.jobs;
  if (!options.maxSize.empty()) {
    const auto size = ParseByteSize(options.maxSize);
    if (!size) {
      Fail("--max-size " + Quoted(options.maxSize) + ": give a number of bytes, or one with K, M or G (as in 4M)");
      return std::nullopt;
    }
    prepared.scan.sizeLimit = *size;
  }
  for (const std::string& root : options.roots) {
    struct stat st {};
    if (stat(root.c_str(), &st) != 0) {
      Fail(Quoted(root) + ": " + (errno == ENOENT || errno == ENOTDIR ? "no such file or folder" : std::strerror(errno)));
      return std::nullopt;
    }
    prepared.rootIsFolder.push_back(S_ISDIR(st.st_mode));
  }
  auto signatures = ChooseSignatures(options);
  if (!signatures) return std::nullopt;
  prepared.signatures = std::move(*signatures);
  if (!options.baselineFile.empty()) {
    std::string error;
    prepared.baseline = Baseline::Read(options.baselineFile, error);
    if (!prepared.baseline) {
      Fail(error);
      return std::nullopt;
    }
  }
  return prepared;
}

int RunScan(const ScanCommandOptions& options) {
  std::optional<Prepared> prepared = Prepare(options);
  if (!prepared) return kExitUsage;
  // The deep pass is on unless the command line or a settings file turns it
  // off; without it the results are exactly those of the other passes.
  const bool deepPass = !options.noDeep && LoadSettings(true).deepScan;
  // The three compiled forms of the list are built side by side: the deep
  // pass's index on a thread of its own, the byte prefilter on another, the
  // index on this one.
  std::optional<DeepSignatures> deep;
  std::exception_ptr deepFailure;
  std::thread deepBuilder;
  if (deepPass) {
    const auto build = [&deep, &deepFailure, &list = prepared->signatures.list] {
      try {
        deep.emplace(list);
        deep->gate();  // its gate too (built on first use otherwise)
      } catch (...) {
        deepFailure = std::current_exception();
      }
    };
    try {
      deepBuilder = std::thread(build);
    } catch (const std::system_error&) {
      build();
    }
  }
  const SignatureIndex index(SignatureList(prepared->signatures.list), SignatureIndex::Prefilter::Ahead);
  if (deepBuilder.joinable()) deepBuilder.join();
  if (deepFailure) std::rethrow_exception(deepFailure);
  prepared->scan.deep = deep ? &*deep : nullptr;

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // A write blocked on a full pipe must finish, not fail: no hit line is lost.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  CommandHostSettings settings;
  settings.format = options.json ? HitFormat::Json : HitFormat::Text;
  settings.showProgress = !options.quiet && isatty(STDERR_FILENO);
  settings.listSkipped = options.listSkipped;
  settings.baseline = prepared->baseline ? &*prepared->baseline : nullptr;
  CommandHost host(settings, gInterrupted);
  Scanner scanner(host, index, prepared->scan);
  const auto start = std::chrono::steady_clock::now();
  try {
    for (std::size_t i = 0; i < options.roots.size() && !gInterrupted.load(); ++i) {
      if (prepared->rootIsFolder[i]) {
        scanner.ScanFolder(options.roots[i], prepared->candidates, true);
      } else {
        scanner.ScanFile(options.roots[i]);  // named on purpose: whatever the masks
      }
    }
  } catch (const MaskError& error) {  // checked above; kept for safety
    host.EndProgress();
    Fail(EscapeForText(error.what()));
    return kExitUsage;
  }
  host.EndProgress();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (host.summary().candidates == 0 && !gInterrupted.load()) {
    Fail("warning: no file matched the masks " + Quoted(options.masks) + ": nothing was checked");
  }
  if (!options.quiet) {
    const std::string signatures = std::to_string(index.size()) + " from " + prepared->signatures.source;
    std::fputs(SummaryText(host.summary(), signatures, seconds, gInterrupted.load()).c_str(), stderr);
  }
  if (gInterrupted.load()) return kExitInterrupted;
  return host.newHits() == 0 ? kExitClean : kExitFlagged;
}

constexpr char kExitCodes[] =
    "Exit status: 0 nothing (new) flagged, 1 something flagged (not known from --baseline), 2 usage error or "
    "nothing that can be scanned (invalid mask, missing path, unusable signatures or baseline), 130 interrupted.";

}  // namespace

void AddScanCommand(CLI::App& app, int* exitStatus) {
  auto options = std::make_shared<ScanCommandOptions>();
  CLI::App* scan = app.add_subcommand("scan", "Scan folders or files for web-page trojans and backdoors");
  scan->footer(kExitCodes);
  scan->add_option("--masks", options->masks,
                   "File-type masks separated by ';', matched against the whole path (a file named as PATH is "
                   "checked whatever its name)")
      ->capture_default_str()
      ->type_name("MASKS");
  auto* signatureOption = scan->add_option(
      "--signatures", options->signatureFile,
      "A plain UTF-8 signature list, one signature a line (blank lines and lines starting with '#' are skipped)")
      ->type_name("FILE");
  scan->add_option("--database", options->databaseFile,
                   "An encrypted signature database file (default: Database_Official_Dic.dll beside the program, "
                   "else the built-in set)")
      ->type_name("FILE")
      ->excludes(signatureOption);
  scan->add_flag("--json", options->json,
                 "Write one JSON object a line (path, signature, sha256, line, column, excerpt, ...) instead of "
                 "path|signature");
  scan->add_flag("-q,--quiet", options->quiet, "No summary and no progress line");
  scan->add_option("-j,--jobs", options->jobs,
                   "Files read and checked at once (default: the number of cores; the output is the same for any "
                   "number)")
      ->check(CLI::Range(1u, 256u))
      ->type_name("N");
  scan->add_flag("--list-skipped", options->listSkipped,
                 "Name every candidate that was not checked, with the reason (too large, unreadable, not "
                 "regular): a line on stderr, or with --json a record {\"skipped\": reason, \"path\": ...}");
  scan->add_option("--max-size", options->maxSize,
                   "Skip files of SIZE bytes or more; SIZE in bytes or with K, M or G, as in 4M (default: 1M, the "
                   "window's limit)")
      ->type_name("SIZE");
  scan->add_option("--exclude", options->excludes,
                   "Leave out files and folders whose path below PATH matches GLOB (a mask as for --masks, as in "
                   "'cache/*' or '*/uploads'); repeatable")
      ->allow_extra_args(false)
      ->type_name("GLOB");
  scan->add_option("--baseline", options->baselineFile,
                   "The JSON Lines output of an earlier 'scan --json': a hit whose path and sha256 appear there is "
                   "known, not printed, and does not make the exit status 1. The file must exist (an empty file "
                   "is an empty baseline)")
      ->type_name("FILE");
  scan->add_flag("--no-deep", options->noDeep,
                 "No deep pass: only the literal text is searched (as with deep_scan = false in the settings)");
  scan->add_option("PATH", options->roots, "Folders to scan, or files to check")->required();
  scan->callback([options, exitStatus] { *exitStatus = RunScan(*options); });
}

std::string ExitCodesText() { return kExitCodes; }

}  // namespace vestrel
