// Runs a program as a child process (no shell involved) and collects what it
// writes: its input, environment, a time limit, a descriptor limit, stderr on
// a pseudo-terminal, and its peak memory. One runner for every test folder.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vestrel::test_support {

struct RunOptions {
  // NAME=VALUE entries added to this process's environment; each replaces
  // the entry of the same name.
  std::vector<std::string> environment;
  // Bytes given on stdin; without them stdin is /dev/null.
  std::optional<std::string> input;
  int timeoutSeconds = 300;            // killed with SIGKILL after this long
  std::optional<long> maxOpenFiles;    // RLIMIT_NOFILE of the child
  bool stderrOnTerminal = false;       // stderr is a raw pseudo-terminal
  unsigned short terminalColumns = 0;  // its width; 0: the terminal reports no size
};

inline RunOptions WithTimeout(int seconds) {
  RunOptions options;
  options.timeoutSeconds = seconds;
  return options;
}
inline RunOptions WithEnvironment(std::vector<std::string> environment) {
  RunOptions options;
  options.environment = std::move(environment);
  return options;
}

struct RunResult {
  int status = -1;  // exit status; 128 + the signal when a signal ended it; -1 when it did not start
  int signal = 0;   // the signal that ended it, 0 when it exited
  bool timedOut = false;
  std::string out;
  std::string err;
  long maxResidentKiB = 0;
};

// A started child. Its stdout and stderr are read by Finish(); ReadLine()
// reads stdout up to a line end first, leaving the rest in the pipe.
class ChildProcess {
 public:
  // command[0] is the program's path.
  ChildProcess(const std::vector<std::string>& command, const RunOptions& options = {});
  ~ChildProcess();  // a child still running is killed and reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads stdout up to and including the next '\n' (less at its end); the
  // line is kept as the start of Finish()'s out too.
  std::string ReadLine();
  void Signal(int signal) const;
  // Reads both streams to their end (feeding the input), waits for the
  // child and returns what it did.
  RunResult Finish();

 private:
  pid_t pid_ = -1;
  int input_ = -1, out_ = -1, err_ = -1;
  std::optional<std::string> pendingInput_;
  std::string outSoFar_;
  int timeoutSeconds_ = 300;
};

// Runs command (command[0] the program's path) to its end.
RunResult RunProgram(const std::vector<std::string>& command, const RunOptions& options = {});

#ifdef VESTREL_CLI
// The built vestrel-cli with the given arguments (for the test programs
// whose build defines VESTREL_CLI).
inline RunResult RunCli(std::vector<std::string> arguments, const RunOptions& options = {}) {
  arguments.insert(arguments.begin(), VESTREL_CLI);
  return RunProgram(arguments, options);
}
#endif

}  // namespace vestrel::test_support
