/*
 * Starts a program with fork and execve and exchanges data with it over pipes, or a
 * pseudo-terminal for stderr. The constructor prepares everything that allocates, forks, and keeps
 * the parent's ends; ReadLine may then take some output, and Finish feeds the input, drains both
 * outputs under a time limit and reaps the child. A descriptor of -1 means closed throughout, and
 * pid_ drops to -1 once the child is reaped, so the destructor kills only a child that Finish has
 * not collected.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace vestrel::test_support {
namespace {

// "PATH=/bin" gives "PATH"; an entry without "=" is its own name, since npos takes the whole
// string.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with the given entries replacing their names.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& added) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const std::string& a : added) replaced = replaced || NameOf(a) == NameOf(entry);
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), added.begin(), added.end());
  return environment;
}

// The pointers lead into the given strings, which must outlive the result and stay unchanged.
std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& command, const RunOptions& options)
    : pendingInput_(options.input), timeoutSeconds_(options.timeoutSeconds) {
  std::vector<std::string> argv = command;
  std::vector<std::string> environment = EnvironmentWith(options.environment);
  std::vector<char*> args = NullTerminated(argv);
  std::vector<char*> envp = NullTerminated(environment);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};  // [0] the read side, [1] the write side
  // Close-on-exec leaves the child only the copies made by dup2. Otherwise it would inherit the
  // write side of its own stdin and never see the end of its input.
  bool streamsMade = (!options.input || pipe2(in, O_CLOEXEC) == 0) && pipe2(out, O_CLOEXEC) == 0;
  if (streamsMade && options.stderrOnTerminal) {
    termios raw{};
    cfmakeraw(&raw);  // no CR added before LF: the test sees the exact bytes
    winsize size{};
    size.ws_row = 24;
    size.ws_col = options.terminalColumns;
    streamsMade = openpty(&err[0], &err[1], nullptr, &raw, options.terminalColumns > 0 ? &size : nullptr) == 0;
    if (streamsMade) {
      fcntl(err[0], F_SETFD, FD_CLOEXEC);
      fcntl(err[1], F_SETFD, FD_CLOEXEC);
    }
  } else if (streamsMade) {
    streamsMade = pipe2(err, O_CLOEXEC) == 0;
  }
  if (!streamsMade) {
    ADD_FAILURE() << "cannot make the child's streams: " << std::strerror(errno);
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) CloseIfOpen(*fd);
    return;
  }
  rlimit fileLimit{};
  if (options.maxOpenFiles) fileLimit.rlim_cur = fileLimit.rlim_max = static_cast<rlim_t>(*options.maxOpenFiles);

  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec.
    const int stdinSource = options.input ? in[0] : open("/dev/null", O_RDONLY);
    dup2(stdinSource, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (options.maxOpenFiles) setrlimit(RLIMIT_NOFILE, &fileLimit);
    execve(args[0], args.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  CloseIfOpen(in[0]);
  // While the parent holds a write side open, reading the other side never reaches its end.
  close(out[1]);
  close(err[1]);
  input_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    CloseIfOpen(input_);
    CloseIfOpen(out_);
    CloseIfOpen(err_);
    return;
  }
  if (input_ >= 0) {
    // A blocking write of a large input could stall here while the child stalls on a full stdout
    // that nobody reads.
    fcntl(input_, F_SETFL, O_NONBLOCK);
    // A child that stops reading its input must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
  }
}

ChildProcess::~ChildProcess() {
  CloseIfOpen(input_);
  CloseIfOpen(out_);
  CloseIfOpen(err_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string ChildProcess::ReadLine() {
  std::string line;
  char c = 0;
  while (out_ >= 0 && c != '\n') {
    // One byte at a time, so nothing after the line feed is taken from the pipe. This blocks
    // without a time limit.
    const ssize_t n = read(out_, &c, 1);
    if (n == 1) {
      line += c;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  outSoFar_ += line;
  return line;
}

void ChildProcess::Signal(int signal) const {
  if (pid_ > 0) kill(pid_, signal);
}

RunResult ChildProcess::Finish() {
  RunResult result;
  // Also the answer to a second call, as the first one resets pid_.
  if (pid_ <= 0) return result;
  result.out = std::move(outSoFar_);
  std::size_t written = 0;
  if (input_ >= 0 && pendingInput_->empty()) CloseIfOpen(input_);

  // The time counts from this call, not from the start of the child.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds_);
  int* readers[2] = {&out_, &err_};
  std::string* sinks[2] = {&result.out, &result.err};
  while (out_ >= 0 || err_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // After the kill the loop goes on, to collect what was already written; timedOut prevents a
    // second kill.
    if (left.count() <= 0 && !result.timedOut) {
      result.timedOut = true;
      kill(pid_, SIGKILL);
      CloseIfOpen(input_);
    }
    pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {input_, POLLOUT, 0}};
    const int ready = poll(fds, 3, result.timedOut ? 1000 : static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (input_ >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(input_, pendingInput_->data() + written, pendingInput_->size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // All given, or the child stopped reading (EPIPE is ignored below).
      if (written == pendingInput_->size() || (n < 0 && errno != EAGAIN && errno != EINTR)) CloseIfOpen(input_);
    }
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN: a hang-up must also lead to the read that finds the
      // end.
      if (*readers[i] < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(*readers[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {  // end of file, or EIO from a terminal whose other side closed
        CloseIfOpen(*readers[i]);
      }
    }
  }
  // The child may have closed its outputs and still be reading stdin; without this the wait could
  // last forever.
  CloseIfOpen(input_);
  int status = 0;
  rusage usage{};
  wait4(pid_, &status, 0, &usage);
  pid_ = -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // Exit code 3 stays 3, while SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + result.signal;
  result.maxResidentKiB = usage.ru_maxrss;
  return result;
}

RunResult RunProgram(const std::vector<std::string>& command, const RunOptions& options) {
  return ChildProcess(command, options).Finish();
}

}  // namespace vestrel::test_support
