#include "cli/scan_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/command_host.h"
#include "cli/output_format.h"
#include "scanner/masks.h"
#include "scanner/text_codec.h"
#include "scanner/deep_pass.h"
#include "scanner/walk.h"
#include "signatures/database.h"
#include "signatures/settings.h"

namespace vestrel {
namespace {

// The masks a scan uses when none are given: the window's initial mask text.
constexpr char kDefaultMasks[] = "*.jpg;*.gif;*.bmp;*.asp;*.aspx;*.php;*.jsp;*.cer;*.inc;*.asa;*.ascx;*.pl;*.cgi";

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
  std::string masks = kDefaultMasks;
  std::string signatureFile;
  std::string databaseFile;
  bool json = false;
  bool quiet = false;
  unsigned jobs = DefaultJobs();
  bool noDeep = false;
  std::vector<std::string> roots;
};

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return bytes.str();
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The signature list for this run, or nullopt after printing why not.
std::optional<SignatureList> ChooseSignatures(const ScanCommandOptions& options) {
  if (!options.signatureFile.empty()) {
    const auto bytes = ReadWholeFile(options.signatureFile);
    if (!bytes) {
      std::fprintf(stderr, "vestrel-cli: cannot read the signature list '%s'\n", EscapeForText(options.signatureFile).c_str());
      return std::nullopt;
    }
    return SplitSignatureText(Utf8Decode(*bytes));
  }
  const Settings settings = LoadSettings(true);
  const std::string databaseFile =
      options.databaseFile.empty() ? ProgramFolder() + kDatabaseFileName : options.databaseFile;
  LoadedSignatures loaded = LoadSignatures(databaseFile, settings.databasePassword);
  // A scan without its signatures would report a clean tree: say so instead.
  if (loaded.source == DatabaseSource::Unreadable ||
      (!options.databaseFile.empty() && access(options.databaseFile.c_str(), R_OK) != 0)) {
    std::fprintf(stderr, "vestrel-cli: cannot read the database '%s'\n", EscapeForText(databaseFile).c_str());
    return std::nullopt;
  }
  return std::move(loaded.signatures);
}

int RunScan(const ScanCommandOptions& options) {
  for (const auto& root : options.roots) {
    if (!IsFolder(root)) {
      std::fprintf(stderr, "vestrel-cli: '%s' is not a folder\n", EscapeForText(root).c_str());
      return kExitUsage;
    }
  }
  auto signatures = ChooseSignatures(options);
  if (!signatures) return kExitUsage;
  // The deep pass is on unless the command line or a settings file turns it
  // off; without it the results are exactly those of the other passes.
  const bool deepPass = !options.noDeep && LoadSettings(true).deepScan;
  std::optional<DeepSignatures> deep;
  if (deepPass) deep.emplace(*signatures);
  const SignatureIndex index(std::move(*signatures));

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // A write blocked on a full pipe must finish, not fail: no hit line is lost.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  const bool progress = !options.quiet && isatty(STDERR_FILENO);
  CommandHost host(stdout, options.json ? HitFormat::Json : HitFormat::Text, progress, gInterrupted);
  Scanner scanner(host, index, ScanOptions{options.jobs, deep ? &*deep : nullptr});
  const std::u16string masks = Utf8Decode(options.masks);
  const auto start = std::chrono::steady_clock::now();
  try {
    for (const auto& root : options.roots) {
      if (gInterrupted.load()) break;
      scanner.ScanFolder(root, masks, true);
    }
  } catch (const MaskError& error) {
    host.EndProgress();
    std::fprintf(stderr, "vestrel-cli: %s\n", error.what());
    return kExitUsage;
  }
  host.EndProgress();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!options.quiet) std::fputs(SummaryText(host.summary(), seconds, gInterrupted.load()).c_str(), stderr);
  if (gInterrupted.load()) return kExitInterrupted;
  return scanner.hits().empty() ? kExitClean : kExitFlagged;
}

}  // namespace

void AddScanCommand(CLI::App& app, int* exitStatus) {
  auto options = std::make_shared<ScanCommandOptions>();
  CLI::App* scan = app.add_subcommand("scan", "Scan folders for web-page trojans and backdoors");
  scan->add_option("--masks", options->masks, "File-type masks separated by ';' (matched against the whole path)")
      ->capture_default_str();
  auto* signatureOption =
      scan->add_option("--signatures", options->signatureFile, "A plain UTF-8 signature list, one signature a line");
  scan->add_option("--database", options->databaseFile, "An encrypted signature database file")
      ->excludes(signatureOption);
  scan->add_flag("--json", options->json, "Write one JSON object a line instead of path|signature");
  scan->add_flag("-q,--quiet", options->quiet, "No summary and no progress line");
  scan->add_option("-j,--jobs", options->jobs,
                   "Files read and checked at once (the output is the same for any number)")
      ->check(CLI::Range(1u, 256u))
      ->capture_default_str();
  scan->add_flag("--no-deep", options->noDeep,
                 "No deep pass: only the literal text is searched (as with deep_scan = false in the settings)");
  scan->add_option("PATH", options->roots, "Folders to scan")->required();
  scan->callback([options, exitStatus] { *exitStatus = RunScan(*options); });
}

}  // namespace vestrel
