// The command's side of a walk: prints hits as they are found, lists and
// counts what could not be checked, reports each file once however the
// scan's PATHs overlap, and shows a progress line on a terminal.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "cli/native_names.h"
#include "cli/record_output.h"
#include "cli/scan_roots.h"
#include "cli/scan_summary.h"
#include "scanner/scanner.h"

namespace vestrel {

class Baseline;
class Quarantine;

enum class HitFormat { Text, Json };

struct CommandHostSettings {
  RecordOutput* out = nullptr;  // hits, and with JSON the skip records
  RecordOutput* err = nullptr;  // the progress line, skip lines and errors of named files
  HitFormat format = HitFormat::Text;
  bool showProgress = false;  // a progress line on err (a terminal)
  bool listSkipped = false;   // every file or folder not checked: a line on err, or a JSON record on out
  const Baseline* baseline = nullptr;
  // New hits are moved here (scan --quarantine), each said on err.
  Quarantine* quarantine = nullptr;
};

class CommandHost : public ScanHost {
 public:
  // roots: the scan's PATHs, walked in this order (see BeginRoot).
  CommandHost(const CommandHostSettings& settings, const std::vector<ScanRoot>& roots,
              const std::atomic<bool>& interrupted);

  // The walk of roots[index] begins.
  void BeginRoot(std::size_t index);

  // A write failure ends the walk as a stop would.
  bool StopRequested() override { return interrupted_.load() || OutputFailed(); }
  bool AbortRequested() override { return StopRequested(); }
  void FolderEntered(std::u16string_view path) override;
  void CandidateFound(std::u16string_view path) override;
  void CandidateStopped(std::u16string_view path) override;
  void CandidateLoaded(std::u16string_view path) override;
  void CandidateUnchanged(std::u16string_view path) override;
  void CandidateSkipped(std::u16string_view path, SkipReason why) override;
  void CandidatePartlyChecked(std::u16string_view path, SkipReason why) override;
  void FolderSkipped(std::u16string_view path, SkipReason why) override;
  void RecordHit(const Hit& hit) override;
  void CandidateEnded(std::u16string_view path, std::size_t hitCount) override;

  const ScanSummary& summary() const { return summary_; }
  // Hits that were printed (not known from the baseline).
  std::size_t newHits() const { return summary_.flagged - summary_.known; }
  // Files named as PATH that could not be checked (whole).
  std::size_t namedFilesNotChecked() const { return namedFilesNotChecked_; }
  // Candidates met below folder PATHs (to tell masks that match nothing).
  std::size_t candidatesInFolders() const { return candidatesInFolders_; }
  bool OutputFailed() const;
  // Clears the progress line, if one is shown.
  void EndProgress();

 private:
  struct InFlight {
    std::u16string path;
    bool first = true;    // not reported from an earlier PATH
    std::size_t nth = 0;  // among the candidates of this PATH shown alike (names with U+FFFD)
  };
  // The candidate whose result arrives now, when it is path.
  const InFlight* Arriving(std::u16string_view path) const;
  // Whether the candidate whose result arrives now is reported.
  bool Reported(std::u16string_view path) const;
  void ShowProgress(std::u16string_view path);
  // Counts and lists a file or folder that was not checked (whole); nth as
  // in InFlight.
  void NotChecked(std::u16string_view path, SkipReason why, std::size_t nth, bool folder);
  // The exact bytes of a path the walk showed (see native_names.h).
  std::optional<std::string> NativePathOf(std::u16string_view path, std::size_t nth, bool folder);
  // Moves a new hit's file into the quarantine; the fields its JSON record
  // gains ("quarantined", "quarantine_error").
  nlohmann::json QuarantineHit(const Hit& hit);
  // "vestrel-cli: " + text, a line on err.
  void Message(const std::string& text);

  CommandHostSettings settings_;
  const std::vector<ScanRoot>& roots_;
  const std::atomic<bool>& interrupted_;
  OverlapFilter overlaps_;
  std::size_t root_ = 0;
  std::deque<InFlight> inFlight_;  // found, result not yet in: walk order
  // How often this PATH's walk showed each path with U+FFFD so far: as a
  // candidate, as a folder skipped.
  std::map<std::u16string, std::size_t> candidatesShownAlike_;
  std::map<std::u16string, std::size_t> foldersShownAlike_;
  NativeNames nativeNames_;
  ScanSummary summary_;
  std::size_t namedFilesNotChecked_ = 0;
  std::size_t candidatesInFolders_ = 0;
  std::chrono::steady_clock::time_point lastProgress_{};
  bool progressShown_ = false;
};

}  // namespace vestrel
