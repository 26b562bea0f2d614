#include "app/window_scan_host.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "app/window_messages.h"

namespace vestrel {

void WindowScanHost::ProcessMessages() {
  QCoreApplication::processEvents();
  sinceMessages_.start();
  foldersSinceMessages_ = 0;
}

void WindowScanHost::Pause(int milliseconds) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
  sinceMessages_.start();
  foldersSinceMessages_ = 0;
}

void WindowScanHost::FolderEntered(std::u16string_view) {
  // A stretch of folders without candidates would otherwise leave the window
  // deaf until the next candidate; a stop request is still examined only at
  // candidates.
  constexpr int kFoldersPerMessages = 32;
  constexpr qint64 kMillisecondsPerMessages = 10;
  if (++foldersSinceMessages_ >= kFoldersPerMessages || !sinceMessages_.isValid() ||
      sinceMessages_.elapsed() >= kMillisecondsPerMessages)
    ProcessMessages();
}

void WindowScanHost::CandidateFound(std::u16string_view path) {
  ++candidates_;
  view_.showCurrentPath(path);
  ProcessMessages();
}

void WindowScanHost::CandidateStopped(std::u16string_view) { view_.showCurrentPath(u""); }

void WindowScanHost::CandidateEnded(std::u16string_view, std::size_t hitCount) {
  Pause(kCandidatePauseMs);
  view_.showFoundCount(hitCount);
  view_.showCurrentPath(u"扫描完成...");
}

void WindowScanHost::ScanEnded(std::size_t) {
  // A walk through without a single candidate would otherwise leave "..."
  // standing, as if it were still running.
  if (candidates_ == 0) view_.showCurrentPath(kNothingMatchedText);
}

}  // namespace vestrel
