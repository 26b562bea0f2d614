// `vestrel-cli watch`: checks files below folders as they are written.
#pragma once

#include <CLI/CLI.hpp>

#include <atomic>
#include <optional>
#include <string>

#include "cli/baseline.h"
#include "cli/record_output.h"
#include "cli/scan_summary.h"
#include "scanner/scanner.h"

namespace vestrel {

// Adds the "watch" subcommand; its exit status lands in *exitStatus.
void AddWatchCommand(CLI::App& app, int* exitStatus);

// How the command reports what the watch does: each hit and each file not
// checked at once, as a line (scan's) or a JSON record with its "trigger";
// counts for the closing summary.
class WatchReport final : public WatchHost {
 public:
  struct Settings {
    RecordOutput* out = nullptr;
    RecordOutput* err = nullptr;
    bool json = false;
    bool quiet = false;
    bool listVanished = false;  // files gone before their check are only counted otherwise
    const Baseline* baseline = nullptr;
  };
  explicit WatchReport(const Settings& settings) : settings_(settings) {}

  bool Failed() override { return settings_.out->failed() || settings_.err->failed(); }
  void Watching(std::size_t folders) override;
  void Rescanning(std::string_view reason) override;
  void Checked(std::u16string_view path, WatchTrigger trigger) override;
  void Flagged(const Hit& hit, WatchTrigger trigger) override;
  void NotChecked(std::u16string_view path, const std::optional<std::string>& nativePath, SkipReason why,
                  WatchTrigger trigger, bool folder) override;

  const ScanSummary& summary() const { return summary_; }

 private:
  void Message(const std::string& text);
  Settings settings_;
  ScanSummary summary_;
};

}  // namespace vestrel
