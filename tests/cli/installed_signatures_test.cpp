// The command's signatures without --signatures: the installed search with
// the local lists on top, as the scan's summaries and --version name them.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "signatures/signatures.h"
#include "tests/support/child_process.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

// Every test gets its own tree: a state folder and a lists folder, both empty at first, and a
// two-file site. Run points the command at those two folders, so signatures installed on the
// machine have no part in the counts.
class InstalledSignaturesCommand : public testing::Test {
 protected:
  // The modes are set outright because the umask of whoever runs the tests would otherwise decide
  // them.
  InstalledSignaturesCommand() {
    for (const char* folder : {"state", "lists"}) {
      fs::create_directory(tree_ / folder);
      ::chmod((tree_ / folder).c_str(), 0755);
    }
    // The two files tell the sources apart: the marker is found once a local list names it, while
    // the shell is found by the built-in set.
    tree_.Write("site/local.php", "<?php // zqxlocalmarker ?>\n");
    tree_.Write("site/shell.php", "<?php @eval($_POST['x']); ?>\n");
  }
  test_support::RunResult Run(std::vector<std::string> arguments) const {
    return test_support::RunCli(
        std::move(arguments), test_support::WithEnvironment({"VESTREL_STATE_DIR=" + (tree_ / "state").string(),
                                                             "VESTREL_SIGNATURES_DIR=" + (tree_ / "lists").string()}));
  }
  std::string Site() const { return (tree_ / "site").string(); }

  test_support::TemporaryTree tree_{"installed"};
};

// The search for a line break starts at size - 2 to step over the final one: in "a\nb\n" it starts
// at 2, finds 1 and yields "b\n". With a single line rfind gives npos, and npos + 1 is 0, so the
// whole text is taken. Empty output or a last line without a summary throws, which fails the test.
nlohmann::json SummaryOf(const std::string& jsonLines) {
  const std::string last = jsonLines.substr(jsonLines.rfind('\n', jsonLines.size() - 2) + 1);
  return nlohmann::json::parse(last).at("summary");
}

TEST_F(InstalledSignaturesCommand, LocalListsAreSearchedAndNamed) {
  test_support::RunResult run = Run({"scan", "--json", Site()});
  ASSERT_EQ(run.status, 1) << run.err;  // the shell, by the built-in set
  EXPECT_EQ(run.out.find("zqxlocalmarker"), std::string::npos);
  // Measured rather than written down, so the test holds when the built-in set grows.
  const std::size_t builtIn = SummaryOf(run.out).at("signatures").at("count");

  const std::string list = tree_.Write("lists/50-site.txt", "zqxlocalmarker\n");
  run = Run({"scan", "--json", Site()});
  ASSERT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("\"signature\":\"zqxlocalmarker\""), std::string::npos) << run.out;
  const nlohmann::json signatures = SummaryOf(run.out).at("signatures");
  EXPECT_EQ(signatures.at("count"), builtIn + 1);
  // Only the local list is named here; the built-in set adds no path.
  EXPECT_EQ(signatures.at("files"), nlohmann::json::array({list}));
  // The text summary names the list too.
  run = Run({"scan", Site()});
  EXPECT_NE(run.err.find("from the built-in set and the local list '" + list + "'"), std::string::npos) << run.err;

  // On top of --database as well, but not of --signatures.
  const std::string db = tree_.Write("db.dll", EncodeSignatureList("eval($_post\n", "plumbrowerz").fileBytes);
  // The database's one signature and the list's one make 2, so the database replaces the built-in
  // set while the local list still counts.
  run = Run({"scan", "--json", "--database", db, Site()});
  EXPECT_EQ(SummaryOf(run.out).at("signatures").at("count"), 2);
  // A missing file ends the command with 2 instead of falling back to another source.
  run = Run({"scan", "--json", "--signatures", db + ".missing", Site()});
  EXPECT_EQ(run.status, 2);
  const std::string plain = tree_.Write("plain.txt", "eval($_post\n");
  run = Run({"scan", "--json", "--signatures", plain, Site()});
  // With 1 in the file and 1 in the local list, a count of 1 shows that the list was left out.
  EXPECT_EQ(SummaryOf(run.out).at("signatures").at("count"), 1);
}

TEST_F(InstalledSignaturesCommand, UntrustedListIsAWarningAndABrokenTrustedOneAnError) {
  const std::string list = tree_.Write("lists/50-site.txt", "zqxlocalmarker\n");
  ::chmod(list.c_str(), 0666);
  test_support::RunResult run = Run({"scan", Site()});
  // The status is still 1 because shell.php is found without the list: the scan went on.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("warning: '" + list + "' may be written by other users: that signature list is not used"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out.find("zqxlocalmarker"), std::string::npos);

  ::chmod(list.c_str(), 0644);
  // One character over the longest signature allowed. This list stops the scan, where the one
  // writable by others was passed over.
  tree_.Write("lists/60-huge.txt", std::string(kMaxSignatureLength + 1, 'x') + "\n");
  run = Run({"scan", Site()});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("cannot read the signature list '" + (tree_ / "lists/60-huge.txt").string()),
            std::string::npos)
      << run.err;
}

TEST_F(InstalledSignaturesCommand, VersionNamesTheDatabaseInUseItsCountAndDigest) {
  test_support::RunResult run = Run({"--version"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("vestrel-cli ")) << run.out;
  EXPECT_NE(run.out.find("\ndatabase: built-in, "), std::string::npos) << run.out;

  // A database in the state folder takes the place of the built-in one reported above.
  tree_.Write("state/" + std::string(kDatabaseFileName),
              EncodeSignatureList("eval($_post\nwscript.shell\n", "plumbrowerz").fileBytes);
  const std::string list = tree_.Write("lists/10-local.txt", "zqxlocalmarker\n");
  run = Run({"--version"});
  const std::string database = (tree_ / "state" / kDatabaseFileName).string();
  // This count is the database's alone; the local list's signature is added only in the total of 3
  // below.
  EXPECT_NE(run.out.find("database: the state folder '" + database + "', 2 signatures\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("local list: '" + list + "'\n"), std::string::npos) << run.out;
  // The digest a scan's summary gives for the same signatures.
  const test_support::RunResult scan = Run({"scan", "--json", Site()});
  // Taken from a real scan, so --version and the summary must agree on the same three signatures
  // without a digest fixed in the test.
  const std::string digest = SummaryOf(scan.out).at("signatures").at("sha256");
  EXPECT_NE(run.out.find("signatures in use: 3, sha256 " + digest), std::string::npos) << run.out;
}

}  // namespace
}  // namespace vestrel
