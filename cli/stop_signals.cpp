#include "cli/stop_signals.h"

#include <unistd.h>

namespace vestrel {
namespace {

constexpr int kExitInterrupted = 130;

std::atomic<bool> gStopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read and written from a signal handler");

extern "C" void OnStopSignal(int) {
  // _exit is async-signal-safe and ends every thread, wherever each waits.
  if (gStopRequested.exchange(true)) _exit(kExitInterrupted);
}

}  // namespace

StopSignals::StopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Restarted calls keep the engine's reads and this command's writes
  // whole after the first signal; the second needs no interrupted call, as
  // its handler ends the process itself.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previousInterrupt_);
  sigaction(SIGTERM, &action, &previousTerminate_);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previousPipe_);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &previousInterrupt_, nullptr);
  sigaction(SIGTERM, &previousTerminate_, nullptr);
  sigaction(SIGPIPE, &previousPipe_, nullptr);
}

const std::atomic<bool>& StopSignals::requested() { return gStopRequested; }

}  // namespace vestrel
