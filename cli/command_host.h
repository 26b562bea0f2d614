// The command's side of a walk: prints hits as they are found, counts what
// happened for the summary, and shows a progress line on a terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "scanner/scanner.h"

namespace vestrel {

class Baseline;

struct ScanSummary {
  std::size_t folders = 0;
  std::size_t candidates = 0;
  std::size_t loaded = 0;
  std::size_t skippedUnreadable = 0;
  std::size_t skippedNotRegular = 0;
  std::size_t skippedTooLarge = 0;
  std::size_t flagged = 0;      // every hit, known ones included
  std::size_t known = 0;        // hits the baseline holds: not printed
  std::size_t flaggedDeep = 0;  // hits of the deep pass, known ones included
};

enum class HitFormat { Text, Json };

struct CommandHostSettings {
  std::FILE* out = stdout;
  HitFormat format = HitFormat::Text;
  bool showProgress = false;  // a progress line on stderr (a terminal)
  bool listSkipped = false;   // every skipped candidate: a line on stderr, or a JSON record on out
  const Baseline* baseline = nullptr;
};

class CommandHost : public ScanHost {
 public:
  CommandHost(const CommandHostSettings& settings, const std::atomic<bool>& interrupted);

  bool StopRequested() override { return interrupted_.load(); }
  bool AbortRequested() override { return interrupted_.load(); }
  void RecordHit(const Hit& hit) override;
  void FolderEntered(std::u16string_view) override { ++summary_.folders; }
  void CandidateFound(std::u16string_view path) override;
  void CandidateLoaded(std::u16string_view) override { ++summary_.loaded; }
  void CandidateSkipped(std::u16string_view path, SkipReason why) override;

  const ScanSummary& summary() const { return summary_; }
  // Hits that were printed (not known from the baseline).
  std::size_t newHits() const { return summary_.flagged - summary_.known; }
  // Clears the progress line, if one is shown.
  void EndProgress();

 private:
  void ShowProgress(std::u16string_view path);

  CommandHostSettings settings_;
  const std::atomic<bool>& interrupted_;
  ScanSummary summary_;
  std::chrono::steady_clock::time_point lastProgress_{};
  bool progressShown_ = false;
};

// signatures: how many were searched and where they came from.
std::string SummaryText(const ScanSummary& summary, const std::string& signatures, double seconds,
                        bool interrupted);

}  // namespace vestrel
