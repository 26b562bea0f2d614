#include "cli/scan_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include "cli/file_digest.h"
#include "cli/installed_signatures.h"
#include "cli/output_format.h"
#include "cli/record_output.h"
#include "cli/scan_roots.h"
#include "cli/stop_signals.h"
#include "scanner/scanner.h"
#include "signatures/signatures.h"

namespace vestrel {
namespace {

constexpr int kExitClean = 0;
constexpr int kExitFlagged = 1;
constexpr int kExitUsage = 2;
constexpr int kExitIncomplete = 3;
constexpr int kExitInterrupted = 130;

// A server's pages and their pictures are seldom larger; a file at the limit
// or over it is reported as skipped, never passed over in silence.
constexpr std::int64_t kCommandSizeLimit = std::int64_t{32} << 20;

// One worker per core: reading and checking files is what a scan spends its
// time on, and the walk itself needs little.
unsigned DefaultJobs() { return std::max(1u, std::thread::hardware_concurrency()); }

struct ScanCommandOptions {
  std::string masks = Utf8Encode(kCommandDefaultMasks);
  std::vector<std::string> signatureFiles;
  std::vector<std::string> addedSignatureFiles;
  std::string databaseFile;
  bool json = false;
  bool quiet = false;
  bool listSkipped = false;
  unsigned jobs = DefaultJobs();
  std::string maxSize;
  std::vector<std::string> excludes;
  std::string baselineFile;
  bool noDeep = false;
  bool noFlow = false;
  bool followLinks = false;
  bool allowEmpty = false;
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
  std::string kind;    // "built-in", "database" or "lists"
  std::vector<std::string> files;
};

// Appends the plain lists to the chosen signatures, in order; false after
// printing which one cannot be read.
bool AddPlainLists(const std::vector<std::string>& files, ChosenSignatures& chosen) {
  for (const std::string& file : files) {
    LoadedSignatures loaded = LoadPlainSignatures(file);
    if (loaded.source == DatabaseSource::Unreadable) {
      Fail("cannot read the signature list " + Quoted(file) + ": " + EscapeForText(loaded.problem));
      return false;
    }
    SignatureList& list = loaded.signatures;
    chosen.list.insert(chosen.list.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    chosen.files.push_back(file);
  }
  return true;
}

// "the list 'a.txt'", "the lists 'a.txt' and 'b.txt'".
std::string ListsText(const std::vector<std::string>& files) {
  std::string text = files.size() == 1 ? "the list " : "the lists ";
  for (std::size_t i = 0; i < files.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == files.size() ? " and " : ", ") + Quoted(files[i]);
  }
  return text;
}

// The signature list for this run, or nullopt after printing why there is
// none worth scanning with.
std::optional<ChosenSignatures> ChooseSignatures(const ScanCommandOptions& options) {
  ChosenSignatures chosen;
  if (!options.signatureFiles.empty()) {
    if (!AddPlainLists(options.signatureFiles, chosen)) return std::nullopt;
    chosen.source = ListsText(options.signatureFiles);
    chosen.kind = "lists";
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
    // The installed search (state folder, program folder, built-in) unless
    // --database names one; the local lists go on top of either.
    InstalledSignatures installed = LoadCommandSignatures(options.databaseFile);
    for (const std::string& warning : installed.warnings) Fail("warning: " + EscapeForText(warning));
    LoadedSignatures& loaded = installed.loaded;
    if (loaded.source == DatabaseSource::Unreadable) {
      Fail(std::string("cannot read the ") + (installed.localListFailed ? "signature list " : "database ") +
           Quoted(loaded.file) + ": " + EscapeForText(loaded.problem));
      return std::nullopt;
    }
    chosen.source = InstalledSourceText(installed);
    chosen.kind = loaded.source == DatabaseSource::Embedded ? "built-in" : "database";
    if (loaded.source != DatabaseSource::Embedded) chosen.files.push_back(loaded.file);
    chosen.files.insert(chosen.files.end(), installed.localLists.begin(), installed.localLists.end());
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
  if (!options.addedSignatureFiles.empty()) {
    if (!AddPlainLists(options.addedSignatureFiles, chosen)) return std::nullopt;
    chosen.source += " and " + ListsText(options.addedSignatureFiles);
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
  std::vector<ScanRoot> roots;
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
  prepared.scan.followLinks = options.followLinks;
  prepared.scan.sizeLimit = kCommandSizeLimit;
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
  }
  prepared.roots = ScanRootsOf(options.roots);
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

// A mask or an exclude that matches nothing is most likely mistyped: a scan
// that checks nothing, or more than meant, must not pass as clean. True
// after saying which matched nothing.
bool ReportUnmatched(const ScanCommandOptions& options, const CommandHost& host,
                     const std::vector<std::size_t>& excludeMatches) {
  bool unmatched = false;
  // Files in a folder that could not be read may well match: that scan is
  // incomplete, which the command says anyway.
  if (host.candidatesInFolders() == 0 && host.summary().skippedFolders() == 0) {
    Fail("no file below the PATHs matched the masks " + Quoted(options.masks) +
         ": nothing was checked (--allow-empty accepts that)");
    unmatched = true;
  }
  for (std::size_t i = 0; i < options.excludes.size(); ++i) {
    if (excludeMatches[i] == 0) {
      Fail("--exclude " + Quoted(options.excludes[i]) + " matched nothing (--allow-empty accepts that)");
      unmatched = true;
    }
  }
  return unmatched;
}

// The signatures as the summaries name them; the digest is of the list
// searched, one signature a line.
SignatureSource SourceOf(const ChosenSignatures& signatures, std::size_t count) {
  SignatureSource source;
  source.count = count;
  source.kind = signatures.kind;
  source.files = signatures.files;
  source.description = signatures.source;
  source.sha256 = SignatureListDigest(signatures.list);
  return source;
}

int RunScan(const ScanCommandOptions& options) {
  std::optional<Prepared> prepared = Prepare(options);
  if (!prepared) return kExitUsage;
  // The deep pass is on unless the command line or a settings file turns it
  // off; without it the results are exactly those of the other passes.
  const Settings passSettings = LoadSettings(true);
  const bool deepPass = !options.noDeep && passSettings.deepScan;
  // The flow pass goes with the deep pass, unless turned off the same ways.
  const FlowPass flowPass = !options.noFlow && passSettings.flowScan ? FlowPass::On : FlowPass::Off;
  // The three compiled forms of the list are built side by side: the deep
  // pass's index on a thread of its own, the byte prefilter on another, the
  // index on this one.
  std::optional<DeepSignatures> deep;
  std::exception_ptr deepFailure;
  std::thread deepBuilder;
  if (deepPass) {
    const auto build = [&deep, &deepFailure, flowPass, &list = prepared->signatures.list] {
      try {
        deep.emplace(list, flowPass);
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

  RecordOutput out(STDOUT_FILENO, "standard output");
  RecordOutput err(STDERR_FILENO, "standard error");
  if (fcntl(STDOUT_FILENO, F_GETFD) < 0) {
    // Hits would go nowhere, or into a file the scan opens in its place.
    Fail("cannot write to standard output: it is closed");
    return kExitUsage;
  }
  const StopSignals signals;
  const std::atomic<bool>& interrupted = StopSignals::requested();

  CommandHostSettings settings;
  settings.out = &out;
  settings.err = &err;
  settings.format = options.json ? HitFormat::Json : HitFormat::Text;
  settings.showProgress = !options.quiet && isatty(STDERR_FILENO);
  settings.listSkipped = options.listSkipped;
  settings.baseline = prepared->baseline ? &*prepared->baseline : nullptr;
  const std::vector<ScanRoot>& roots = prepared->roots;
  CommandHost host(settings, roots, interrupted);
  Scanner scanner(host, index, prepared->scan);
  const auto start = std::chrono::steady_clock::now();
  bool folderWalked = false;
  constexpr int kFolderTest = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
  try {
    for (std::size_t i = 0; i < roots.size() && !host.StopRequested(); ++i) {
      host.BeginRoot(i);
      if (!roots[i].isFolder) {
        scanner.ScanFile(roots[i].path);  // named on purpose: whatever the masks
      } else if (const FileDescriptor folder(open(roots[i].path.c_str(), kFolderTest));
                 !folder.valid() && errno != ENAMETOOLONG) {
        // A walk would end at once, as if the folder were empty. (A path too
        // long to open in one go is the walk's to open piece by piece.)
        host.FolderSkipped(DisplayPath(roots[i].path), SkipReason::FolderUnreadable);
      } else {
        folderWalked = true;
        scanner.ScanFolder(roots[i].path, prepared->candidates, true);
      }
    }
  } catch (const MaskError& error) {  // checked above; kept for safety
    host.EndProgress();
    Fail(EscapeForText(error.what()));
    return kExitUsage;
  }
  host.EndProgress();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (host.OutputFailed()) {
    Fail((out.failed() ? out : err).Problem() + "; the scan was stopped");
    return kExitUsage;
  }
  const bool stopped = interrupted.load();

  const bool matchedNothing =
      !stopped && folderWalked && !options.allowEmpty && ReportUnmatched(options, host, scanner.excludeMatches());
  const ScanSummary& summary = host.summary();
  const SignatureSource source = SourceOf(prepared->signatures, index.size());
  if (!options.quiet) err.Write(SummaryText(summary, source, seconds, stopped));
  // Said even with --quiet: cron mails only what a job prints.
  if (!summary.complete()) err.Write("vestrel-cli: " + IncompleteText(summary, options.listSkipped));
  if (options.json && !options.quiet) out.Write(SummaryJson(summary, source, stopped));
  if (!out.Close() || err.failed()) {
    Fail((out.failed() ? out : err).Problem());
    return kExitUsage;
  }

  if (stopped) return kExitInterrupted;
  if (host.newHits() > 0) return kExitFlagged;
  if (matchedNothing) return kExitUsage;
  if (!summary.complete() || host.namedFilesNotChecked() > 0) return kExitIncomplete;
  return kExitClean;
}

constexpr char kExitCodes[] =
    "Exit status: 0 nothing (new) flagged and every file checked, 1 something flagged (not known from "
    "--baseline), 2 usage error or nothing that can be scanned (invalid mask, missing path, unusable signatures "
    "or baseline, masks or --exclude that matched nothing), or output that could not be written, 3 nothing "
    "flagged but the scan was incomplete (a file or folder that could not be checked: see --list-skipped), 130 "
    "interrupted (a second signal ends the command at once).";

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
      "--signatures", options->signatureFiles,
      "A plain UTF-8 signature list, one signature a line (blank lines and lines starting with '#' are skipped), "
      "instead of the database; repeatable (the lists are joined in order)")
      ->allow_extra_args(false)
      ->type_name("FILE");
  scan->add_option("--database", options->databaseFile,
                   "An encrypted signature database file (default: Database_Official_Dic.dll beside the program, "
                   "else the built-in set)")
      ->type_name("FILE")
      ->excludes(signatureOption);
  scan->add_option("--add-signatures", options->addedSignatureFiles,
                   "A plain signature list searched as well, on top of the database or lists in use; repeatable")
      ->allow_extra_args(false)
      ->type_name("FILE");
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
                 "Name every file or folder that was not checked, or not wholly, with the reason (too large, "
                 "unreadable, folder unreadable, deep view truncated, ...): a line on stderr, or with --json a "
                 "record {\"path\": ..., \"skipped\": reason}");
  scan->add_option("--max-size", options->maxSize,
                   "Skip files of SIZE bytes or more (reported, and the scan is incomplete); SIZE in bytes or "
                   "with K, M or G, as in 4M (default: 32M)")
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
  scan->add_flag("--no-flow", options->noFlow,
                 "No flow pass after the deep pass: constants and request input are not followed through "
                 "variables (as with flow_scan = false in the settings)");
  scan->add_flag("--follow-links", options->followLinks,
                 "Read files reached through a symbolic link that leads out of the scanned folder (else they "
                 "are skipped as 'link outside the scan')");
  scan->add_flag("--allow-empty", options->allowEmpty,
                 "Masks that match no file and --exclude patterns that match nothing are no error");
  scan->add_option("PATH", options->roots, "Folders to scan, or files to check")->required();
  scan->callback([options, exitStatus] { *exitStatus = RunScan(*options); });
}

std::string ExitCodesText() { return kExitCodes; }

// --- Shared with `watch` ----------------------------------------------------

struct SharedScanOptions {
  ScanCommandOptions options;
};

std::shared_ptr<SharedScanOptions> AddSharedScanOptions(CLI::App* command, const std::string& pathHelp) {
  auto shared = std::make_shared<SharedScanOptions>();
  ScanCommandOptions& options = shared->options;
  command->add_option("--masks", options.masks, "File-type masks separated by ';', matched against the whole path")
      ->capture_default_str()
      ->type_name("MASKS");
  auto* signatureOption =
      command->add_option("--signatures", options.signatureFiles,
                          "A plain UTF-8 signature list instead of the database, as for scan; repeatable")
          ->allow_extra_args(false)
          ->type_name("FILE");
  command->add_option("--database", options.databaseFile, "An encrypted signature database file, as for scan")
      ->type_name("FILE")
      ->excludes(signatureOption);
  command->add_option("--add-signatures", options.addedSignatureFiles,
                      "A plain signature list searched as well; repeatable")
      ->allow_extra_args(false)
      ->type_name("FILE");
  command->add_flag("--json", options.json, "Write one JSON object a line, as scan does, with its \"trigger\"");
  command->add_flag("-q,--quiet", options.quiet, "No messages but hits, files not checked and errors");
  command->add_option("-j,--jobs", options.jobs, "Files read and checked at once in a walk of every folder")
      ->check(CLI::Range(1u, 256u))
      ->type_name("N");
  command->add_flag("--list-skipped", options.listSkipped,
                    "Name also the files that were gone before they could be checked (every other file not "
                    "checked is named anyway)");
  command->add_option("--max-size", options.maxSize,
                      "Skip files of SIZE bytes or more (reported); SIZE in bytes or with K, M or G (default: 32M)")
      ->type_name("SIZE");
  command->add_option("--exclude", options.excludes,
                      "Leave out files and folders whose path below PATH matches GLOB, as for scan; repeatable")
      ->allow_extra_args(false)
      ->type_name("GLOB");
  command->add_option("--baseline", options.baselineFile,
                      "Hits of the JSON Lines output of an earlier 'scan --json' are known and not printed")
      ->type_name("FILE");
  command->add_flag("--no-deep", options.noDeep, "No deep pass: only the literal text is searched");
  command->add_flag("--follow-links", options.followLinks,
                    "Read files reached through a symbolic link that leads out of the watched folder");
  command->add_option("PATH", options.roots, pathHelp)->required();
  return shared;
}

std::optional<PreparedScan> PrepareSharedScan(const SharedScanOptions& shared) {
  const ScanCommandOptions& options = shared.options;
  std::optional<Prepared> prepared = Prepare(options);
  if (!prepared) return std::nullopt;
  PreparedScan result;
  result.candidates = std::move(prepared->candidates);
  result.scan = prepared->scan;
  result.roots = std::move(prepared->roots);
  result.baseline = std::move(prepared->baseline);
  result.json = options.json;
  result.quiet = options.quiet;
  result.listSkipped = options.listSkipped;
  if (!options.noDeep && LoadSettings(true).deepScan) {
    result.deep = std::make_unique<DeepSignatures>(prepared->signatures.list);
    result.deep->gate();
  }
  result.scan.deep = result.deep.get();
  result.index = std::make_unique<SignatureIndex>(SignatureList(prepared->signatures.list),
                                                  SignatureIndex::Prefilter::Ahead);
  result.source = SourceOf(prepared->signatures, result.index->size());
  return result;
}

}  // namespace vestrel
