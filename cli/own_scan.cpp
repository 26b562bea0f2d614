/*
 * Starts the running executable again with the given arguments, reads its standard output through
 * a pipe until it closes, then waits for the child and reports its status. The child gets
 * /dev/null as input and shares this process's environment.
 */
#include "cli/own_scan.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "scanner/scanner.h"

extern char** environ;

namespace vestrel {

std::optional<OwnScan> RunOwnScan(std::vector<std::string> arguments, std::string& problem) {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    problem = std::string("cannot find this program to scan with: ") + std::strerror(errno);
    return std::nullopt;
  }
  self[length] = '\0';
  arguments.insert(arguments.begin(), self);
  // argv points into the strings of arguments, which must not change from here until the spawn.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    problem = std::string("cannot start the scan: ") + std::strerror(errno);
    return std::nullopt;
  }
  const FileDescriptor readEnd(pipeFds[0]);
  FileDescriptor writeEnd(pipeFds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  writeEnd = FileDescriptor();  // the child's end only: the read ends with the child
  if (started != 0) {
    problem = std::string("cannot start the scan: ") + std::strerror(started);
    return std::nullopt;
  }
  OwnScan scan;
  // Read before waiting: a child with more output than the pipe holds would block on writing and
  // never exit. The errno is saved because waitpid may change it.
  const bool read = ReadUpTo(readEnd.get(), scan.out, SIZE_MAX - 1);
  const int readError = errno;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!read) {
    problem = std::string("cannot read the scan's records: ") + std::strerror(readError);
    return std::nullopt;
  }
  // A child killed by signal 9 gives 137, as a shell reports it.
  scan.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return scan;
}

}  // namespace vestrel
