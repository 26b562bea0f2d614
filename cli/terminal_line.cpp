#include "cli/terminal_line.h"

#include <sys/ioctl.h>

#include <vector>

namespace vestrel {
namespace {

// Decodes the character at text[i]; sets length (at least 1).
char32_t DecodeAt(std::string_view text, std::size_t i, std::size_t& length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > text.size()) {
    length = 1;
    return 0xFFFD;
  }
  char32_t code = n == 1 ? c : (c & (0x7F >> n));
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      length = 1;
      return 0xFFFD;
    }
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  length = n;
  return code;
}

std::size_t Columns(char32_t c) {
  // Combining marks take no column of their own.
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE20 && c <= 0xFE2F)) return 0;
  const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
                    (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
                    (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
                    (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
                    (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
  return wide ? 2 : 1;
}

}  // namespace

std::size_t TerminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::size_t DisplayColumns(std::string_view utf8) {
  std::size_t columns = 0;
  for (std::size_t i = 0, n = 0; i < utf8.size(); i += n) columns += Columns(DecodeAt(utf8, i, n));
  return columns;
}

std::string FitFromTheEnd(std::string_view utf8, std::size_t columns) {
  if (DisplayColumns(utf8) <= columns) return std::string(utf8);
  constexpr std::string_view kEllipsis = "...";
  if (columns <= kEllipsis.size()) return std::string(kEllipsis.substr(0, columns));
  // Character starts, then keep as many from the end as fit.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0, n = 0; i < utf8.size(); i += n) {
    starts.push_back(i);
    DecodeAt(utf8, i, n);
  }
  std::size_t used = kEllipsis.size(), keepFrom = utf8.size();
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    std::size_t n = 0;
    const std::size_t width = Columns(DecodeAt(utf8, *it, n));
    if (used + width > columns) break;
    used += width;
    keepFrom = *it;
  }
  return std::string(kEllipsis) + std::string(utf8.substr(keepFrom));
}

}  // namespace vestrel
