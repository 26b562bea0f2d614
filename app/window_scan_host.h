// The window's side of a walk: turns the engine's scan events into what the
// window shows (the current path, the found count, the rows, the end of a
// walk that found no candidate) and keeps the
// window alive while the walk runs on its thread: it handles pending window
// messages at every candidate and on long stretches of folders, and pauses
// 5 ms after every candidate while handling them.
#pragma once

#include <QElapsedTimer>
#include <cstddef>
#include <functional>
#include <string_view>

#include "scanner/scanner.h"

namespace vestrel {

// What the window does with the events; every member must be set.
struct ScanView {
  // The current-path label: a candidate's path, "扫描完成...", "" or why
  // nothing was checked.
  std::function<void(std::u16string_view text)> showCurrentPath;
  // The found count, after every candidate.
  std::function<void(std::size_t count)> showFoundCount;
  // A flagged file: a row and an entry.
  std::function<void(const Hit& hit)> showHit;
  // True once the user asked the scan to stop.
  std::function<bool()> stopRequested;
};

// The pause after every candidate: the window handles its messages meanwhile.
inline constexpr int kCandidatePauseMs = 5;

class WindowScanHost : public ScanHost {
 public:
  explicit WindowScanHost(ScanView view) : view_(std::move(view)) {}

  bool StopRequested() override { return view_.stopRequested(); }
  void FolderEntered(std::u16string_view path) override;
  void CandidateFound(std::u16string_view path) override;
  void CandidateStopped(std::u16string_view path) override;
  void RecordHit(const Hit& hit) override { view_.showHit(hit); }
  void CandidateEnded(std::u16string_view path, std::size_t hitCount) override;
  void ScanEnded(std::size_t hitCount) override;

 private:
  void ProcessMessages();
  // Waits about this long while the window keeps handling its messages.
  void Pause(int milliseconds);

  ScanView view_;
  // Since when, and over how many folders, the walk has not handled messages.
  QElapsedTimer sinceMessages_;
  int foldersSinceMessages_ = 0;
  std::size_t candidates_ = 0;
};

}  // namespace vestrel
