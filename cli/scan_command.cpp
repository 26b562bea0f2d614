/*
 * Turns the options of `scan` into one run and its exit status, and lends the same options and
 * checks to `watch`. The parser fills a ScanCommandOptions; RunScan copies it, merges the site
 * file into the copy, has Prepare check it, walks the roots through a Scanner that reports to a
 * CommandHost, then writes the state, the summaries and the metrics. The merge must come before
 * Prepare, which reads the merged roots, masks and limits. For `watch`, PrepareSharedScan runs
 * Prepare alone and hands over its results with the signatures already compiled.
 */
#include "cli/scan_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "cli/baseline.h"
#include "cli/byte_size.h"
#include "cli/command_host.h"
#include "cli/file_digest.h"
#include "cli/incremental_state_file.h"
#include "cli/installed_signatures.h"
#include "cli/metrics.h"
#include "cli/output_format.h"
#include "cli/quarantine.h"
#include "cli/record_output.h"
#include "cli/scan_roots.h"
#include "cli/site_config.h"
#include "cli/standard_streams.h"
#include "cli/stop_signals.h"
#include "scanner/scanner.h"
#include "signatures/signatures.h"
#include "vestrel_version.h"

namespace vestrel {
namespace {

// kExitUsage also stands for failed output, failed metrics and flagged files that could not be
// quarantined. 130 is the shell convention for an interrupt, 128 + 2 (SIGINT).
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

// The values as parsed, before they are checked: sizes, masks and excludes stay text until Prepare
// parses them. The parser is bound to these fields by reference, so the object must live until
// parsing and the command's callback are done.
struct ScanCommandOptions {
  std::string masks = Utf8Encode(kCommandDefaultMasks);
  std::vector<std::string> signatureFiles;
  std::vector<std::string> addedSignatureFiles;
  std::string databaseFile;
  bool json = false;
  bool quiet = false;
  bool listSkipped = false;
  // hardware_concurrency may return 0 where the number of cores is not known; DefaultJobs then
  // gives 1.
  unsigned jobs = DefaultJobs();
  // Empty means not given: the site file's size applies then, and without one kCommandSizeLimit.
  std::string maxSize;
  std::vector<std::string> excludes;
  std::string baselineFile;
  bool noDeep = false;
  bool noFlow = false;
  bool noCache = false;
  bool followLinks = false;
  bool allowEmpty = false;
  std::string quarantineFolder;
  std::vector<std::string> roots;
  // A site file: the folder and options of a scheduled scan.
  std::string siteConfigFile;
  // masks starts with a default, so its text cannot tell whether the user gave it; ApplySiteConfig
  // needs to know.
  bool masksGiven = false;
  std::string metricsFile;
  // Incremental re-scans (see incremental_state_file.h).
  std::string incrementalState;
  unsigned fullCheckAfterDays = 7;
  bool fullCheckAfterGiven = false;  // on the command line, where it wins over a site file's
};

// Prints only: the caller still has to return or set a status, and warnings go through here too.
// The message goes out as it is, so text from files or paths has to be escaped before it gets
// here.
void Fail(const std::string& message) { std::fprintf(stderr, "vestrel-cli: %s\n", message.c_str()); }

std::string Quoted(const std::string& text) { return "'" + EscapeForText(text) + "'"; }

// What ChooseSignatures settled on: list is what is searched, the other fields say where it came
// from, for messages and summaries.
struct ChosenSignatures {
  SignatureList list;
  std::string source;  // for the summary: where they came from
  std::string kind;    // "built-in", "database" or "lists"
  // The built-in set adds no path, so this stays empty when no other list is used with it.
  std::vector<std::string> files;
};

// Appends the plain lists to the chosen signatures, in order; false after
// printing which one cannot be read.
bool AddPlainLists(const std::vector<std::string>& files, ChosenSignatures& chosen) {
  for (const std::string& file : files) {
    LoadedSignatures loaded = LoadPlainSignatures(file);
    if (loaded.source == DatabaseSource::Unreadable) {
      // The lists before the failed one stay appended; that does no harm, because ChooseSignatures
      // drops chosen whenever this returns false.
      Fail("cannot read the signature list " + Quoted(file) + ": " + EscapeForText(loaded.problem));
      return false;
    }
    SignatureList& list = loaded.signatures;
    // Moves the strings, since loaded is not used again. Duplicates are kept here: a signature
    // that stands in two lists is appended twice.
    chosen.list.insert(chosen.list.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    chosen.files.push_back(file);
  }
  return true;
}

// "the list 'a.txt'", "the lists 'a.txt' and 'b.txt'".
std::string ListsText(const std::vector<std::string>& files) {
  std::string text = files.size() == 1 ? "the list " : "the lists ";
  for (std::size_t i = 0; i < files.size(); ++i) {
    // For three files the separators are "", ", " and " and ", which gives "the lists 'a', 'b' and
    // 'c'". Both calls come after a check that files is not empty.
    text += (i == 0 ? "" : i + 1 == files.size() ? " and " : ", ") + Quoted(files[i]);
  }
  return text;
}

// The signature list for this run, or nullopt after printing why there is
// none worth scanning with.
std::optional<ChosenSignatures> ChooseSignatures(const ScanCommandOptions& options) {
  ChosenSignatures chosen;
  // --signatures replaces the whole installed search: neither the database nor the installed local
  // lists are loaded in this branch, only the named files.
  if (!options.signatureFiles.empty()) {
    if (!AddPlainLists(options.signatureFiles, chosen)) return std::nullopt;
    chosen.source = ListsText(options.signatureFiles);
    chosen.kind = "lists";
  } else {
    if (!options.databaseFile.empty()) {
      // A folder or a file that is not there would quietly give the built-in set.
      struct stat st {};
      const bool found = stat(options.databaseFile.c_str(), &st) == 0;
      // st holds something only when stat succeeded, so !found has to be tested first, here and in
      // the message below. access asks whether the file can be read before any loading starts.
      if (!found || !S_ISREG(st.st_mode) || access(options.databaseFile.c_str(), R_OK) != 0) {
        Fail("cannot read the database " + Quoted(options.databaseFile) + ": " +
             (!found                ? "no such file"
              : S_ISDIR(st.st_mode) ? "a folder, not a file"
                                    : "not a readable file"));
        return std::nullopt;
      }
    }
    // The installed search (state folder, program folder, built-in) unless
    // --database names one; the local lists go on top of either.
    InstalledSignatures installed = LoadCommandSignatures(options.databaseFile);
    for (const std::string& warning : installed.warnings) Fail("warning: " + EscapeForText(warning));
    LoadedSignatures& loaded = installed.loaded;
    if (loaded.source == DatabaseSource::Unreadable) {
      // One result covers the database and the local lists; localListFailed says which of the two
      // loaded.file names, so the message points at the right file.
      Fail(std::string("cannot read the ") + (installed.localListFailed ? "signature list " : "database ") +
           Quoted(loaded.file) + ": " + EscapeForText(loaded.problem));
      return std::nullopt;
    }
    chosen.source = InstalledSourceText(installed);
    // Local and added lists leave the kind as it is: the built-in set with a list on top is still
    // "built-in", and only files and source show the list.
    chosen.kind = loaded.source == DatabaseSource::Embedded ? "built-in" : "database";
    if (loaded.source != DatabaseSource::Embedded) chosen.files.push_back(loaded.file);
    chosen.files.insert(chosen.files.end(), installed.localLists.begin(), installed.localLists.end());
    // With a wrong password hardly any real signature would be left, and the scan would look
    // clean. So a mostly undecodable database ends the run here, while a smaller number of bad
    // lines gives the warning further down and the scan goes on.
    if (MostLinesUndecodable(loaded)) {
      Fail(std::to_string(loaded.undecodableLines) + " of " + std::to_string(loaded.lines) + " lines of " +
           chosen.source +
           " are empty or do not decrypt to text: a wrong password (database_password in the settings, or "
           "VESTREL_DATABASE_PASSWORD), or a damaged or foreign file? Nothing was scanned");
      return std::nullopt;
    }
    if (loaded.undecodableLines > 0) Fail("warning: " + UndecodableLinesWarning(loaded, chosen.source));
    // Moved out only now, because the checks and the warning above still read loaded.
    chosen.list = std::move(loaded.signatures);
  }
  if (!options.addedSignatureFiles.empty()) {
    if (!AddPlainLists(options.addedSignatureFiles, chosen)) return std::nullopt;
    chosen.source += " and " + ListsText(options.addedSignatureFiles);
  }
  // Tested after all lists are joined, so an empty database passes when --add-signatures brings at
  // least one signature. An empty list would flag nothing in any file, which must not be taken for
  // a clean result.
  if (chosen.list.empty()) {
    Fail("no signatures in " + chosen.source + ": nothing was scanned");
    return std::nullopt;
  }
  // Judges the joined list, so a problem in an added list is found here as well; chosen.source
  // names all the sources by then.
  if (const std::string problem = SignatureListProblem(chosen.list); !problem.empty()) {
    Fail("cannot scan with " + chosen.source + ": " + EscapeForText(problem) + ": nothing was scanned");
    return std::nullopt;
  }
  return chosen;
}

// Everything that can be wrong before the walk, checked before it starts: a
// scan that stops half-way, or checks nothing, must not look like a clean one.
struct Prepared {
  // Starts without masks; Prepare replaces it with the parsed ones.
  FileTypeFilter candidates{std::vector<std::u16string>{}};
  ScanOptions scan;
  std::vector<ScanRoot> roots;
  ChosenSignatures signatures;
  std::optional<Baseline> baseline;
  std::optional<Quarantine> quarantine;
  // Set by RunScan once Prepare has returned, not by Prepare itself; it stays empty for `watch`.
  std::optional<SiteConfig> site;
};

// Reads the site file and takes the site's folder and options from it; the
// command line's --masks, --max-size and --no-deep win, its --exclude
// patterns are added. False after saying what is wrong.
bool ApplySiteConfig(ScanCommandOptions& options, std::optional<SiteConfig>& site) {
  // The roots come from PATH or from the site file, not from both. The parser leaves PATH optional
  // because of --site-config, so the case where neither is given has to be caught here.
  if (options.siteConfigFile.empty()) {
    if (options.roots.empty()) Fail("give a PATH to scan, or --site-config FILE");
    return !options.roots.empty();
  }
  if (!options.roots.empty()) {
    Fail("--site-config names the site's folder: give no PATH with it");
    return false;
  }
  std::string error;
  site = ReadSiteConfig(options.siteConfigFile, error);
  if (!site) {
    Fail(error);
    return false;
  }
  // stat follows links, so a link to a folder is accepted. Unlike a PATH, which may name a single
  // file, the site's path must be a folder.
  if (struct stat st{}; ::stat(site->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Fail("the site file " + Quoted(options.siteConfigFile) + " names the folder " + Quoted(site->path) +
         ", which is not there");
    return false;
  }
  options.roots = {site->path};
  // A site value fills in only what the command line left open: with --max-size 4M and 8M in the
  // site file, 4M stays. The site's deep switch is not merged here; RunScan reads it from site.
  if (site->masks && !options.masksGiven) options.masks = *site->masks;
  if (site->maxSize && options.maxSize.empty()) options.maxSize = *site->maxSize;
  if (site->fullCheckEveryDays && !options.fullCheckAfterGiven)
    options.fullCheckAfterDays = static_cast<unsigned>(*site->fullCheckEveryDays);
  // The site's patterns go in front of those from the command line. From here on they are treated
  // alike, so a site pattern that matches nothing is reported by ReportUnmatched too.
  options.excludes.insert(options.excludes.begin(), site->excludes.begin(), site->excludes.end());
  return true;
}

// Each failed check prints its reason and gives nullopt, so the caller only has to stop. The
// quarantine comes last because opening it may create the folder: a mistake in another option is
// found before anything is made on disk.
std::optional<Prepared> Prepare(const ScanCommandOptions& options) {
  Prepared prepared;
  // The metrics name is tested first; FailedBeforeScan tests it again and writes no file under a
  // name that cannot be used.
  if (!options.metricsFile.empty()) {
    if (const std::string problem = MetricsFileProblem(options.metricsFile); !problem.empty()) {
      Fail("--metrics " + Quoted(options.metricsFile) + ": " + problem);
      return std::nullopt;
    }
  }
  // Settings are loaded again later for the pass switches, and those calls ignore the warnings, so
  // they have to be printed here.
  for (const std::string& warning : LoadSettings(true).warnings) Fail("warning: " + EscapeForText(warning));
  // Has to be set before the signatures are compiled, which both RunScan and PrepareSharedScan do
  // after this. The lambda captures nothing, so it stays valid when Prepare has returned.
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
    // The scan gets the pattern in its given case; the lower-cased one only served the test. The
    // order must stay that of options.excludes, because ReportUnmatched reads excludeMatches[i] as
    // the count for options.excludes[i].
    prepared.scan.excludes.push_back(Utf8Decode(exclude));
  }
  prepared.scan.jobs = options.jobs;
  prepared.scan.followLinks = options.followLinks;
  // The default is 32 << 20 = 33554432 bytes, replaced below when a size was given.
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
    // Every root is tested before the first one is walked, so a mistyped last PATH is not found
    // only after hours of scanning. stat follows links, so a dangling link counts as missing.
    if (stat(root.c_str(), &st) != 0) {
      Fail(Quoted(root) + ": " +
           (errno == ENOENT || errno == ENOTDIR ? "no such file or folder" : std::strerror(errno)));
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
    // Going on without the baseline would print every known hit as new, so one that cannot be read
    // ends the run.
    if (!prepared.baseline) {
      Fail(error);
      return std::nullopt;
    }
  }
  if (!options.quarantineFolder.empty()) {
    std::string problem;
    std::optional<QuarantineFolder> folder = OpenQuarantineFolder(options.quarantineFolder, true, problem);
    if (!folder) {
      Fail("--quarantine " + Quoted(options.quarantineFolder) + ": " + EscapeForText(problem) +
           ": nothing was scanned");
      return std::nullopt;
    }
    // Files moved into a quarantine below a scanned folder could be met again by this walk or the
    // next. The test needs both the opened folder and the roots, so it cannot come earlier.
    if (const ScanRoot* root = OverlappingRoot(*folder, prepared.roots)) {
      // Only a folder that this run made is removed; one that was there before is left alone.
      // rmdir removes nothing but an empty folder.
      if (folder->made) ::rmdir(folder->path.c_str());  // empty: made a moment ago
      Fail("--quarantine " + Quoted(options.quarantineFolder) + " and the PATH " + Quoted(root->path) +
           " overlap (one lies in the other): keep the quarantine outside the scanned folders; nothing was "
           "scanned");
      return std::nullopt;
    }
    prepared.quarantine.emplace(std::move(*folder));
  }
  return prepared;
}

// A mask or an exclude that matches nothing is most likely mistyped: a scan
// that checks nothing, or more than meant, must not pass as clean. True
// after saying which matched nothing.
bool ReportUnmatched(const ScanCommandOptions& options, const CommandHost& host,
                     const std::vector<std::size_t>& excludeMatches) {
  // Goes through the masks and every exclude before it returns, so that one run shows all the
  // mistakes. The masks are judged together, the excludes one by one.
  bool unmatched = false;
  // Files in a folder that could not be read may well match: that scan is
  // incomplete, which the command says anyway.
  if (host.candidatesInFolders() == 0 && host.summary().skippedFolders() == 0) {
    Fail("no file below the PATHs matched the masks " + Quoted(options.masks) +
         ": nothing was checked (--allow-empty accepts that)");
    unmatched = true;
  }
  for (std::size_t i = 0; i < options.excludes.size(); ++i) {
    // Needs one count for each exclude, in the order in which Prepare passed them to the scanner.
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
  // The caller supplies count: `scan` passes the length of the list, `watch` the size of its
  // compiled index.
  SignatureSource source;
  source.count = count;
  source.kind = signatures.kind;
  source.files = signatures.files;
  source.description = signatures.source;
  // RunScan puts the same digest into the incremental context, so the summary and the state name a
  // signature list alike.
  source.sha256 = SignatureListDigest(signatures.list);
  return source;
}

// Writes the figures of a scan that ended with status; false after saying
// why they could not be written.
bool WriteMetrics(const ScanCommandOptions& options, const ScanFigures& figures, MetricsLabels labels) {
  // A run that failed on its site file has no name from it, so the label is derived from the path
  // given to --site-config.
  if (labels.site.empty() && !options.siteConfigFile.empty()) labels.site = SiteNameOf(options.siteConfigFile);
  if (const std::string problem = WriteMetricsFile(options.metricsFile, MetricsText(figures, labels));
      !problem.empty()) {
    Fail("cannot write the metrics file " + Quoted(options.metricsFile) + ": " + problem);
    return false;
  }
  return true;
}

// A scan that could not start: monitoring learns it from the metrics file
// (exit status 2, not complete) as soon as from the unit.
int FailedBeforeScan(const ScanCommandOptions& options) {
  // The name is tested again because it may be what Prepare failed on, and because a failed
  // ApplySiteConfig comes before Prepare has tested it at all.
  if (!options.metricsFile.empty() && MetricsFileProblem(options.metricsFile).empty()) {
    const ScanSummary nothing;
    ScanFigures figures;
    // figures only points to the summary, so nothing has to live until WriteMetrics has returned.
    figures.summary = &nothing;
    figures.exitStatus = kExitUsage;
    figures.endedAt = static_cast<std::int64_t>(std::time(nullptr));
    MetricsLabels labels;
    // There are no prepared roots at this point, so the labels are made from the options. They
    // stay empty when the site file could not be used, as it had not named a folder yet.
    for (const std::string& root : options.roots) labels.roots.push_back(CleanPath(root));
    // The result can be ignored: the status is kExitUsage whether the file was written or not.
    WriteMetrics(options, figures, labels);
  }
  return kExitUsage;
}

// Works on a copy because ApplySiteConfig rewrites roots, masks, limits and excludes. The steps
// after it must read options, not given, or they would miss what the site file set.
int RunScan(const ScanCommandOptions& given) {
  ScanCommandOptions options = given;
  std::optional<SiteConfig> site;
  if (!ApplySiteConfig(options, site)) return FailedBeforeScan(options);
  std::optional<Prepared> prepared = Prepare(options);
  if (!prepared) return FailedBeforeScan(options);
  prepared->site = std::move(site);
  // The deep pass is on unless the command line, the site file or a
  // settings file turns it off; without it the results are exactly those
  // of the other passes.
  const Settings passSettings = LoadSettings(true);
  // deep is an optional: the && asks whether the site file sets it, the * reads the value. So deep
  // = true in the site file wins over deep_scan = false in the settings, while --no-deep turns the
  // pass off whatever either says.
  const bool deepPass =
      !options.noDeep && (prepared->site && prepared->site->deep ? *prepared->site->deep : passSettings.deepScan);
  // The flow pass goes with the deep pass, unless turned off the same ways.
  const FlowPass flowPass = !options.noFlow && passSettings.flowScan ? FlowPass::On : FlowPass::Off;
  // The compiled signatures are built only when a file needs a check: an
  // incremental re-scan that passes over every file never pays for them.
  const EngineOptions engine{deepPass, flowPass, MatcherOptionsFromEnvironment(!options.noCache)};
  std::optional<CompiledSignatures> compiled;
  // A second call would destroy the CompiledSignatures that the earlier matchers came from, so the
  // callback given to the scanner looks at compiled first. The lambda holds references to
  // compiled, engine and the list, which all live until RunScan returns.
  const auto buildMatchers = [&compiled, &engine, &list = prepared->signatures.list] {
    compiled.emplace(list, engine);
    return compiled->matchers();
  };
  const bool incremental = !options.incrementalState.empty();
  // Without a state there are no unchanged files to pass over, so the signatures are compiled at
  // once. That happens before the clock starts; in an incremental scan, compiling on demand counts
  // towards the seconds shown.
  if (!incremental) buildMatchers();
  IncrementalContext context;
  std::optional<PreviousState> previous;
  std::optional<IncrementalScan> incrementalScan;
  if (incremental) {
    // The context holds what an earlier verdict depends on: version, signatures, masks, limits and
    // passes. It is handed over both when the old state is read and when the new one is written. A
    // new option that can change a verdict belongs here as well, or files found clean under the
    // old setting could be passed over.
    context.engineVersion = VESTREL_VERSION;
    context.signaturesSha256 = SignatureListDigest(prepared->signatures.list);
    context.masks = options.masks;
    context.excludes = options.excludes;
    context.sizeLimit = prepared->scan.sizeLimit;
    context.deep = deepPass;
    // The flow pass runs only along with the deep pass, so it counts as off without it: --no-deep
    // alone and --no-deep with --no-flow give the same context.
    context.flow = deepPass && flowPass == FlowPass::On;
    context.followLinks = options.followLinks;
    for (const ScanRoot& root : prepared->roots) context.roots.push_back(root.path);
    // Files changed from here on are read again next time (see
    // IncrementalScan::kSafetyMarginNs).
    const std::int64_t startedNs = NowNs();
    previous = ReadPreviousState(options.incrementalState, context, options.fullCheckAfterDays, startedNs,
                                 [](const std::string& warning) { Fail("warning: " + warning); });
    if (!previous->fullCheckReason.empty() && !options.quiet) {
      Fail("every file is checked: " + previous->fullCheckReason);
    }
    // Without a usable state the pointer is null and there is nothing to compare files with.
    // Otherwise it points into previous, which must therefore stay in place until the state has
    // been written.
    incrementalScan.emplace(previous->state ? &*previous->state : nullptr, startedNs);
    prepared->scan.incremental = &*incrementalScan;
  }

  RecordOutput out(STDOUT_FILENO, "standard output");
  RecordOutput err(STDERR_FILENO, "standard error");
  if (StandardOutputClosed()) {
    // Hits would go nowhere, or into a file the scan opens in its place.
    Fail("cannot write to standard output: it is closed");
    return kExitUsage;
  }
  const StopSignals signals;
  const std::atomic<bool>& interrupted = StopSignals::requested();

  CommandHostSettings settings;
  // The host writes through these two objects rather than its own, so a write that fails during
  // the walk can be read from out and err afterwards.
  settings.out = &out;
  settings.err = &err;
  settings.format = options.json ? HitFormat::Json : HitFormat::Text;
  // The progress line is for a terminal only; in a log or a cron mail it would just be noise.
  settings.showProgress = !options.quiet && isatty(STDERR_FILENO);
  settings.listSkipped = options.listSkipped;
  settings.baseline = prepared->baseline ? &*prepared->baseline : nullptr;
  settings.quarantine = prepared->quarantine ? &*prepared->quarantine : nullptr;
  const std::vector<ScanRoot>& roots = prepared->roots;
  CommandHost host(settings, roots, interrupted);
  // The callback gives the matchers that exist already or compiles them at the first call, which
  // is how an incremental scan puts the work off until a file needs a check.
  Scanner scanner(
      host, [&] { return compiled ? compiled->matchers() : buildMatchers(); }, prepared->scan);
  const auto start = std::chrono::steady_clock::now();
  // Set once a folder is really walked. Masks do not apply to files named as PATH, so a run over
  // such files alone is not blamed for masks that matched nothing.
  bool folderWalked = false;
  // O_DIRECTORY makes the open fail on anything that is not a folder. The descriptor is only a
  // test: ScanFolder is given the path, not the descriptor.
  constexpr int kFolderTest = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
  try {
    // The stop is asked for before each root, so an interrupt during one root keeps the next from
    // being started.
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
  // Comes before any further message, so that none of them lands on the progress line.
  host.EndProgress();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Returns before the state is written: after a scan whose hits may not have been read, the next
  // run starts from the old state.
  if (host.OutputFailed()) {
    Fail((out.failed() ? out : err).Problem() + "; the scan was stopped");
    return kExitUsage;
  }
  // Read once, so that the state, the summary and the exit status agree even if a signal arrives
  // while they are being written.
  const bool stopped = interrupted.load();

  // A walk that was stopped says nothing about patterns it had not reached yet, so
  // ReportUnmatched, which also prints, is called only after a full one.
  const bool matchedNothing =
      !stopped && folderWalked && !options.allowEmpty && ReportUnmatched(options, host, scanner.excludeMatches());
  ScanSummary summary = host.summary();
  if (incremental) {
    summary.incremental = true;
    summary.fullCheckReason = previous->fullCheckReason;
    // A scan that did not end leaves the state as it was: what it did not
    // reach must not lose its record, nor may a half walk pass for a full
    // check.
    if (stopped) {
      Fail("the state " + Quoted(options.incrementalState) + " is left as it was (the scan did not end)");
    } else if (!incrementalScan->SameAsPrevious()) {
      // The time of the last full check is carried on until a scan runs without an old state,
      // which is then a full check itself. With a full check on day 0 and the default of 7 days,
      // the scans up to day 7 keep writing day 0; once it is older than that, every file is read
      // and the new start time is stored.
      const std::int64_t lastFull = previous->state ? previous->lastFullCheckNs : incrementalScan->startedNs();
      if (const std::string problem = WriteState(options.incrementalState, *incrementalScan, context, lastFull);
          !problem.empty()) {
        Fail("warning: cannot write the state " + Quoted(options.incrementalState) + ": " + EscapeForText(problem) +
             "; the next scan checks every file");
      }
    }
  }
  const SignatureSource source = SourceOf(prepared->signatures, prepared->signatures.list.size());
  // The text summary goes to standard error, which leaves standard output to the records. The
  // results of these writes are not looked at one by one: err remembers a failure, and it is
  // tested after the close.
  if (!options.quiet) err.Write(SummaryText(summary, source, seconds, stopped));
  // Said even with --quiet: cron mails only what a job prints.
  if (!summary.complete()) err.Write("vestrel-cli: " + IncompleteText(summary, options.listSkipped));
  if (summary.quarantineFailed > 0) {
    err.Write("vestrel-cli: " + std::to_string(summary.quarantineFailed) +
              " flagged file(s) could not be quarantined (see the messages above)\n");
  }
  // Written after all hits, so the summary is the last record on standard output.
  if (options.json && !options.quiet) out.Write(SummaryJson(summary, source, stopped));
  // The close comes before the status is chosen: a disk that turns out to be full only now must
  // give 2, not a 0 or 1 that says the records arrived. Nothing can be written to out after this.
  if (!out.Close() || err.failed()) {
    Fail((out.failed() ? out : err).Problem());
    return kExitUsage;
  }

  // The first case that holds decides. Two new hits and an unreadable folder give 1, not 3; if one
  // of those hits could not be quarantined, the result is 2; a stopped scan gives 130 whatever it
  // found.
  int status = kExitClean;
  if (stopped) status = kExitInterrupted;
  // A file that should have gone and did not is no success of any kind.
  else if (summary.quarantineFailed > 0) status = kExitUsage;
  else if (host.newHits() > 0) status = kExitFlagged;
  else if (matchedNothing) status = kExitUsage;
  else if (!summary.complete() || host.namedFilesNotChecked() > 0) status = kExitIncomplete;
  if (!options.metricsFile.empty()) {
    ScanFigures figures;
    figures.summary = &summary;
    figures.signatures = source.count;
    figures.seconds = seconds;
    // Kept apart from the status, which hides it: a scan that ends with 1 may still have left
    // files unchecked.
    figures.complete = summary.complete() && host.namedFilesNotChecked() == 0 && !stopped;
    figures.exitStatus = status;
    figures.endedAt = static_cast<std::int64_t>(std::time(nullptr));
    MetricsLabels labels;
    if (prepared->site) labels.site = prepared->site->name;
    for (const ScanRoot& root : roots) labels.roots.push_back(root.path);
    // A failed metrics file replaces even status 1, since monitoring would otherwise go on reading
    // old figures.
    if (!WriteMetrics(options, figures, labels)) return kExitUsage;
  }
  return status;
}

// Shown as the footer of `scan` and returned by ExitCodesText. It has to be kept in step with the
// order of cases in RunScan.
constexpr char kExitCodes[] =
    "Exit status: 0 nothing (new) flagged and every file checked, 1 something flagged (not known from "
    "--baseline), 2 usage error or nothing that can be scanned (invalid mask, missing path, unusable signatures "
    "or baseline, a site file with a mistake, a --metrics name that cannot be used, masks or --exclude that "
    "matched nothing), or output or metrics that could not be written, 3 nothing "
    "flagged but the scan was incomplete (a file or folder that could not be checked: see --list-skipped), 130 "
    "interrupted (a second signal ends the command at once). With --quarantine, a flagged file that could not be "
    "moved gives 2.";

}  // namespace

// The callback holds a share of options, which keeps the fields alive for as long as the
// subcommand exists. exitStatus is a plain pointer, so its target must outlive the parsing, during
// which the scan runs.
void AddScanCommand(CLI::App& app, int* exitStatus) {
  auto options = std::make_shared<ScanCommandOptions>();
  CLI::App* scan = app.add_subcommand("scan", "Scan folders or files for web-page trojans and backdoors");
  scan->footer(kExitCodes);
  scan->add_option("--masks", options->masks,
                   "File-type masks separated by ';', matched against the whole path (a file named as PATH is "
                   "checked whatever its name)")
      ->capture_default_str()
      ->type_name("MASKS");
  // Without allow_extra_args(false) a repeatable option takes the words after it as well: in
  // "--signatures a.txt /srv/www" the folder would be read as a second list and no PATH would be
  // left. The other repeatable options need it for the same reason.
  auto* signatureOption = scan->add_option("--signatures", options->signatureFiles,
                                           "A plain UTF-8 signature list, one signature a line (blank lines and lines "
                                           "starting with '#' are skipped), "
                                           "instead of the database; repeatable (the lists are joined in order)")
                              ->allow_extra_args(false)
                              ->type_name("FILE");
  // The parser refuses --database together with --signatures, so ChooseSignatures need not settle
  // which one wins.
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
  // The range is checked by the parser, so Prepare passes the number on without a test of its own;
  // 0 workers cannot be asked for.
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
                   "The JSON Lines output of an earlier 'scan --json', or the baseline 'baseline accept' writes: a "
                   "hit whose path and sha256 appear there is known, not printed, and does not make the exit status "
                   "1. The file must exist (an empty file is an empty baseline) and be yours or root's, writable by "
                   "no one else")
      ->type_name("FILE");
  scan->add_flag("--no-deep", options->noDeep,
                 "No deep pass: only the literal text is searched (as with deep_scan = false in the settings)");
  scan->add_flag("--no-flow", options->noFlow,
                 "No flow pass after the deep pass: constants and request input are not followed through "
                 "variables (as with flow_scan = false in the settings)");
  scan->add_flag("--no-cache", options->noCache,
                 "Compile the signatures' byte matchers afresh and keep them nowhere (else they are kept in "
                 "$XDG_CACHE_HOME/vestrel or ~/.cache/vestrel for the next scan)");
  scan->add_flag("--follow-links", options->followLinks,
                 "Read files reached through a symbolic link that leads out of the scanned folder (else they "
                 "are skipped as 'link outside the scan')");
  scan->add_flag("--allow-empty", options->allowEmpty,
                 "Masks that match no file and --exclude patterns that match nothing are no error");
  scan->add_option("--quarantine", options->quarantineFolder,
                   "Move each new flagged file into DIR (made with mode 700 when missing; refused when it is a "
                   "link, another user's, or open to group or others), under its sha256 with a JSON record of "
                   "where it was; a file that cannot be moved stays in place and makes the exit status 2 (see "
                   "'vestrel-cli quarantine')")
      ->type_name("DIR");
  scan->add_option("--site-config", options->siteConfigFile,
                   "A site file (as /etc/vestrel/sites/NAME.conf): the site's folder and its scan options (masks, "
                   "exclude, max_size, deep, full_check_every_days); no PATH with it")
      ->type_name("FILE");
  scan->add_option("--metrics", options->metricsFile,
                   "Write the scan's figures to FILE (a name ending in .prom) in the Prometheus text format, for "
                   "node_exporter's textfile collector; a failed write is exit status 2")
      ->type_name("FILE");
  auto* incrementalOption =
      scan->add_option("--incremental", options->incrementalState,
                       "Keep what each checked file was (identity, times, verdict) in the state file STATE and, on "
                       "the next scan with the same signatures and options, do not read a file that was clean and "
                       "has not changed since; a flagged file is always read and reported again")
          ->type_name("STATE");
  // On the command line this is refused without --incremental. The site file's
  // full_check_every_days has no such condition: without a state it is taken over but not used.
  scan->add_option("--full-check-after", options->fullCheckAfterDays,
                   "With --incremental: read every file when the last scan that did is more than DAYS days old "
                   "(default: 7; 0: every time)")
      ->check(CLI::Range(0u, 36500u))
      ->needs(incrementalOption)
      ->type_name("DAYS");
  // Not marked as required, because --site-config can supply the folder; ApplySiteConfig sees to
  // it that there is one.
  scan->add_option("PATH", options->roots, "Folders to scan, or files to check (or --site-config)");
  scan->callback([options, exitStatus, scan] {
    // count tells whether the option was typed, not whether its value differs: --masks given with
    // exactly the default text still wins over the site file.
    options->masksGiven = scan->get_option("--masks")->count() > 0;
    options->fullCheckAfterGiven = scan->get_option("--full-check-after")->count() > 0;
    *exitStatus = RunScan(*options);
  });
}

std::string ExitCodesText() { return kExitCodes; }

// --- Shared with `watch` ----------------------------------------------------

struct SharedScanOptions {
  // ScanCommandOptions is local to this source file; the wrapper gives callers elsewhere a type
  // they can name and hold.
  ScanCommandOptions options;
};

// Offers no quarantine, site file, metrics or incremental state; those fields stay empty, so
// Prepare skips their checks. The options are bound to the returned object by reference, so the
// caller must keep it until parsing is done.
std::shared_ptr<SharedScanOptions> AddSharedScanOptions(CLI::App* command, const std::string& pathHelp) {
  auto shared = std::make_shared<SharedScanOptions>();
  ScanCommandOptions& options = shared->options;
  command->add_option("--masks", options.masks, "File-type masks separated by ';', matched against the whole path")
      ->capture_default_str()
      ->type_name("MASKS");
  auto* signatureOption =
      command
          ->add_option("--signatures", options.signatureFiles,
                       "A plain UTF-8 signature list instead of the database, as for scan; repeatable")
          ->allow_extra_args(false)
          ->type_name("FILE");
  command->add_option("--database", options.databaseFile, "An encrypted signature database file, as for scan")
      ->type_name("FILE")
      ->excludes(signatureOption);
  command
      ->add_option("--add-signatures", options.addedSignatureFiles,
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
  command
      ->add_option("--max-size", options.maxSize,
                   "Skip files of SIZE bytes or more (reported); SIZE in bytes or with K, M or G (default: 32M)")
      ->type_name("SIZE");
  command
      ->add_option("--exclude", options.excludes,
                   "Leave out files and folders whose path below PATH matches GLOB, as for scan; repeatable")
      ->allow_extra_args(false)
      ->type_name("GLOB");
  command
      ->add_option("--baseline", options.baselineFile,
                   "Hits of the JSON Lines output of an earlier 'scan --json' are known and not printed")
      ->type_name("FILE");
  command->add_flag("--no-deep", options.noDeep, "No deep pass: only the literal text is searched");
  command->add_flag("--no-flow", options.noFlow,
                    "No flow pass: values are not followed through variables into executors");
  command->add_flag("--no-cache", options.noCache,
                    "Compile the signatures' byte matchers afresh and keep them nowhere");
  command->add_flag("--follow-links", options.followLinks,
                    "Read files reached through a symbolic link that leads out of the watched folder");
  // Required here, unlike for `scan`: ApplySiteConfig is not run on this path, so nothing else
  // would notice that no folder was given.
  command->add_option("PATH", options.roots, pathHelp)->required();
  return shared;
}

// Gives nullopt when Prepare has failed, which has printed the reason by then. The parts are moved
// out of prepared, apart from the scan options, which are copied, and the signatures, which are
// still needed for compiling and for the summary.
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
  const Settings settings = LoadSettings(true);
  EngineOptions engine;
  // The same rule as in RunScan, less the site file: an option can only turn a pass off, and
  // otherwise the settings decide.
  engine.deepPass = !options.noDeep && settings.deepScan;
  engine.flow = !options.noFlow && settings.flowScan ? FlowPass::On : FlowPass::Off;
  engine.matchers = MatcherOptionsFromEnvironment(!options.noCache);
  // Compiled at once, not at the first file that needs a check as in an incremental scan.
  result.compiled = std::make_unique<CompiledSignatures>(prepared->signatures.list, engine);
  // Taken from the compiled signatures, as is the count below, so both have to come after the
  // compiling.
  result.scan.deep = result.compiled->deep();
  result.source = SourceOf(prepared->signatures, result.compiled->index().size());
  return result;
}

}  // namespace vestrel
