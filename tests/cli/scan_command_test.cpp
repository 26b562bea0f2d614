/*
 * Runs the scan command on small sites built in a temporary tree and checks its exit status, its
 * hits on stdout and its messages on stderr. The fixture supplies the signature list and a site
 * folder, and each test adds the files it needs before calling RunCli. File names that would break
 * a line or a terminal are tried in JSON and text output, and the escaping behind the text form is
 * then tested directly, string by string.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/output_format.h"
#include "tests/support/child_process.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test_support::RunCli;

// Makes the comparison independent of the order in which files are reported.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

class ScanCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "site");
    signatures_ = tree_.Write("signatures.txt", "eval($_post[\nwscript.shell\n");
  }

  std::string Write(const std::string& relative, const std::string& content) {
    return tree_.Write("site/" + relative, content);
  }
  std::string Site() const { return (root_ / "site").string(); }

  test_support::TemporaryTree tree_{"cli"};
  // Refers into tree_, so it must stay declared after it: members are initialized in the order of
  // their declaration.
  const fs::path& root_ = tree_.root();
  std::string signatures_;
};

TEST_F(ScanCommandTest, PrintsOneLinePerFlaggedFileAndExitsOne) {
  const std::string php = Write("a.php", "<?php @eval($_POST['c']);?>");
  // The signatures are in lower case and the files are not, so both hits also prove that matching
  // ignores case.
  const std::string asp = Write("x/b.asp", "Set s = CreateObject(\"WScript.Shell\")");
  Write("x/clean.php", "<?php echo 1;");
  // Holds a signature, but its name keeps it from being a candidate: four files are written and
  // three are counted below.
  Write("x/ignored.txt", "eval($_POST[");
  const auto result = RunCli({"scan", "--signatures", signatures_, Site()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(SortedLines(result.out), (std::vector<std::string>{php + "|eval($_post[", asp + "|wscript.shell"}));
  EXPECT_NE(result.err.find("candidates 3, loaded 3"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("flagged 2"), std::string::npos) << result.err;
}

TEST_F(ScanCommandTest, CleanTreeExitsZeroAndQuietPrintsNothing) {
  Write("a.php", "<?php echo 1;");
  const auto result = RunCli({"scan", "--quiet", "--signatures", signatures_, Site()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST_F(ScanCommandTest, UsageErrorsExitTwoWithAClearMessage) {
  Write("a.php", "x");
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // The mask "*.[ph" has five characters and ends inside its bracket, so the error is placed at 6,
  // just past the end.
  const Case cases[] = {
      {{"scan", "--signatures", signatures_, Site() + "/nope"}, "nope': no such file or folder"},
      {{"scan", "--masks", "*.[ph", "--signatures", signatures_, Site()}, "'*.[ph' is an invalid mask at (6)"},
      {{"scan", "--signatures", Site() + "/missing.txt", Site()}, "cannot read the signature list"},
      {{"scan"}, "PATH"},
      {{"scan", "--no-such-option", Site()}, "no-such-option"},
  };
  for (const auto& c : cases) {
    const auto result = RunCli(c.arguments);
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

TEST_F(ScanCommandTest, JsonLinesAreValidForAnyName) {
  const std::string odd = Write("we|ird\nname\x1b[31m.php", "eval($_POST[1]);");
  // The byte 0xff can't occur in UTF-8, and JSON text can't carry it. Such a path is therefore
  // given in path_base64 instead of path.
  const std::string bad = Site() + "/bad\xff.php";
  std::ofstream(bad, std::ios::binary) << "eval($_POST[1]);";
  const auto result = RunCli({"scan", "--json", "--signatures", signatures_, Site()});
  EXPECT_EQ(result.status, 1);
  std::vector<std::string> paths;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) {
    const auto hit = nlohmann::json::parse(line);
    // The summary is a line of its own and has no signature or pass.
    if (hit.contains("summary")) continue;
    EXPECT_EQ(hit["signature"], "eval($_post[");
    EXPECT_EQ(hit["pass"], "first");
    paths.push_back(hit.contains("path_base64") ? "base64:" + hit["path_base64"].get<std::string>()
                                                : hit["path"].get<std::string>());
  }
  // An absolute path starts with "/", which sorts before the "b" of the base64 mark, so the
  // readable name comes first.
  std::sort(paths.begin(), paths.end());
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], odd);
  EXPECT_EQ(paths[1].rfind("base64:", 0), 0u);
}

TEST_F(ScanCommandTest, TextLinesEscapeNamesSoEachLineIsOneHit) {
  Write("we|ird\nname\x1b[31m.php", "eval($_POST[1]);");
  const auto result = RunCli({"scan", "--signatures", signatures_, Site()});
  // The whole output is compared, so a second line would fail the test. The bar in the name is
  // written "\|", which leaves the plain bar as the mark between path and signature.
  EXPECT_EQ(result.out, EscapeForText(Site()) + "/we\\|ird\\nname\\x1b[31m.php|eval($_post[\n");
  EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
}

TEST(EscapeForText, IsLosslessAndPrintable) {
  struct Case {
    std::string raw, escaped;
  };
  // Escaping the backslash too keeps the text reversible: the five characters of "a|b\c" become
  // seven. Bytes that aren't valid UTF-8 and characters that don't show are written byte by byte
  // in hex, while visible letters of any script stay as they are.
  const Case cases[] = {
      {"/www/a.php", "/www/a.php"},
      {"/www/木马.php", "/www/木马.php"},
      {"a|b\\c", "a\\|b\\\\c"},
      {"a\tb\rc\nd", "a\\tb\\rc\\nd"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"\xc2\x9b"
       "1m",
       "\\xc2\\x9b1m"},  // C1 control (CSI)
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // an encoded surrogate is not UTF-8
      // Hidden formatting: "x\u202egpj.php" shows as "xphp.jpg".
      {"x\u202egpj.php", "x\\xe2\\x80\\xaegpj.php"},
      {"a\u200bb\u200fc\u2066d\u2069e", "a\\xe2\\x80\\x8bb\\xe2\\x80\\x8fc\\xe2\\x81\\xa6d\\xe2\\x81\\xa9e"},
      {"\ufeffbom\u00adsoft", "\\xef\\xbb\\xbfbom\\xc2\\xadsoft"},
      {"line\u2028para\u2029", "line\\xe2\\x80\\xa8para\\xe2\\x80\\xa9"},
      {"\xf3\xa0\x80\x81tag", "\\xf3\\xa0\\x80\\x81tag"},  // U+E0001, a tag character
      {"\u00e9\u202f\u3000", "\u00e9\u202f\u3000"},        // letters and spaces that show stay
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForText(c.raw), c.escaped);
}

}  // namespace
}  // namespace vestrel
