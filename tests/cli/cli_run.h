// Runs of the built vestrel-cli that the shared child runner does not make:
// standard output on a descriptor of the test's choosing (a full device, a
// closed or stalled pipe), signals while it waits there, and runs as an
// unprivileged user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace vestrel::cli_test {

// The built vestrel-cli started with the given arguments, its standard
// output on stdoutFd (closed when -1) and its standard error in a file of
// its own.
class StartedCli {
 public:
  StartedCli(const std::vector<std::string>& arguments, int stdoutFd);
  ~StartedCli();  // a command still running is killed and reaped
  StartedCli(const StartedCli&) = delete;
  StartedCli& operator=(const StartedCli&) = delete;

  void Signal(int signal) const;
  // True while the command runs (it has not ended by now).
  bool Running();
  // Its exit status (128 + the signal when a signal ended it), or nullopt
  // when it has not ended within the seconds (it is killed then).
  std::optional<int> Wait(int seconds);
  // What it wrote on standard error so far.
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::optional<int> status_;
};

// Runs the command to its end with standard output on stdoutFd.
test_support::RunResult RunCliWithStdout(const std::vector<std::string>& arguments, int stdoutFd);

// Why runs as an unprivileged user are impossible here, or nullopt.
std::optional<std::string> UnprivilegedRunProblem();
// Runs the command as nobody/nogroup when this process is root (a copy of
// it where nobody can run it), else as this user.
test_support::RunResult RunCliUnprivileged(const std::vector<std::string>& arguments);

}  // namespace vestrel::cli_test
