// baseline accept and list: only a person's command adds to a site's
// baseline, only files flagged now below the site's folder (never through a
// symbolic link), recorded with their content's sha256, who and when; a
// changed file is new again, and a baseline another user could have written
// is not trusted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/file_bytes.h"
#include "tests/support/output_text.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test_support::Has;
using test_support::JsonLines;
using test_support::ReadFileBytes;
using test_support::RunCli;
using test_support::RunOptions;
using test_support::RunResult;
using test_support::TemporaryTree;

// The content that gets a file flagged. Several files share it byte for byte, so a test can tell
// whether a file is known by its path as well as by its content.
constexpr char kShell[] = "<?php @eval($_POST['x']);\n";

class BaselineCommandTest : public ::testing::Test {
 protected:
  // Runs before each test on a fresh fixture object with its own tree, so no accepted record
  // carries over. It leaves two flagged files, x.php and up/y.php, beside index.php, which is not
  // flagged.
  void SetUp() override {
    fs::create_directories(tree_.root() / "sites");
    fs::create_directories(tree_.root() / "state");
    // Set outright because create_directories obeys the umask: under 002 the folder would be left
    // 0775, writable by the group.
    chmod((tree_.Root() + "/sites").c_str(), 0755);
    shop_ = tree_.Root() + "/www/shop";
    tree_.Write("www/shop/x.php", kShell);
    tree_.Write("www/shop/up/y.php", kShell);
    tree_.Write("www/shop/index.php", "<?php echo 1;\n");
    const std::string config = tree_.Write("sites/shop.conf", "path = " + shop_ + "\nmasks = *.php\n");
    chmod(config.c_str(), 0644);
  }

  RunOptions Environment(std::vector<std::string> extra = {}) const {
    RunOptions options;
    options.environment = {"VESTREL_SITES_DIR=" + tree_.Root() + "/sites",
                           "VESTREL_STATE_DIR=" + tree_.Root() + "/state"};
    // Only an empty list gets this default: a caller that passes entries of its own must name
    // SUDO_USER itself if the recorded name matters.
    if (extra.empty()) extra.push_back("SUDO_USER=");  // as a plain root login
    options.environment.insert(options.environment.end(), extra.begin(), extra.end());
    return options;
  }
  RunResult Baseline(std::vector<std::string> arguments, std::vector<std::string> extra = {}) const {
    arguments.insert(arguments.begin(), "baseline");
    return RunCli(arguments, Environment(std::move(extra)));
  }
  // The nightly scan of the site: its hits' file names and exit status.
  std::pair<int, std::vector<std::string>> Night() const {
    // Config and baseline are named outright, so this scan is not given the folders from
    // Environment. In these tests it ends with 0 when nothing new is found, 1 when there are hits
    // and 2 when the baseline cannot be used.
    const RunResult result = RunCli({"scan", "--json", "--quiet", "--site-config", tree_.Root() + "/sites/shop.conf",
                                     "--baseline", BaselineFile()});
    std::vector<std::string> names;
    for (const auto& record : JsonLines(result.out)) names.push_back(record["file_name"]);
    // Sorted so that comparisons do not hang on the order in which the folder is walked.
    std::sort(names.begin(), names.end());
    return {result.status, names};
  }
  // Has to match the name the command itself builds: the state folder, the site's name, then
  // .accepted.jsonl.
  std::string BaselineFile() const { return tree_.Root() + "/state/shop.accepted.jsonl"; }

  TemporaryTree tree_{"baseline-command"};
  std::string shop_;
};

TEST_F(BaselineCommandTest, AcceptedFilesAreKnownUntilTheirContentChanges) {
  RunResult result = RunCli({"scan", "--site-config", tree_.Root() + "/sites/shop.conf", "--baseline", BaselineFile()});
  EXPECT_EQ(result.status, 2) << "no baseline yet: no silent empty one";
  EXPECT_TRUE(Has(result.err, "vestrel-cli baseline accept SITE PATH")) << result.err;

  // Written as an admin may type it, "." and ".." included.
  result = Baseline({"accept", "shop", shop_ + "/./up/../x.php"}, {"SUDO_USER=alice"});
  // The path comes back in its short form: "." falls away and "up/.." cancels out, which leaves
  // x.php directly below the shop folder. The record keeps that form too.
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(Has(result.out, "accepted " + shop_ + "/x.php")) << result.out;
  struct stat st {};
  ASSERT_EQ(stat(BaselineFile().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<nlohmann::json> records = JsonLines(ReadFileBytes(BaselineFile()));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["path"], shop_ + "/x.php");
  EXPECT_EQ(records[0]["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(records[0]["accepted_by"], "alice (through sudo)");
  EXPECT_TRUE(std::regex_match(records[0]["accepted_at"].get<std::string>(),
                               std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]Z")))
      << records[0];
  EXPECT_FALSE(records[0]["signatures"].empty());

  // y.php holds the same bytes as the accepted x.php and is still reported, so a record covers one
  // path with one content, not that content wherever it lies.
  EXPECT_EQ(Night(), std::make_pair(1, std::vector<std::string>{"y.php"}));
  ASSERT_EQ(Baseline({"accept", "shop", shop_ + "/up/y.php"}).status, 0);
  EXPECT_EQ(Night(), std::make_pair(0, std::vector<std::string>{}));

  // Changed content is new again; accepting it anew replaces the record.
  tree_.Write("www/shop/x.php", std::string(kShell) + "// more\n");
  EXPECT_EQ(Night(), std::make_pair(1, std::vector<std::string>{"x.php"}));
  ASSERT_EQ(Baseline({"accept", "shop", shop_ + "/x.php"}).status, 0);
  EXPECT_EQ(Night(), std::make_pair(0, std::vector<std::string>{}));
  records = JsonLines(ReadFileBytes(BaselineFile()));
  // Two, not three: the new record for x.php took the place of the old one, and y.php kept its
  // own.
  EXPECT_EQ(records.size(), 2u);

  result = Baseline({"list", "shop"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(Has(result.out, shop_ + "/up/y.php\taccepted by root at 20")) << result.out;
  EXPECT_TRUE(Has(result.out, shop_ + "/x.php\taccepted by root at 20")) << result.out;
  // One line per record and no heading. The "20" in the checks above is just the start of the
  // year.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 2);
}

TEST_F(BaselineCommandTest, APathThatIsNotFlaggedBelowTheSiteIsRefusedAndNothingIsAccepted) {
  // Flagged content, so that the refusals below come from where the file lies and not from what it
  // holds. One link names the file itself, the other a folder on the way to it.
  tree_.Write("outside/o.php", kShell);
  fs::create_symlink(tree_.Root() + "/outside/o.php", shop_ + "/l.php");
  fs::create_symlink(tree_.Root() + "/outside", shop_ + "/lnk");
  struct Case {
    std::string path;
    const char* message;
  };
  // The third row climbs two folders from www/shop to the tree's root and lands on outside/o.php,
  // so ".." is worked out before the path is compared with the site's folder. A link as the last
  // part and a link on the way get different messages, the latter with the name of the part.
  const Case cases[] = {
      {shop_ + "/index.php", "not flagged now: there is nothing to accept"},
      {tree_.Root() + "/outside/o.php", "not a file below the site's folder"},
      {shop_ + "/../../outside/o.php", "not a file below the site's folder"},
      {shop_, "not a file below the site's folder"},
      {shop_ + "/l.php", "a symbolic link: not followed"},
      {shop_ + "/lnk/o.php", "a symbolic link or a file on the way ('lnk'): not followed"},
      {shop_ + "/x.php/y", "a symbolic link or a file on the way ('x.php')"},
      {shop_ + "/up", "not a regular file"},
      {shop_ + "/none.php", "No such file or directory"},
  };
  for (const Case& c : cases) {
    // With a file that could be accepted beside it: all or nothing.
    const RunResult result = Baseline({"accept", "shop", shop_ + "/x.php", c.path});
    EXPECT_EQ(result.status, 2) << c.path;
    EXPECT_TRUE(Has(result.err, c.message)) << c.path << "\n" << result.err;
    EXPECT_TRUE(Has(result.err, "nothing accepted")) << result.err;
    EXPECT_FALSE(fs::exists(BaselineFile())) << c.path;
  }

  struct Usage {
    std::vector<std::string> arguments;
    const char* message;
  };
  // No sites/nosuchsite.conf exists, so that name is read as an escaped folder and becomes
  // /nosuchsite, which is then looked for. The name also goes into the baseline's file name, where
  // a slash or ".." would lead to another folder.
  const Usage usages[] = {
      {{"accept", "shop"}, "name the flagged files to accept, or give --all"},
      {{"accept", "shop", "--all", shop_ + "/x.php"}, "give --all or PATHs, not both"},
      {{"accept", "a/b", shop_ + "/x.php"}, "is no site name"},
      {{"accept", "nosuchsite", "/nosuchsite/x.php"}, "the site's folder '/nosuchsite' is not there"},
      {{"list", ".."}, "is no site name"},
  };
  for (const Usage& u : usages) {
    const RunResult result = Baseline(u.arguments);
    EXPECT_EQ(result.status, 2) << u.arguments[1];
    EXPECT_TRUE(Has(result.err, u.message)) << result.err;
  }
  EXPECT_FALSE(fs::exists(BaselineFile()));
}

TEST_F(BaselineCommandTest, AFileWhoseNameIsNotUtf8IsAcceptedByItsExactBytes) {
  // The byte 0xff occurs in no valid UTF-8 text, so this name cannot stand in a JSON string as it
  // is; its record carries path_base64 instead.
  const std::string odd = tree_.Write("www/shop/odd\xff.php", kShell);
  const RunResult result = Baseline({"accept", "shop", odd, shop_ + "/x.php", shop_ + "/up/y.php"});
  ASSERT_EQ(result.status, 0) << result.err;
  bool exact = false;
  for (const auto& record : JsonLines(ReadFileBytes(BaselineFile()))) exact = exact || record.contains("path_base64");
  EXPECT_TRUE(exact) << ReadFileBytes(BaselineFile());
  // Ends with 0 only if the stored bytes match the name the scan meets on disk; a replaced or
  // dropped byte would leave the odd file as a new hit.
  EXPECT_EQ(Night(), std::make_pair(0, std::vector<std::string>{}));
}

// "systemd-escape --path" of a folder.
std::string Escaped(const std::string& folder) {
  std::string name;
  // Starts behind the leading slash, which the escaped form drops: /www/my-shop becomes
  // www-my\x2dshop. The folder must be absolute and without a trailing or doubled slash, as each
  // further slash turns into a '-'.
  for (std::size_t i = 1; i < folder.size(); ++i) {
    // Unsigned because isalnum is undefined for negative values other than EOF, and because a
    // sign-extended byte would print as more than two hex digits.
    const unsigned char c = static_cast<unsigned char>(folder[i]);
    if (c == '/') {
      name += '-';
    } else if (std::isalnum(c) || c == '_' || (c == '.' && i > 1)) {
      name += static_cast<char>(c);
    } else {
      // A real '-' ends up here, which keeps it distinct from one that stands for a slash. So does
      // a dot that opens the name: /.cfg gives \x2ecfg, while the dot in /a/.b stays. Four
      // characters and the final null fit in the eight bytes.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      name += hex;
    }
  }
  return name;
}

TEST_F(BaselineCommandTest, AllAcceptsTheHitsOfASiteNamedByItsEscapedFolder) {
  const std::string name = Escaped(shop_);
  // Without an escaped character in the name, the test would not show that the command turns \x2d
  // back into '-'.
  ASSERT_NE(name.find("\\x2d"), std::string::npos) << "the test folder's name has a '-'";
  RunResult result = Baseline({"accept", name, "--all"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(Has(result.out, "2 accepted")) << result.out;
  const std::string file = tree_.Root() + "/state/" + name + ".accepted.jsonl";
  // The folder is given directly here, without a site config, and the baseline still matches,
  // since its records hold full paths.
  result = RunCli({"scan", "--json", "--baseline", file, shop_});
  EXPECT_EQ(result.status, 0) << result.out;

  // A site with nothing flagged gets an empty baseline: nothing is known.
  tree_.Write("www/blog/index.php", "<?php echo 2;\n");
  const std::string blog = Escaped(tree_.Root() + "/www/blog");
  result = Baseline({"accept", blog, "--all"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ReadFileBytes(tree_.Root() + "/state/" + blog + ".accepted.jsonl"), "");
  result = Baseline({"list", blog});
  // No output at all for an empty baseline, but a message for the unknown site below: list tells
  // the two apart.
  EXPECT_EQ(result.out, "");
  result = Baseline({"list", "nothing-here"});
  EXPECT_TRUE(Has(result.out, "nothing accepted for the site 'nothing-here'")) << result.out;
}

TEST_F(BaselineCommandTest, ABaselineAnotherUserCouldHaveWrittenIsNotTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ASSERT_EQ(Baseline({"accept", "shop", shop_ + "/x.php"}).status, 0);
  struct Case {
    uid_t owner;
    mode_t mode;
    const char* message;
  };
  // Each row has one thing wrong. The first has a proper mode but a foreign owner; the others
  // belong to root but give a write bit to the group (0620) or to everyone else (0602). chown
  // takes the bare number, so 65534 need not be an account.
  const Case cases[] = {
      {65534, 0600, "belongs to another user (uid 65534): it is not trusted"},
      {0, 0620, "may be written by other users: it is not trusted"},
      {0, 0602, "may be written by other users: it is not trusted"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chown(BaselineFile().c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(BaselineFile().c_str(), c.mode), 0);
    const auto [status, names] = Night();
    EXPECT_EQ(status, 2) << c.message;
    // y.php is flagged and not yet accepted, so only the baseline's owner or mode can cause the
    // refusal.
    RunResult result = Baseline({"accept", "shop", shop_ + "/up/y.php"});
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(Has(result.err, c.message)) << result.err;
    result = Baseline({"list", "shop"});
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(Has(result.err, c.message)) << result.err;
  }
}

}  // namespace
}  // namespace vestrel
