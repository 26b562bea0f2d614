// What an admin relies on beyond the happy path: scans that would check
// nothing or search with a broken list are refused or named, skipped files
// are listed, hits say where they matched, and baselines and exclusions keep
// cron reports to what is new.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/output_format.h"
#include "signatures/signatures.h"
#include "tests/support/child_process.h"
#include "tests/support/output_text.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test_support::Has;
using test_support::Lines;
using test_support::RunCli;
using test_support::RunResult;

constexpr char kShell[] = "<?php\n// two\n  @eval($_POST['c']); $x = 1;\n";
// sha256sum of kShell.
constexpr char kShellSha256[] = "e836c90a2f56d0144816a686c52351ab26d6c39b0625a70be05f26bbb9d3864c";

// The JSON records before the closing summary record, which is checked to
// be the last.
std::vector<nlohmann::json> Records(const std::string& text) {
  std::vector<nlohmann::json> records;
  for (const std::string& line : Lines(text)) records.push_back(nlohmann::json::parse(line));
  if (!records.empty() && records.back().contains("summary")) {
    records.pop_back();
  } else {
    ADD_FAILURE() << "no summary record at the end:\n" << text;
  }
  return records;
}

class ScanCoverageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "site");
    signatures_ = Put("signatures.txt", "eval($_post[\nwscript.shell\n");
  }

  // A file below the test folder.
  std::string Put(const std::string& relative, const std::string& content) { return tree_.Write(relative, content); }
  std::string Write(const std::string& relative, const std::string& content) {
    return Put("site/" + relative, content);
  }
  std::string Site() const { return (root_ / "site").string(); }
  RunResult Scan(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"scan", "--signatures", signatures_});
    return RunCli(arguments);
  }

  test_support::TemporaryTree tree_{"coverage"};
  const fs::path& root_ = tree_.root();
  std::string signatures_;
};

TEST_F(ScanCoverageTest, ABrokenDatabaseIsRefusedAndAPartlyBrokenOneNamed) {
  const std::string shell = Write("a.php", kShell);
  Write("contact.asp", "<% Response.Write(1) %>");
  const std::string good =
      EncodeSignatureList("eval($_post[\nwscript.shell\nbase64_decode(\n", "plumbrowerz").fileBytes;
  const std::string mixed = Put("mixed.dll", good + "\r\nnot hex\r\n");
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"a page given as the database",
       {"--database", Write("contact.asp", "<% Response.Write(1) %>")},
       {},
       2,
       "1 of 1 lines of the database"},
      {"the right database, a wrong password",
       {"--database", Put("good.dll", good)},
       {"VESTREL_DATABASE_PASSWORD=not the password"},
       2,
       "wrong password"},
      {"a folder", {"--database", Site()}, {}, 2, "a folder, not a file"},
      {"no such file", {"--database", Site() + "/missing.dll"}, {}, 2, "no such file"},
      {"some lines broken", {"--database", mixed}, {}, 1, "warning: 2 of 5 lines"},
      {"the right database", {"--database", Put("good.dll", good)}, {}, 1, "signatures 3 from the database"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"scan"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    arguments.push_back(Site());
    const RunResult result = RunCli(arguments, test_support::WithEnvironment(c.environment));
    EXPECT_EQ(result.status, c.status) << c.what << "\n" << result.err;
    EXPECT_TRUE(Has(result.err, c.message)) << c.what << "\n" << result.err;
    // Never a file flagged by an empty or junk signature.
    EXPECT_EQ(result.out, c.status == 1 ? shell + "|eval($_post[\n" : "") << c.what;
  }
}

TEST_F(ScanCoverageTest, APlainListSkipsBlankAndCommentLinesAsDbEncryptDoes) {
  const std::string shell = Write("a.php", kShell);
  Write("clean.php", "<?php echo 'a # comment'; ?>");
  const std::string list = Put("list.txt", "# PHP\n\neval($_post[\n   \n# the end\n");
  const RunResult result = RunCli({"scan", "--signatures", list, Site()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, shell + "|eval($_post[\n");
  EXPECT_TRUE(Has(result.err, "signatures 1 from the list")) << result.err;
  // A list with nothing but comments searches for nothing: refused.
  const RunResult empty = RunCli({"scan", "--signatures", Put("comments.txt", "# only\n\n"), Site()});
  EXPECT_EQ(empty.status, 2);
  EXPECT_TRUE(Has(empty.err, "no signatures in the list")) << empty.err;
}

TEST_F(ScanCoverageTest, MasksAndPathsAreCheckedBeforeAnythingIsScanned) {
  Write("a.php", kShell);
  fs::create_directories(root_ / "empty");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--masks", "*[.php", (root_ / "empty").string()}, 2, "'*[.php' is an invalid mask at (7)"},
      // A valid mask before it matches every file: still nothing is scanned.
      {{"--masks", "*.php;[abc", Site()}, 2, "'[abc' is an invalid mask at (5)"},
      {{"--exclude", "cache/[", Site()}, 2, "--exclude: 'cache/[' is an invalid mask"},
      {{Site() + "/nope"}, 2, "nope': no such file or folder"},
      {{Site(), Site() + "/nope"}, 2, "no such file or folder"},
      {{"--masks", ".php", Site()}, 2, "no file below the PATHs matched the masks '.php'"},
      {{"--masks", "", Site()}, 2, "no file below the PATHs matched the masks ''"},
      {{"--max-size", "4X", Site()}, 2, "--max-size '4X'"},
      {{"--max-size", "0", Site()}, 2, "--max-size '0'"},
      {{"--max-size", "-1", Site()}, 2, "--max-size"},
  };
  for (const Case& c : cases) {
    const RunResult result = Scan(c.arguments);
    EXPECT_EQ(result.status, c.status) << c.message << "\n" << result.err;
    EXPECT_TRUE(Has(result.err, c.message)) << result.err;
    EXPECT_EQ(result.out, "") << c.message;
  }
}

TEST_F(ScanCoverageTest, AFileGivenAsPathIsCheckedWhateverTheMasksButNotBeyondTheSize) {
  const std::string shell = Write("shell.txt", kShell);
  const std::string big = Write("big.php", std::string(2 << 20, ' ') + kShell);
  RunResult result = Scan({"--masks", "*.php", shell});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.out, shell + "|eval($_post[\n");
  result = Scan({"--list-skipped", "--max-size", "1M", big});
  EXPECT_EQ(result.status, 3);
  EXPECT_TRUE(Has(result.err, "vestrel-cli: cannot check '" + big + "': too large\n")) << result.err;
  EXPECT_TRUE(Has(result.err, "skipped (too large): " + big)) << result.err;
}

TEST_F(ScanCoverageTest, SkippedFilesAreListedWithTheirReason) {
  // At the default limit, 32 MiB (a sparse file: nothing is read).
  const std::string big = Write("big.php", "");
  fs::resize_file(big, std::uintmax_t{32} << 20);
  const std::string pipe = Site() + "/pipe.php";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  const std::string locked = Write("locked.php", kShell);
  fs::permissions(locked, fs::perms::none);
  const bool root = geteuid() == 0;  // root reads it anyway

  RunResult result = Scan({"--json", "--list-skipped", Site()});
  std::map<std::string, std::string> skipped;
  for (const auto& record : Records(result.out)) {
    if (record.contains("skipped")) skipped[record["path"]] = record["skipped"];
  }
  std::map<std::string, std::string> expected{{big, "too large"}, {pipe, "not regular"}};
  if (!root) expected[locked] = "unreadable";
  EXPECT_EQ(skipped, expected) << result.out;

  result = Scan({"--list-skipped", Site()});
  EXPECT_TRUE(Has(result.err, "skipped (too large): " + big + "\n")) << result.err;
  EXPECT_TRUE(Has(result.err, "skipped (not regular): " + pipe + "\n")) << result.err;
  // Without the option, only the counts.
  result = Scan({"--json", Site()});
  for (const auto& record : Records(result.out)) EXPECT_FALSE(record.contains("skipped"));
}

TEST_F(ScanCoverageTest, MaxSizeLetsLargeFilesBeChecked) {
  const std::string padded = Write("padded.php", std::string(3 << 20, ' ') + "eval($_POST[1]);");
  const std::string small = Write("small.php", kShell);
  struct Case {
    const char* maxSize;  // nullptr: the default
    bool deep;
    std::vector<std::string> flagged;
    const char* tooLarge;
  };
  const Case cases[] = {
      // Checked: its code starts beyond the 30,000 characters the literal
      // passes search, and the deep pass reads the whole file.
      {nullptr, true, {padded, small}, "too large 0"},   {"1M", true, {small}, "too large 1"},
      {"4M", true, {padded, small}, "too large 0"},      {"4M", false, {small}, "too large 0"},
      {"5242880", true, {padded, small}, "too large 0"}, {"10", true, {}, "too large 2"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"--json"};
    if (!c.deep) arguments.push_back("--no-deep");
    if (c.maxSize) arguments.insert(arguments.end(), {"--max-size", c.maxSize});
    arguments.push_back(Site());
    const RunResult result = Scan(arguments);
    std::vector<std::string> flagged;
    for (const auto& record : Records(result.out)) flagged.push_back(record["path"]);
    EXPECT_EQ(flagged, c.flagged) << (c.maxSize ? c.maxSize : "default");
    EXPECT_TRUE(Has(result.err, c.tooLarge)) << result.err;
  }
  // A shell at the start of a large file is found once the limit allows it.
  const std::string large = Write("large.php", "eval($_POST[1]);" + std::string(2 << 20, ' '));
  EXPECT_EQ(Scan({"--max-size", "4M", large}).out, large + "|eval($_post[\n");
}

TEST_F(ScanCoverageTest, JsonHitsSayWhereTheSignatureMatched) {
  const std::string shell = Write("a.php", kShell);
  const RunResult result = Scan({"--json", Site()});
  ASSERT_EQ(result.status, 1) << result.err;
  const auto records = Records(result.out);
  ASSERT_EQ(records.size(), 1u);
  const auto& hit = records[0];
  EXPECT_EQ(hit["path"], shell);
  EXPECT_EQ(hit["sha256"], kShellSha256);
  EXPECT_EQ(hit["line"], 3);
  EXPECT_EQ(hit["column"], 4);
  // The searched text: lower-cased, line breaks as CR LF.
  EXPECT_EQ(hit["excerpt"], "<?php\r\n// two\r\n  @eval($_post['c']); $x = 1;\r\n");
  // The text line stays as it was.
  EXPECT_EQ(Scan({Site()}).out, shell + "|eval($_post[\n");

  // A long line: 120 characters around the match, escaped like the rest.
  const std::string longLine =
      Write("b.php", std::string(300, 'a') + "\x1b[2J eval($_POST[x]) " + std::string(300, 'b'));
  for (const auto& record : Records(Scan({"--json", longLine}).out)) {
    const std::string excerpt = record["excerpt"];
    EXPECT_EQ(excerpt.size(), 120u);
    EXPECT_TRUE(Has(excerpt, "eval($_post[x])")) << excerpt;
    EXPECT_EQ(record["column"], 306);
  }
  EXPECT_FALSE(Has(Scan({"--json", longLine}).out, "\x1b"));

  // No rendering was searched: no decoded excerpt, no offset.
  EXPECT_FALSE(hit.contains("decoded_excerpt"));
  EXPECT_FALSE(hit.contains("offset"));

  // A deep hit is placed in the file's text, the de-obfuscated view that was
  // searched given as the decoded excerpt.
  const std::string split = Write("c.php", "<?php\n$f = 'ev' . 'al';\n@eval( $_POST['c'] );\n");
  const auto deepRecords = Records(Scan({"--json", split}).out);
  ASSERT_EQ(deepRecords.size(), 1u);
  EXPECT_EQ(deepRecords[0]["pass"], "deep");
  EXPECT_EQ(deepRecords[0]["line"], 3);
  EXPECT_EQ(deepRecords[0]["column"], 2);
  EXPECT_EQ(deepRecords[0]["excerpt"], "<?php $f = 'ev' . 'al'; @eval( $_POST['c'] ); ");
  EXPECT_EQ(deepRecords[0]["decoded_excerpt"], "<?php$f='eval';@eval($_post['c']);");
  EXPECT_FALSE(deepRecords[0].contains("offset"));
}

// The place of a hit in a rendering: its decoded excerpt, and a picture
// hit's offset in bytes, escaped like the rest.
TEST(HitJson, GivesTheDecodedExcerptAndTheOffsetWhenKnown) {
  Hit hit;
  hit.path = u"/site/a.gif";
  hit.nativePath = "/site/a.gif";
  hit.signature = u"eval(";
  hit.pass = MatchPass::Gif89;
  hit.location = MatchLocation{};
  hit.location->excerpt = u"GIF89a eval(";
  hit.location->decodedExcerpt = u"\\'00 eval(\x1b";
  hit.location->byteOffset = 4096;
  const nlohmann::json record = nlohmann::json::parse(HitJson(hit));
  EXPECT_EQ(record["decoded_excerpt"], "\\'00 eval(\x1b");
  EXPECT_EQ(record["offset"], 4096);
  EXPECT_EQ(HitJson(hit).find('\x1b'), std::string::npos);
}

TEST_F(ScanCoverageTest, ABaselineSilencesKnownHitsAndReportsChangedOnes) {
  const std::string shell = Write("a.php", kShell);
  const std::string other = Write("sub/b.asp", "CreateObject(\"WScript.Shell\")");
  const RunResult first = Scan({"--json", Site()});
  ASSERT_EQ(first.status, 1);
  const std::string baseline = Put("baseline.jsonl", first.out);

  // Nothing new: no hit, exit 0, the known hits counted; with --quiet (as
  // in cron) nothing at all.
  RunResult result = Scan({"--json", "--baseline", baseline, Site()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(Records(result.out).empty()) << result.out;
  EXPECT_TRUE(Has(result.err, "flagged 2 (2 known from the baseline")) << result.err;
  result = Scan({"--json", "--quiet", "--baseline", baseline, Site()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out + result.err, "");

  // A changed file and a new one are reported, in either output format.
  Write("a.php", std::string(kShell) + "// changed\n");
  const std::string added = Write("new.php", "eval($_POST[2]);");
  result = Scan({"--json", "--baseline", baseline, Site()});
  EXPECT_EQ(result.status, 1);
  std::vector<std::string> reported;
  for (const auto& record : Records(result.out)) reported.push_back(record["path"]);
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{shell, added}));
  result = Scan({"--baseline", baseline, other});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");

  // A baseline with skipped records and blank lines is fine; one that is
  // missing or not JSON Lines is an error, not an empty baseline.
  EXPECT_EQ(
      Scan({"--baseline", Put("mixed.jsonl", "\n{\"skipped\": \"too large\", \"path\": \"/x\"}\n" + first.out), Site()})
          .status,
      1);
  const RunResult missing = Scan({"--baseline", (root_ / "none.jsonl").string(), Site()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(Has(missing.err, "does not exist")) << missing.err;
  EXPECT_EQ(missing.out, "");
  const RunResult text = Scan({"--baseline", Put("text.txt", shell + "|eval($_post[\n"), Site()});
  EXPECT_EQ(text.status, 2);
  EXPECT_TRUE(Has(text.err, "line 1: not a JSON object")) << text.err;
}

TEST_F(ScanCoverageTest, ExcludedFilesAndFoldersAreLeftOut) {
  Write("a.php", kShell);
  Write("cache/c.php", kShell);
  Write("cache/deep/d.php", kShell);
  Write("up/uploads/u.php", kShell);
  Write("up/keep.php", kShell);
  Write("x.PHP", kShell);
  struct Case {
    std::vector<std::string> excludes;
    std::vector<std::string> flagged;  // below the site
  };
  const Case cases[] = {
      {{}, {"a.php", "cache/c.php", "cache/deep/d.php", "up/keep.php", "up/uploads/u.php", "x.PHP"}},
      {{"cache"}, {"a.php", "up/keep.php", "up/uploads/u.php", "x.PHP"}},
      {{"cache/*", "*/uploads"}, {"a.php", "up/keep.php", "x.PHP"}},
      {{"*.php"}, {}},  // a-z without regard to case, as in the masks
      {{"a.php"}, {"cache/c.php", "cache/deep/d.php", "up/keep.php", "up/uploads/u.php", "x.PHP"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments;
    for (const auto& exclude : c.excludes) arguments.insert(arguments.end(), {"--exclude", exclude});
    arguments.push_back(Site() + "/");
    std::vector<std::string> flagged;
    for (const std::string& line : Lines(Scan(arguments).out)) {
      flagged.push_back(line.substr(Site().size() + 1, line.find('|') - Site().size() - 1));
    }
    std::sort(flagged.begin(), flagged.end());
    EXPECT_EQ(flagged, c.flagged) << (c.excludes.empty() ? "" : c.excludes[0]);
  }
}

TEST_F(ScanCoverageTest, HelpAndMistypedCommands) {
  const RunResult help = RunCli({"scan", "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* part : {"default: the number of cores", "Exit status: 0", "--list-skipped", "--max-size",
                           "--exclude", "--baseline", "3 nothing flagged but the scan was incomplete", "--follow-links",
                           "--allow-empty", "--add-signatures", "default: 32M"}) {
    EXPECT_TRUE(Has(help.out, part)) << part;
  }
  EXPECT_FALSE(Has(help.out, "256]=")) << "no default that is this machine's number of cores";
  EXPECT_TRUE(Has(RunCli({"--help"}).out, "Exit status: 0"));
  const RunResult typo = RunCli({"scna", Site()});
  EXPECT_EQ(typo.status, 2);
  EXPECT_TRUE(Has(typo.err, "unknown command 'scna'")) << typo.err;
}

}  // namespace
}  // namespace vestrel
