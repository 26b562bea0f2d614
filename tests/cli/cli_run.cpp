/*
 * Starts the command-line program as a child process and gathers its exit status and standard
 * error, for tests that have to signal it, hand it a special standard output or run it without
 * root's rights. A StartedCli forks in its constructor; Running reaps the child and stores the
 * status, Wait polls Running until a deadline, and the destructor kills a child still left. When
 * the tests run as root, unprivileged runs go through setpriv and a shared copy of the command, so
 * UnprivilegedRunProblem has to be asked before RunCliUnprivileged.
 */
#include "tests/cli/cli_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace vestrel::cli_test {
namespace {

// A child ended by a signal gets 128 plus the signal's number, as in a shell: SIGKILL, 9, gives
// 137.
int StatusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus); }

// The command copied where every user can run it (the build tree may lie
// below a folder only root can enter); removed when the tests end.
const std::string& SharedCommandCopy() {
  static const std::string* const copy = [] {
    char pattern[] = "/tmp/vestrel-cli-bin-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return new std::string();
    // mkdtemp makes the folder 0700, which would keep other users out.
    chmod(pattern, 0755);
    auto* target = new std::string(std::string(pattern) + "/vestrel-cli");
    std::error_code error;
    std::filesystem::copy_file(VESTREL_CLI, *target, error);
    chmod(target->c_str(), 0755);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::path(SharedCommandCopy()).parent_path(), ignored);
    });
    if (error) target->clear();
    return target;
  }();
  return *copy;
}

}  // namespace

StartedCli::StartedCli(const std::vector<std::string>& arguments, int stdoutFd) {
  std::FILE* errFile = std::tmpfile();
  if (errFile == nullptr) {
    ADD_FAILURE() << "no temporary file for standard error";
    return;
  }
  // The duplicate keeps the already nameless file open after fclose. Unlike a full pipe, a file
  // does not block the child while nobody reads.
  err_ = dup(fileno(errFile));
  std::fclose(errFile);
  std::vector<std::string> argv{VESTREL_CLI};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (std::string& argument : argv) args.push_back(argument.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    const int input = open("/dev/null", O_RDONLY);
    dup2(input, STDIN_FILENO);
    if (stdoutFd >= 0) {
      dup2(stdoutFd, STDOUT_FILENO);
    } else {
      close(STDOUT_FILENO);
    }
    dup2(err_, STDERR_FILENO);
    execve(args[0], args.data(), environ);
    // _exit skips the handlers registered with atexit, one of which would delete the shared copy
    // the parent still uses.
    _exit(127);
  }
  if (pid_ < 0) ADD_FAILURE() << "fork failed";
}

StartedCli::~StartedCli() {
  // Once status_ is set the child has been reaped and its number may belong to another process, so
  // it must not be signalled.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (err_ >= 0) close(err_);
}

void StartedCli::Signal(int signal) const {
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

bool StartedCli::Running() {
  int status = 0;
  if (pid_ <= 0 || status_) return false;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  status_ = StatusOf(status);
  return false;
}

std::optional<int> StartedCli::Wait(int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      // Marks the child as gone, so that neither Signal nor the destructor touches its number
      // again.
      pid_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string StartedCli::Err() const {
  std::string text;
  char buffer[4096];
  // pread takes its own offset: the descriptor shares its file position with the child, and moving
  // it would make later output land in the wrong place.
  for (off_t at = 0;;) {
    const ssize_t n = pread(err_, buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

test_support::RunResult RunCliWithStdout(const std::vector<std::string>& arguments, int stdoutFd) {
  StartedCli cli(arguments, stdoutFd);
  test_support::RunResult result;
  const std::optional<int> status = cli.Wait(120);
  result.timedOut = !status;
  result.status = status.value_or(-1);
  result.err = cli.Err();
  return result;
}

std::optional<std::string> UnprivilegedRunProblem() {
  if (geteuid() != 0) return std::nullopt;
  if (access("/usr/bin/setpriv", X_OK) != 0) return "running as root and setpriv is missing";
  if (SharedCommandCopy().empty()) return "cannot copy the command to a shared folder";
  return std::nullopt;
}

test_support::RunResult RunCliUnprivileged(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{VESTREL_CLI};
  if (geteuid() == 0) {
    command = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", SharedCommandCopy()};
  }
  command.insert(command.end(), arguments.begin(), arguments.end());
  return test_support::RunProgram(command, test_support::WithTimeout(60));
}

}  // namespace vestrel::cli_test
