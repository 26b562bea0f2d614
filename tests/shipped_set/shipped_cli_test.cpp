// The command-line scanner as it ships: a copy of vestrel-cli in a folder of
// its own, with no database file beside it, scans with the embedded set when
// given neither --signatures nor --database, flags every webshell fixture by
// its expected signature and leaves the clean ones alone, and writes nothing
// into its folder; a database file placed beside it replaces the embedded
// set; `db decrypt` of the built database gives back the source list.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_table.h"
#include "scanner/scanner.h"
#include "signatures/signatures.h"
#include "tests/support/child_process.h"
#include "tests/support/temporary_tree.h"

namespace vestrel::shipped_set {
namespace {

namespace fs = std::filesystem;

const std::string kWebshells = std::string(VESTREL_FIXTURES) + "/webshells";
const std::string kClean = std::string(VESTREL_FIXTURES) + "/clean";

using test_support::RunResult;

std::string ReadText(const fs::path& path) { return ReadFileBytes(path.string()); }

class ShippedCommand : public testing::Test {
 protected:
  void SetUp() override {
    programFolder_ = scratch_ / "program";
    fs::create_directory(programFolder_);
    program_ = programFolder_ / "vestrel-cli";
    fs::copy_file(VESTREL_CLI, program_);
    fs::permissions(program_, fs::perms::owner_all);
  }

  // Runs the program copy. The password setting is pinned so that a
  // settings file of the machine cannot change what a database decrypts to.
  RunResult Run(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{program_.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return test_support::RunProgram(
        command, test_support::WithEnvironment({"VESTREL_DATABASE_PASSWORD=" + DefaultSettings().databasePassword}));
  }

  // fixture path (relative to root) -> {signature, pass} from --json lines.
  static std::map<std::string, std::pair<std::string, std::string>> Hits(const std::string& out,
                                                                         const std::string& root) {
    std::map<std::string, std::pair<std::string, std::string>> hits;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const auto hit = nlohmann::json::parse(line);
      std::string path = hit.at("path").get<std::string>();
      EXPECT_EQ(path.rfind(root + "/", 0), 0u) << path;
      path.erase(0, root.size() + 1);
      hits[path] = {hit.at("signature").get<std::string>(), hit.at("pass").get<std::string>()};
    }
    return hits;
  }

  void ExpectEveryFixtureFlagged(const std::vector<std::string>& extraArguments, bool onlyPresetTypes) const {
    std::vector<std::string> arguments{"scan", "--json", "--quiet"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    arguments.push_back(kWebshells);
    const RunResult result = Run(arguments);
    ASSERT_EQ(result.status, 1) << result.err;
    const auto hits = Hits(result.out, kWebshells);
    const std::vector<std::u16string> presetMasks = ExtractStrings(kCommandDefaultMasks);
    std::set<std::string> familiesFlagged, familiesScanned;
    for (const ExpectedHit& expected : ReadExpectedTable(VESTREL_EXPECTED_TABLE)) {
      if (onlyPresetTypes && !MatchesFileTypes(Utf8Decode(expected.fixture), presetMasks)) {
        EXPECT_EQ(hits.count(expected.fixture), 0u) << expected.fixture << " is not of a preset file type";
        continue;
      }
      familiesScanned.insert(expected.fixture.substr(0, expected.fixture.find('/')));
      const auto hit = hits.find(expected.fixture);
      if (hit == hits.end()) {
        ADD_FAILURE() << expected.fixture << " is not flagged";
        continue;
      }
      EXPECT_EQ(hit->second.first, expected.signature) << expected.fixture;
      EXPECT_EQ(hit->second.second, expected.pass) << expected.fixture;
      familiesFlagged.insert(expected.fixture.substr(0, expected.fixture.find('/')));
    }
    EXPECT_EQ(familiesFlagged, familiesScanned);
    for (const char* family : {"asp", "aspx", "image", "jsp", "perl", "php"}) {
      EXPECT_EQ(familiesFlagged.count(family), 1u) << "no " << family << " fixture flagged";
    }
  }

  test_support::TemporaryTree tree_{"shipped"};
  const fs::path& scratch_ = tree_.root();
  fs::path programFolder_;
  fs::path program_;
};

TEST_F(ShippedCommand, ScanWithoutOptionsFlagsEveryWebshellFixtureWithTheEmbeddedSet) {
  ExpectEveryFixtureFlagged({}, true);
  ExpectEveryFixtureFlagged({"--masks", "*"}, false);
  EXPECT_FALSE(fs::exists(programFolder_ / "Database_Official_Dic.dll")) << "a scan never writes the database";
}

TEST_F(ShippedCommand, ScanWithoutOptionsLeavesEveryCleanFixtureAlone) {
  for (const std::vector<std::string>& masks : {std::vector<std::string>{}, std::vector<std::string>{"--masks", "*"}}) {
    std::vector<std::string> arguments{"scan", "--quiet"};
    arguments.insert(arguments.end(), masks.begin(), masks.end());
    arguments.push_back(kClean);
    const RunResult result = Run(arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(ShippedCommand, AReadOnlyProgramFolderStillScansWithTheEmbeddedSet) {
  // Running as root ignores the permission bits, but the scan must work and
  // write nothing either way.
  fs::permissions(programFolder_, fs::perms::owner_read | fs::perms::owner_exec);
  const RunResult result = Run({"scan", "--json", "--quiet", kWebshells + "/php"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(Hits(result.out, kWebshells + "/php").size(), ListFilesBelow(kWebshells + "/php").size());
  EXPECT_EQ(std::distance(fs::directory_iterator(programFolder_), fs::directory_iterator()), 1);
}

TEST_F(ShippedCommand, ADatabaseFileBesideTheProgramReplacesTheEmbeddedSet) {
  const std::string only = "wscript.shell";
  const std::string bytes = EncodeSignatureList(only + "\n", DefaultSettings().databasePassword).fileBytes;
  std::ofstream(programFolder_ / "Database_Official_Dic.dll", std::ios::binary) << bytes;
  // Without the flow pass, whose rules need no signature.
  const RunResult result = Run({"scan", "--json", "--quiet", "--no-flow", kWebshells});
  ASSERT_EQ(result.status, 1) << result.err;
  const auto hits = Hits(result.out, kWebshells);
  ASSERT_FALSE(hits.empty());
  for (const auto& [fixture, hit] : hits) EXPECT_EQ(hit.first, only) << fixture;
  EXPECT_LT(hits.size(), ListFilesBelow(kWebshells).size() / 4);
  EXPECT_EQ(ReadText(programFolder_ / "Database_Official_Dic.dll"), bytes) << "the file is never rewritten";
}

TEST_F(ShippedCommand, DecryptingTheBuiltDatabaseGivesBackTheSourceList) {
  const RunResult result = Run({"db", "decrypt", VESTREL_BUILT_DATABASE});
  ASSERT_EQ(result.status, 0) << result.err;
  std::string expected;
  for (const std::string& signature : ReadSignatureSource(VESTREL_SIGNATURE_SOURCE)) expected += signature + "\n";
  EXPECT_EQ(result.out, expected);
}

}  // namespace
}  // namespace vestrel::shipped_set
