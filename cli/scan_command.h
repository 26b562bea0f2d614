// `vestrel-cli scan`: the headless scan.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>

#include "cli/baseline.h"
#include "cli/scan_roots.h"
#include "cli/scan_summary.h"
#include "scanner/scanner.h"

namespace vestrel {

// Adds the "scan" subcommand; its exit status lands in *exitStatus.
void AddScanCommand(CLI::App& app, int* exitStatus);

// What the exit statuses of "scan" mean, for help texts.
std::string ExitCodesText();

// What `watch` shares with `scan`: the options that say what is checked and
// how, and their checks before anything is checked.
struct SharedScanOptions;

// Adds to command the options --masks, --signatures, --database,
// --add-signatures, --json, --quiet, --jobs, --list-skipped, --max-size,
// --exclude, --baseline, --no-deep and --follow-links, as scan reads them,
// and the PATHs (required) with pathHelp.
std::shared_ptr<SharedScanOptions> AddSharedScanOptions(CLI::App* command, const std::string& pathHelp);

// The options checked and turned into what a check needs, as scan does it
// (settings warnings, masks, excludes, size, PATHs, signatures, baseline);
// nothing after printing why.
struct PreparedScan {
  FileTypeFilter candidates{std::vector<std::u16string>{}};
  ScanOptions scan;  // with deep set when the deep pass is on
  std::vector<ScanRoot> roots;
  std::unique_ptr<CompiledSignatures> compiled;
  SignatureSource source;
  std::optional<Baseline> baseline;
  bool json = false;
  bool quiet = false;
  bool listSkipped = false;
};
std::optional<PreparedScan> PrepareSharedScan(const SharedScanOptions& options);

}  // namespace vestrel
