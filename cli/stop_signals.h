// SIGINT and SIGTERM during a scan. The first asks the scan to stop: the
// walk ends, what was found so far is printed whole and the summary follows.
// A second ends the process at once with status 130, even while a write
// waits on a reader that has stalled. SIGPIPE is ignored for the scan, so a
// closed output is a write error the command reports rather than a silent
// death.
#pragma once

#include <atomic>
#include <csignal>

namespace vestrel {

class StopSignals {
 public:
  StopSignals();   // installs the handlers
  ~StopSignals();  // puts the earlier ones back
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Set by the first signal.
  static const std::atomic<bool>& requested();

 private:
  struct sigaction previousInterrupt_ {
  }, previousTerminate_{}, previousPipe_{};
};

}  // namespace vestrel
