#include "hostile_support.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    command = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", SharedCommandCopy()};
  } else {
    command = {VESTREL_CLI};
  }
  command.insert(command.end(), arguments.begin(), arguments.end());
  return test_support::RunProgram(command, WithTimeout(60));
}

std::optional<Summary> ParseSummary(const std::string& err) {
  static const std::regex pattern(
      R"(folders (\d+), candidates (\d+), loaded (\d+), skipped (\d+) \(unreadable (\d+), not regular (\d+), )"
      R"(too large (\d+)(?:, [a-z ]+ \d+)*\), flagged (\d+))");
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
  return DecodeBase64(text).value_or("<invalid base64>");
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
