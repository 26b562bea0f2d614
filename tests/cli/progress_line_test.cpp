// The progress line on a terminal: it fits the terminal's width, redraws in
// place, and is gone before the summary, for any path given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/terminal_line.h"
#include "tests/support/child_process.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

// What a terminal shows for the given output: the lines that stay, and the
// widest a line got that was later redrawn in place (a progress line).
struct Screen {
  std::vector<std::string> lines;
  std::size_t widest = 0;
  std::size_t redraws = 0;
};

Screen Show(const std::string& output) {
  Screen screen;
  std::string line;
  std::size_t column = 0;
  for (std::size_t i = 0; i < output.size();) {
    const char c = output[i];
    if (c == '\r' && output.compare(i, 2, "\r\n") == 0) {
      ++i;  // the terminal's own line end
    } else if (c == '\r') {
      screen.widest = std::max(screen.widest, column);
      column = 0;
      line.clear();
      ++i;
    } else if (c == '\033') {
      const std::size_t end = output.find_first_of("ABCDHJKm", i);
      if (output.compare(i, 3, "\033[K") == 0) ++screen.redraws;
      i = end == std::string::npos ? output.size() : end + 1;
    } else if (c == '\n') {
      screen.lines.push_back(line);
      line.clear();
      column = 0;
      ++i;
    } else {
      std::size_t length = 1;
      while (i + length < output.size() && (static_cast<unsigned char>(output[i + length]) & 0xC0) == 0x80) ++length;
      column += DisplayColumns(output.substr(i, length));
      line.append(output, i, length);
      i += length;
    }
  }
  if (!line.empty()) screen.lines.push_back(line);
  return screen;
}

// Runs the command with stderr on a pseudo-terminal of the given width.
std::string RunOnTerminal(const std::vector<std::string>& arguments, unsigned short columns) {
  test_support::RunOptions options;
  options.stderrOnTerminal = true;
  options.terminalColumns = columns;
  return test_support::RunCli(arguments, options).err;
}

TEST(ProgressLine, StaysOnOneLineOfAnEightyColumnTerminal) {
  const test_support::TemporaryTree tree("progress");
  const fs::path& root = tree.root();
  // Long names, wide (Chinese) characters and a relative path: none may
  // make the line wrap.
  const fs::path deep = root / "site" / std::string(60, 'd') / "中文目录名字很长的文件夹" / std::string(40, 'e');
  fs::create_directories(deep);
  for (int i = 0; i < 400; ++i) {
    std::ofstream(deep / ("文件" + std::to_string(i) + std::string(30, 'x') + ".php")) << "<?php echo " << i << ";";
  }
  std::ofstream(deep / "shell.php") << "<?php eval($_POST[1]);";
  std::ofstream(root / "list.txt") << "eval($_post[\n";
  const fs::path previous = fs::current_path();
  fs::current_path(root);
  const std::string output = RunOnTerminal({"scan", "--jobs", "1", "--signatures", "list.txt", "site"}, 80);
  fs::current_path(previous);

  const Screen screen = Show(output);
  EXPECT_GE(screen.redraws, 2u) << "the progress line was drawn and cleared";
  EXPECT_LE(screen.widest, 79u) << output;
  // Only the summary stays: every progress line was redrawn in place.
  ASSERT_EQ(screen.lines.size(), 1u) << output;
  EXPECT_EQ(screen.lines[0].rfind("signatures 1 from", 0), 0u) << screen.lines[0];
}

TEST(ProgressLine, TextIsCutFromTheStartToFit) {
  EXPECT_EQ(DisplayColumns("abc"), 3u);
  EXPECT_EQ(DisplayColumns("中文"), 4u);
  EXPECT_EQ(FitFromTheEnd("/www/site/a.php", 80), "/www/site/a.php");
  EXPECT_EQ(FitFromTheEnd("/www/site/a.php", 10), "...e/a.php");
  EXPECT_EQ(FitFromTheEnd("/www/中文/a.php", 10), ".../a.php");  // a wide character that does not fit is left out whole
  EXPECT_EQ(FitFromTheEnd("/www/中文/a.php", 12), "...文/a.php");
  EXPECT_EQ(FitFromTheEnd("/www/中文/a.php", 13), "...中文/a.php");
  EXPECT_EQ(FitFromTheEnd("abcdef", 2), "..");
}

TEST(ProgressLine, NamesAreEscapedAndEscapesNeverCut) {
  struct Case {
    std::string path;
    std::size_t columns;
    std::string line;
  };
  const Case cases[] = {
      {"/www/x\u202egpj.php", 80, "3 checked, 0 flagged: /www/x\\xe2\\x80\\xaegpj.php"},
      // Cut before the escape rather than inside it: "x80\xae" would read
      // as part of the name.
      {"/www/x\u202egpj.php", 39, "3 checked, 0 flagged: ...\\xaegpj.php"},
      {"/www/x\u202egpj.php", 43, "3 checked, 0 flagged: ...\\x80\\xaegpj.php"},
      {"/www/a|b\\c.php", 32, "3 checked, 0 flagged: ...c.php"},
      {"/www/a|b\\c.php", 33, "3 checked, 0 flagged: ...\\\\c.php"},
      {"/www/\x1b[2J.php", 80, "3 checked, 0 flagged: /www/\\x1b[2J.php"},
      {"/www/a.php", 25, "3 checked, 0 flagged"},  // too narrow for a path
  };
  for (const Case& c : cases) EXPECT_EQ(ProgressLine("3 checked, 0 flagged", c.path, c.columns), c.line) << c.columns;
}

}  // namespace
}  // namespace vestrel
