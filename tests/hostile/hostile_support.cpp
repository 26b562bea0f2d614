#include "hostile_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

namespace vestrel::hostile {
namespace {

std::string Quoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The command copied where an unprivileged user can run it (the build tree
// may lie under a folder only root can enter).
const std::string& SharedCommandCopy() {
  // Kept for the whole run (never destroyed, so the exit handler may use it).
  static const std::string* const copy = [] {
    char pattern[] = "/tmp/vestrel-hostile-bin-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return static_cast<const std::string*>(new std::string());
    chmod(pattern, 0755);
    const auto* target = new std::string(std::string(pattern) + "/vestrel-cli");
    std::ifstream in(VESTREL_CLI, std::ios::binary);
    std::ofstream out(*target, std::ios::binary);
    out << in.rdbuf();
    out.close();
    chmod(target->c_str(), 0755);
    std::atexit([] {
      const std::string& path = SharedCommandCopy();
      if (!path.empty()) std::system(("rm -rf " + Quoted(path.substr(0, path.rfind('/')))).c_str());
    });
    return target;
  }();
  return *copy;
}

}  // namespace

TempFolder::TempFolder() {
  char pattern[] = "/tmp/vestrel-hostile-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  chmod(pattern, 0755);
  path_ = pattern;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  // rm copes with any depth and length; only a non-root user first needs the
  // permissions back that some tests take away.
  std::string command;
  if (geteuid() != 0) command = "chmod -R u+rwX " + Quoted(path_) + " 2>/dev/null; ";
  command += "rm -rf " + Quoted(path_);
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << path_;
}

void WriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << "create " << path << ": " << std::strerror(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0) << "write " << path;
    done += static_cast<std::size_t>(n);
  }
  fchmod(fd, mode);
  close(fd);
}

void MakeFolder(const std::string& path, mode_t mode) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << "mkdir " << path << ": " << std::strerror(errno);
  chmod(path.c_str(), mode);
}

std::string WriteSignatureList(const TempFolder& folder, const std::vector<std::string>& extra) {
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

RunResult RunCli(const std::vector<std::string>& arguments, const RunOptions& options) {
  RunResult result;
  std::vector<std::string> argv;
  if (options.unprivileged && geteuid() == 0) {
    argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", SharedCommandCopy()};
  } else {
    argv = {VESTREL_CLI};
  }
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int out[2];
  int err[2];  // [0] read side in this process, [1] the command's stderr
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return result;
  }
  if (options.stderrOnTerminal) {
    termios raw {};
    cfmakeraw(&raw);  // no CR added before LF: the test sees the exact bytes
    if (openpty(&err[0], &err[1], nullptr, &raw, nullptr) != 0) {
      ADD_FAILURE() << "openpty";
      return result;
    }
    fcntl(err[0], F_SETFD, FD_CLOEXEC);
    fcntl(err[1], F_SETFD, FD_CLOEXEC);
  } else if (pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return result;
  }
  rlimit fileLimit {};
  if (options.maxOpenFiles) fileLimit.rlim_cur = fileLimit.rlim_max = static_cast<rlim_t>(*options.maxOpenFiles);

  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (options.maxOpenFiles) setrlimit(RLIMIT_NOFILE, &fileLimit);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    ADD_FAILURE() << "fork";
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int openStreams = 2;
  while (openStreams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !result.timedOut) {
      result.timedOut = true;
      kill(pid, SIGKILL);
    }
    const int ready = poll(fds, 2, result.timedOut ? 1000 : static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {  // end of file, or EIO from a terminal whose other side closed
        close(fds[i].fd);
        fds[i].fd = -1;
        --openStreams;
      }
    }
  }
  int status = 0;
  rusage usage {};
  wait4(pid, &status, 0, &usage);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.maxResidentKiB = usage.ru_maxrss;
  return result;
}

std::optional<Summary> ParseSummary(const std::string& err) {
  static const std::regex pattern(
      R"(folders (\d+), candidates (\d+), loaded (\d+), skipped (\d+) \(unreadable (\d+), not regular (\d+), )"
      R"(too large (\d+)\), flagged (\d+))");
  std::smatch m;
  if (!std::regex_search(err, m, pattern)) return std::nullopt;
  Summary s;
  long* fields[] = {&s.folders, &s.candidates, &s.loaded, &s.skipped, &s.unreadable, &s.notRegular, &s.tooLarge, &s.flagged};
  for (std::size_t i = 0; i < 8; ++i) *fields[i] = std::stol(m[i + 1].str());
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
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
        if (i + 2 >= escaped.size()) return std::nullopt;
        const std::string hex(escaped.substr(i + 1, 2));
        char* end = nullptr;
        const long value = std::strtol(hex.c_str(), &end, 16);
        if (end != hex.c_str() + 2) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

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

std::string Base64Decode(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto value = alphabet.find(c);
    if (value == std::string::npos) return "<invalid base64>";
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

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
