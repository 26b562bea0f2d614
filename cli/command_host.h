// The command's side of a walk: prints hits as they are found, counts what
// happened for the summary, and shows a progress line on a terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "scanner/scan_host.h"

namespace vestrel {

struct ScanSummary {
  std::size_t folders = 0;
  std::size_t candidates = 0;
  std::size_t loaded = 0;
  std::size_t skippedUnreadable = 0;
  std::size_t skippedNotRegular = 0;
  std::size_t skippedTooLarge = 0;
  std::size_t flagged = 0;
  std::size_t flaggedDeep = 0;  // of those, by the deep pass
};

enum class HitFormat { Text, Json };

class CommandHost : public ScanHost {
 public:
  CommandHost(std::FILE* out, HitFormat format, bool showProgress, const std::atomic<bool>& interrupted);

  void ShowCurrentPath(std::u16string_view text) override;
  bool StopRequested() override { return interrupted_.load(); }
  bool AbortRequested() override { return interrupted_.load(); }
  void RecordHit(const Hit& hit) override;
  void ShowFoundCount(std::size_t) override {}
  void FolderEntered(std::u16string_view) override { ++summary_.folders; }
  void CandidateFound(std::u16string_view) override { ++summary_.candidates; }
  void CandidateLoaded(std::u16string_view) override { ++summary_.loaded; }
  void CandidateSkipped(std::u16string_view path, SkipReason why) override;

  const ScanSummary& summary() const { return summary_; }
  // Clears the progress line, if one is shown.
  void EndProgress();

 private:
  std::FILE* out_;
  HitFormat format_;
  bool showProgress_;
  const std::atomic<bool>& interrupted_;
  ScanSummary summary_;
  std::chrono::steady_clock::time_point lastProgress_{};
  bool progressShown_ = false;
};

std::string SummaryText(const ScanSummary& summary, double seconds, bool interrupted);

}  // namespace vestrel
