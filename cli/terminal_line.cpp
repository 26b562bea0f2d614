#include "cli/terminal_line.h"

#include <sys/ioctl.h>

#include <vector>

#include "cli/output_format.h"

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

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of the escape EscapeForText wrote at text[i] ("\xNN", or a
// backslash and one character), or 0 when none starts there.
std::size_t EscapeLength(std::string_view text, std::size_t i) {
  if (text[i] != '\\' || i + 1 >= text.size() || static_cast<unsigned char>(text[i + 1]) >= 0x80) return 0;
  if (text[i + 1] == 'x' && i + 3 < text.size() && IsHexDigit(text[i + 2]) && IsHexDigit(text[i + 3])) return 4;
  return 2;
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
  // Pieces (a character, or an escape such as "\xe2" kept whole so that a
  // cut never makes one look like plain text), then keep as many from the
  // end as fit.
  struct Piece {
    std::size_t start, width;
  };
  std::vector<Piece> pieces;
  for (std::size_t i = 0, n = 0; i < utf8.size(); i += n) {
    if (const std::size_t escape = EscapeLength(utf8, i); escape > 0) {
      n = escape;
      pieces.push_back({i, escape});
    } else {
      pieces.push_back({i, Columns(DecodeAt(utf8, i, n))});
    }
  }
  std::size_t used = kEllipsis.size(), keepFrom = utf8.size();
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (used + it->width > columns) break;
    used += it->width;
    keepFrom = it->start;
  }
  return std::string(kEllipsis) + std::string(utf8.substr(keepFrom));
}

std::string ProgressLine(const std::string& counts, std::string_view nativePath, std::size_t columns) {
  // One column less than the terminal: a line that fills the last column
  // makes some terminals wrap, and the next redraw would start a new line.
  const std::size_t width = columns > 0 ? columns - 1 : 0;
  const std::string lead = counts + ": ";
  if (width < lead.size() + 8) return FitFromTheEnd(counts, width);
  return lead + FitFromTheEnd(EscapeForText(nativePath), width - lead.size());
}

}  // namespace vestrel
