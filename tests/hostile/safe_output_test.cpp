// File names written by an attacker: whatever bytes a name holds, the
// command's text and JSON output stay one parseable, lossless record per hit,
// and no control character, escape sequence or hidden formatting character
// (a bidirectional override makes "x\u202egpj.php" show as "xphp.jpg") from
// a name reaches stdout or stderr as it is (progress line and error messages
// included).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>

#include "hostile_support.h"

namespace vestrel::hostile {
namespace {

// One component each; every one is a flagged page.
const std::vector<std::string>& HostileNameList() {
  static const std::vector<std::string> names = {
      "new\nline.php",
      "pipe|bar.php",
      "back\\slash|\\|.php",
      "esc\x1b[2J\x1b]0;title\x07.php",
      "cr\rhidden.php",
      "tab\t.php",
      "del\x7f.php",
      "c1\xc2\x9b"
      "31m.php",  // U+009B, the 8-bit CSI, as valid UTF-8
      "raw\x9b"
      "31m.php",                       // the lone byte 0x9B
      "bad\xff\xfe.php",               // bytes that are never UTF-8
      "overlong\xc0\xaf.php",          // an overlong "/"
      "surrogate\xed\xa0\x80.php",     // an encoded surrogate
      "cut\xe4\xb8.php",               // a truncated sequence
      std::string(251, 'n') + ".php",  // a 255-byte component
      "\xe4\xb8\xad\xe6\x96\x87.php",  // ordinary Chinese
      "quote\"amp&.php",
      "x\\x1b.php",                     // looks like an escape, is text
      "bidi\u202egpj.php",              // shows as "bidiphp.jpg"
      "zero\u200bwidth\ufeff.php",      // invisible characters
      "iso\u2066late\u2069\u200f.php",  // isolates and a right-to-left mark
  };
  return names;
}

// The first byte offset of a hidden formatting character (the Unicode
// format characters this test's names use, and the ranges around them) in
// UTF-8 text, or npos.
std::size_t FindHiddenFormatting(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]), b1 = static_cast<unsigned char>(text[i + 1]),
               b2 = static_cast<unsigned char>(text[i + 2]);
    // U+200B..U+200F, U+2028..U+202E, U+2060..U+206F.
    const bool generalPunctuation =
        b0 == 0xE2 && ((b1 == 0x80 && ((b2 >= 0x8B && b2 <= 0x8F) || (b2 >= 0xA8 && b2 <= 0xAE))) ||
                       (b1 == 0x81 && b2 >= 0xA0 && b2 <= 0xAF));
    const bool byteOrderMark = b0 == 0xEF && b1 == 0xBB && b2 == 0xBF;
    if (generalPunctuation || byteOrderMark) return i;
  }
  return std::string_view::npos;
}

// A tree with every hostile name as a page, and one hostile folder.
class HostileNames : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_ / "site";
    MakeFolder(root_);
    for (const auto& name : HostileNameList()) {
      WriteFile(root_ + "/" + name, kFlaggedContent);
      expected_.insert(root_ + "/" + name);
    }
    const std::string hostileFolder = root_ + "/dir\n|\x1b[31m";
    MakeFolder(hostileFolder);
    WriteFile(hostileFolder + "/inner.php", kFlaggedContent);
    expected_.insert(hostileFolder + "/inner.php");
    // A signature with control characters of its own.
    WriteFile(root_ + "/sig.php", "<?php \x1b[31mred\x1b[0m ?>");
    expected_.insert(root_ + "/sig.php");
    signatures_ = WriteSignatureList(folder_, {"\x1b[31mred"});
  }

  TemporaryTree folder_{"hostile"};
  std::string root_;
  std::string signatures_;
  std::set<std::string> expected_;
};

TEST_F(HostileNames, TextLinesAreOneUnambiguousRecordPerHit) {
  const RunResult run = RunCli({"scan", "--signatures", signatures_, "--masks", "*.php", root_});
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(FindControlCharacter(run.out), std::string::npos) << run.out;
  EXPECT_EQ(FindControlCharacter(run.err), std::string::npos) << run.err;
  EXPECT_EQ(FindHiddenFormatting(run.out), std::string::npos) << run.out;
  std::set<std::string> seen;
  for (const auto& line : Lines(run.out)) {
    const auto hit = SplitHitLine(line);
    ASSERT_TRUE(hit) << line;
    EXPECT_TRUE(seen.insert(hit->first).second) << "listed twice: " << line;
    EXPECT_EQ(hit->second, hit->first == root_ + "/sig.php" ? std::string("\x1b[31mred") : std::string(kMarker))
        << line;
  }
  EXPECT_EQ(seen, expected_);
}

TEST_F(HostileNames, JsonLinesAreValidAndKeepTheExactBytes) {
  const RunResult run = RunCli({"scan", "--json", "--signatures", signatures_, "--masks", "*.php", root_});
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(FindControlCharacter(run.out), std::string::npos) << run.out;
  // Hidden formatting only as \u escapes, which readers turn back into it.
  EXPECT_EQ(FindHiddenFormatting(run.out), std::string::npos) << run.out;
  std::set<std::string> seen;
  for (const auto& line : Lines(run.out)) {
    nlohmann::json hit;
    ASSERT_NO_THROW(hit = nlohmann::json::parse(line)) << line;
    if (hit.contains("summary")) continue;
    const std::string path = hit.at("path").get<std::string>();
    // A name that is not UTF-8 is shown with U+FFFD and kept in path_base64.
    const std::string exact = hit.contains("path_base64") ? Base64Decode(hit["path_base64"].get<std::string>()) : path;
    EXPECT_TRUE(seen.insert(exact).second) << line;
    EXPECT_EQ(hit.at("file_name").get<std::string>(), path.substr(path.rfind('/') + 1)) << line;
    EXPECT_EQ(hit.at("pass").get<std::string>(), "first");
  }
  EXPECT_EQ(seen, expected_);
}

TEST(SafeOutput, TheProgressLineOnATerminalShowsNoControlCharacterOfAName) {
  TemporaryTree folder{"hostile"};
  const std::string root = folder / "site";
  MakeFolder(root);
  WriteFile(root +
                "/\x1b]0;owned\x07\x1b[2J\xc2\x9b"
                "1m.php",
            kFlaggedContent);
  WriteFile(root + "/bidi\u202egpj.php", kFlaggedContent);
  RunOptions options;
  options.stderrOnTerminal = true;
  const RunResult run = RunCli({"scan", "--signatures", WriteSignatureList(folder), "--masks", "*.php", root}, options);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 1) << run.err;
  ASSERT_NE(run.err.find("1 checked, 0 flagged: "), std::string::npos) << "no progress line was shown:\n" << run.err;
  // The line's own "go to column 1, clear the line" is the only control.
  std::string err = run.err;
  for (std::size_t at; (at = err.find("\r\x1b[K")) != std::string::npos;) err.erase(at, 4);
  EXPECT_EQ(FindControlCharacter(err), std::string::npos) << err;
  EXPECT_EQ(FindHiddenFormatting(err), std::string::npos) << err;
}

TEST(SafeOutput, ErrorMessagesEscapeTheNamesTheyQuote) {
  // A shell glob such as "scan /srv/www/*" hands file names as arguments.
  TemporaryTree folder{"hostile"};
  const std::string file = folder / "\x1b]0;owned\x07\x1b[2J.php";
  WriteFile(file, "x");
  const RunResult missing = RunCli({"scan", file + "-missing"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(FindControlCharacter(missing.err), std::string::npos) << missing.err;
  const RunResult bidi = RunCli({"scan", folder / "x\u202egpj.php"});
  EXPECT_EQ(bidi.status, 2);
  EXPECT_NE(bidi.err.find("x\\xe2\\x80\\xaegpj.php': no such file"), std::string::npos) << bidi.err;
  EXPECT_EQ(FindHiddenFormatting(bidi.err), std::string::npos) << bidi.err;
  const RunResult badMask = RunCli({"scan", "--masks", "*\x1b[2J", folder.Root()});
  EXPECT_EQ(badMask.status, 2);
  EXPECT_NE(badMask.err.find("is an invalid mask"), std::string::npos) << badMask.err;
  EXPECT_EQ(FindControlCharacter(badMask.err), std::string::npos) << badMask.err;
  const RunResult noCandidate = RunCli({"scan", "--masks", "*\x1b]0;x\x07", folder.Root()});
  EXPECT_EQ(noCandidate.status, 2);
  EXPECT_NE(noCandidate.err.find("matched the masks"), std::string::npos) << noCandidate.err;
  EXPECT_EQ(FindControlCharacter(noCandidate.err), std::string::npos) << noCandidate.err;
  const RunResult badList = RunCli({"scan", "--signatures", folder / "no\x1b[2Jsuch", folder.Root()});
  EXPECT_EQ(badList.status, 2);
  EXPECT_EQ(FindControlCharacter(badList.err), std::string::npos) << badList.err;
  const RunResult badDatabase = RunCli({"scan", "--database", folder / "no\x1b[2Jsuch", folder.Root()});
  EXPECT_EQ(badDatabase.status, 2);
  EXPECT_EQ(FindControlCharacter(badDatabase.err), std::string::npos) << badDatabase.err;
}

}  // namespace
}  // namespace vestrel::hostile
