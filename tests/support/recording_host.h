// A scan host that records what the walk reports, for tests of the walk: the
// events by kind, and (when asked) a transcript of every call in two streams.
// It stops the walk when told to, or after a given number of candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scanner/scanner.h"

namespace vestrel::test_support {

class RecordingHost : public ScanHost {
 public:
  bool StopRequested() override { return stop || shown.size() > stopAfter; }
  bool AbortRequested() override { return abortOnStop && StopRequested(); }

  void FolderEntered(std::u16string_view path) override;
  void CandidateFound(std::u16string_view path) override;
  void CandidateStopped(std::u16string_view path) override;
  void CandidateLoaded(std::u16string_view path) override;
  void CandidateSkipped(std::u16string_view path, SkipReason why) override;
  void CandidatePartlyChecked(std::u16string_view path, SkipReason why) override;
  void FolderSkipped(std::u16string_view path, SkipReason why) override;
  void RecordHit(const Hit& hit) override;
  void CandidateEnded(std::u16string_view path, std::size_t hitCount) override;
  void ScanEnded(std::size_t hitCount) override;

  // How the walk is steered.
  bool stop = false;
  std::size_t stopAfter = SIZE_MAX;                   // a stop is asked once more candidates than this were shown
  bool abortOnStop = false;                           // a stop also aborts the whole walk (the command's Ctrl-C)
  bool keepTranscript = false;                        // fill lines and results (paths are copied: not for huge trees)
  std::function<void(std::u16string_view)> onFolder;  // after each FolderEntered
  std::function<void(std::u16string_view)> onCandidate;  // after each CandidateFound
  std::function<void(std::u16string_view)> onLoaded;     // after each CandidateLoaded

  // What the walk reported.
  std::size_t foldersEntered = 0;
  std::vector<std::u16string> shown;    // CandidateFound
  std::vector<std::u16string> stopped;  // CandidateStopped
  std::vector<std::u16string> loaded;   // CandidateLoaded
  std::vector<Hit> hits;
  std::vector<std::pair<std::string, SkipReason>> skipped;        // candidates (UTF-8 paths)
  std::vector<std::pair<std::string, SkipReason>> partlyChecked;  // candidates
  std::vector<std::pair<std::string, SkipReason>> foldersSkipped;
  std::vector<std::size_t> endedCounts;  // the hit count as each candidate ended
  std::optional<std::size_t> scanEnded;

  // The transcript: what the walk shows as it enumerates ("folder P",
  // "folder skipped N P", "candidate P", "stopped P"), and the candidates'
  // results ("loaded P", "skipped N P", "partly N P", "hit ENTRY[ gif89]
  // SHA256HEX", "ended COUNT P").
  std::vector<std::string> lines;
  std::vector<std::string> results;

 private:
  void Log(std::vector<std::string>& stream, const std::string& what, std::u16string_view text);
};

}  // namespace vestrel::test_support
