/*
 * Helpers for the hostile tests: they build file trees, run the command as an ordinary user, run
 * code in a child process or under a memory limit, and take the command's output apart. The folder
 * and file writers stop with a test failure, while most of the others hand back an empty optional
 * or false and leave the verdict to the caller. Root runs go through a copy of the command that is
 * made once per process and removed at exit. LimitAddressSpace() and DropToNobody() change the
 * whole calling process for good, so they belong inside the body given to RunForked().
 */
#include "hostile_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "cli/output_format.h"

namespace vestrel::hostile {
namespace {

// The command copied where an unprivileged user can run it (the build tree
// may lie under a folder only root can enter).
const std::string& SharedCommandCopy() {
  // Kept for the whole run (never destroyed, so the exit handler may use it).
  static const std::string* const copy = [] {
    char pattern[] = "/tmp/vestrel-hostile-bin-XXXXXX";
    // The empty string is cached like a path would be: UnprivilegedRunProblem() turns it into a
    // reason not to run.
    if (mkdtemp(pattern) == nullptr) return static_cast<const std::string*>(new std::string());
    // mkdtemp() creates the folder with mode 0700, which would keep the unprivileged user out.
    chmod(pattern, 0755);
    const auto* target = new std::string(std::string(pattern) + "/vestrel-cli");
    std::ifstream in(VESTREL_CLI, std::ios::binary);
    std::ofstream out(*target, std::ios::binary);
    out << in.rdbuf();
    // Closed before anyone runs the copy: Linux refuses to execute a file that is still open for
    // writing.
    out.close();
    chmod(target->c_str(), 0755);
    std::atexit([] {
      const std::string& path = SharedCommandCopy();
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path.substr(0, path.rfind('/')), ignored);
    });
    return target;
  }();
  return *copy;
}

}  // namespace

void WriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << "create " << path << ": " << std::strerror(errno);
  std::size_t done = 0;
  // write() may take only part of the bytes, so the rest is offered again. Empty input skips the
  // loop and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0) << "write " << path;
    done += static_cast<std::size_t>(n);
  }
  // open() applies the umask and ignores the mode of a file that already exists. With umask 022,
  // 0666 would end up as 0644.
  fchmod(fd, mode);
  close(fd);
}

void MakeFolder(const std::string& path, mode_t mode) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << "mkdir " << path << ": " << std::strerror(errno);
  chmod(path.c_str(), mode);
}

std::string WriteSignatureList(const TemporaryTree& folder, const std::vector<std::string>& extra) {
  std::string text = std::string(kMarker) + "\n";
  for (const auto& line : extra) text += line + "\n";
  const std::string path = folder / ".signatures.txt";
  WriteFile(path, text);
  return path;
}

std::optional<std::string> UnprivilegedRunProblem() {
  if (geteuid() != 0) return std::nullopt;  // already unprivileged
  if (access("/usr/bin/setpriv", X_OK) != 0) return "running as root and setpriv is missing";
  if (SharedCommandCopy().empty()) return "cannot copy the command to a shared folder";
  return std::nullopt;
}

RunResult RunCliUnprivileged(const std::vector<std::string>& arguments) {
  std::vector<std::string> command;
  if (geteuid() == 0) {
    // Without --clear-groups the command would keep root's supplementary groups and could still
    // read files open to those.
    command = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", SharedCommandCopy()};
  } else {
    command = {VESTREL_CLI};
  }
  command.insert(command.end(), arguments.begin(), arguments.end());
  return test_support::RunProgram(command, WithTimeout(60));
}

// Returns the text only if the child wrote all of it and exited with 0. A crash, an exception, a
// failed fork or a timeout gives nullopt.
std::optional<std::string> RunForked(const std::function<std::string()>& body) {
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    int status = 1;
    try {
      const std::string result = body();
      std::size_t done = 0;
      while (done < result.size()) {
        const ssize_t n = write(channel[1], result.data() + done, result.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      status = done == result.size() ? 0 : 1;
    } catch (...) {
    }
    _exit(status);  // no exit handlers, no flushing of the parent's buffers
  }
  // While the parent held this end open, read() would not see the end of the data after the child
  // is gone.
  close(channel[1]);
  if (child < 0) {
    close(channel[0]);
    return std::nullopt;
  }
  // The pipe is drained before waitpid(): a child whose result exceeds the pipe's capacity blocks
  // in write() until someone reads. The 60 seconds start anew with each wait.
  std::string result;
  bool timedOut = false;
  for (;;) {
    pollfd ready{channel[0], POLLIN, 0};
    if (poll(&ready, 1, 60000) <= 0) {
      timedOut = true;
      break;
    }
    char buffer[4096];
    const ssize_t n = read(channel[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.append(buffer, static_cast<std::size_t>(n));
  }
  close(channel[0]);
  if (timedOut) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return result;
}

bool DropToNobody() {
  if (geteuid() != 0) return true;
  const passwd* nobody = getpwnam("nobody");
  const group* nogroup = getgrnam("nogroup");
  if (nobody == nullptr || nogroup == nullptr) return false;
  // Groups go first and the user last, since a process that has given up root may no longer change
  // its groups. Setting the real, effective and saved ids together leaves no way back.
  return setgroups(0, nullptr) == 0 && setresgid(nogroup->gr_gid, nogroup->gr_gid, nogroup->gr_gid) == 0 &&
         setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) == 0;
}

namespace {

// Sets the limit of the address space to what is mapped now plus headroom.
// Allocates nothing: it also runs when no memory is left.
bool LimitMappedTo(std::size_t headroom) {
  char statm[128] = {};
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t length = read(fd, statm, sizeof statm - 1);
  close(fd);
  char* end = nullptr;
  // The first field of statm is the mapped size in pages: 5000 pages of 4096 bytes make 20,480,000
  // bytes, to which the headroom is added.
  const std::size_t pages = length > 0 ? std::strtoul(statm, &end, 10) : 0;
  if (pages == 0) return false;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
  // Only the soft limit moves. The hard limit stays, so a later call can raise the soft one again,
  // as LimitAddressSpace() does.
  limit.rlim_cur = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + headroom;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace

bool LimitAddressSpace(std::size_t headroom) {
  // What the process freed before stays mapped and would be room beyond the
  // limit: with no room to map more, it is taken (and kept) first.
  if (!LimitMappedTo(0)) return false;
  // Large blocks go first, then ever smaller ones fill the gaps that remain, down to 16 bytes.
  for (std::size_t size = std::size_t{64} << 20; size >= 16; size /= 2) {
    // Through a volatile pointer: an allocation that is never used must not
    // be left out by the compiler.
    static void* volatile taken = nullptr;
    do {
      taken = std::malloc(size);
    } while (taken != nullptr);
  }
  return LimitMappedTo(headroom);
}

std::optional<Summary> ParseSummary(const std::string& err) {
  // The optional group lets further skip reasons follow "too large" without being captured, so the
  // flagged count stays group 8.
  static const std::regex pattern(
      R"(folders (\d+), candidates (\d+), loaded (\d+), skipped (\d+) \(unreadable (\d+), not regular (\d+), )"
      R"(too large (\d+)(?:, [a-z ]+ \d+)*\), flagged (\d+))");
  std::smatch m;
  if (!std::regex_search(err, m, pattern)) return std::nullopt;
  Summary s;
  // The order must match the groups of the pattern; group 0 is the whole match, hence i + 1 below.
  long* fields[] = {&s.folders,    &s.candidates, &s.loaded,   &s.skipped,
                    &s.unreadable, &s.notRegular, &s.tooLarge, &s.flagged};
  for (std::size_t i = 0; i < 8; ++i) *fields[i] = std::stol(m[i + 1].str());
  return s;
}

std::optional<std::string> Unescape(std::string_view escaped) {
  std::string out;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '|') return std::nullopt;  // a bare "|" never appears inside a part
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= escaped.size()) return std::nullopt;
    switch (escaped[i]) {
      case '\\': out += '\\'; break;
      case '|': out += '|'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 'x': {
        // Here i stands on the x: in \x1b that is index 1 of 4, and both digits must still lie
        // inside the text.
        if (i + 2 >= escaped.size()) return std::nullopt;
        const std::string hex(escaped.substr(i + 1, 2));
        char* end = nullptr;
        const long value = std::strtol(hex.c_str(), &end, 16);
        if (end != hex.c_str() + 2) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// Splits at the first bare "|": a\|b|c gives "a|b" and "c". A second bare one makes Unescape()
// fail, and so the whole line.
std::optional<std::pair<std::string, std::string>> SplitHitLine(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '|') {
      auto path = Unescape(line.substr(0, i));
      auto signature = Unescape(line.substr(i + 1));
      if (!path || !signature) return std::nullopt;
      return std::make_pair(*path, *signature);
    }
  }
  return std::nullopt;
}

std::string Base64Decode(std::string_view text) { return DecodeBase64(text).value_or("<invalid base64>"); }

// Returns the offset of the first control character, or npos. Newline is allowed, tab and carriage
// return are not.
std::size_t FindControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return i;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace vestrel::hostile
