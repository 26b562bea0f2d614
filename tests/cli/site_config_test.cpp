// Site files of scheduled scans: what a good file gives, how each mistake
// is named (file, line, key), which files are not trusted, how an escaped
// instance name reads, and what `scan --site-config` does with a file.
#include "cli/site_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/file_bytes.h"
#include "tests/support/output_text.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

using test_support::Has;
using test_support::RunCli;
using test_support::RunResult;
using test_support::TemporaryTree;

TEST(SiteConfigTest, AGoodFileGivesTheFolderAndOptions) {
  std::string error;
  const auto config = ParseSiteConfig(
      "\xEF\xBB\xBF# the shop\n"
      "path = /var/www/shop\n"
      "\n"
      "  masks=*.php;*.inc  \n"
      "exclude = cache\n"
      "exclude = */uploads/thumbs\n"
      "max_size = 4M\r\n"
      "deep = off\n"
      "full_check_every_days = 14\n",
      "/etc/vestrel/sites/shop.conf", error);
  ASSERT_TRUE(config) << error;
  EXPECT_EQ(config->name, "shop");
  EXPECT_EQ(config->path, "/var/www/shop");
  EXPECT_EQ(config->masks, "*.php;*.inc");
  EXPECT_EQ(config->excludes, (std::vector<std::string>{"cache", "*/uploads/thumbs"}));
  EXPECT_EQ(config->maxSize, "4M");
  EXPECT_EQ(config->deep, false);
  EXPECT_EQ(config->fullCheckEveryDays, 14);

  const auto bare = ParseSiteConfig("path = /srv/blog\n", "blog.conf", error);
  ASSERT_TRUE(bare) << error;
  EXPECT_FALSE(bare->masks || bare->maxSize || bare->deep || bare->fullCheckEveryDays);
  EXPECT_TRUE(bare->excludes.empty());
}

TEST(SiteConfigTest, TheShippedExampleParsesWithEveryKeyTurnedOn) {
  const std::string example =
      test_support::ReadFileBytes(std::string(VESTREL_FIXTURES) + "/../../packaging/site.conf.example");
  ASSERT_FALSE(example.empty());
  std::string error;
  EXPECT_TRUE(ParseSiteConfig(example, "site.conf", error)) << error;
  // "#key = value" lines are the keys an admin turns on.
  std::string on;
  std::istringstream lines(example);
  for (std::string line; std::getline(lines, line);) {
    on += (line.size() > 1 && line[0] == '#' && line[1] != ' ' ? line.substr(1) : line) + "\n";
  }
  const auto config = ParseSiteConfig(on, "site.conf", error);
  ASSERT_TRUE(config) << error;
  EXPECT_TRUE(config->masks && config->maxSize && config->deep && config->fullCheckEveryDays);
  EXPECT_EQ(config->excludes.size(), 2u);
}

TEST(SiteConfigTest, EachMistakeIsNamedByFileLineAndKey) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"path = /a\nmask = *.php\n", "line 2: unknown key 'mask' (the keys: path, masks"},
      {"path = /a\nmax_size = big\n", "line 2: max_size 'big': give a number of bytes"},
      {"path = /a\nmax_size = 0\n", "line 2: max_size '0'"},
      {"path = /a\ndeep = maybe\n", "line 2: deep 'maybe': give true or false"},
      {"path = /a\nfull_check_every_days = 0\n", "line 2: full_check_every_days '0': give a whole number"},
      {"path = /a\nfull_check_every_days = 7d\n", "line 2: full_check_every_days '7d'"},
      {"path = /a\nfull_check_every_days = 99999\n", "line 2: full_check_every_days '99999'"},
      {"path = /a\nmasks = *.php;[\n", "line 2: masks '*.php;['"},
      {"path = /a\nmasks =\n", "line 2: masks ''"},
      {"path = /a\nexclude = [\n", "line 2: exclude '['"},
      {"path = var/www\n", "line 1: path 'var/www': give the site's folder as an absolute path"},
      {"path = /a\npath = /b\n", "line 2: path is given twice"},
      {"path = /a\ndeep = on\ndeep = off\n", "line 3: deep is given twice"},
      {"path = /a\njust words\n", "line 2: 'just words' is no 'key = value' line"},
      {"# no folder\nmasks = *.php\n", "no 'path = FOLDER' line"},
      {"", "no 'path = FOLDER' line"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseSiteConfig(c.text, "/etc/vestrel/sites/shop.conf", error)) << c.text;
    EXPECT_TRUE(Has(error, "the site file '/etc/vestrel/sites/shop.conf'")) << error;
    EXPECT_TRUE(Has(error, c.message)) << c.text << "\n" << error;
  }
}

TEST(SiteConfigTest, OnlyFilesNoOtherUserCouldWriteAreTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TemporaryTree tree("site-config");
  const std::string folder = tree.Root() + "/sites";
  std::filesystem::create_directory(folder);
  chmod(folder.c_str(), 0755);
  const std::string good = tree.Write("sites/good.conf", "path = /srv/site\n");
  ASSERT_EQ(chmod(good.c_str(), 0644), 0);
  std::string error;
  EXPECT_TRUE(ReadSiteConfig(good, error)) << error;

  struct Case {
    const char* name;
    int mode;
    uid_t owner;
    const char* message;
  };
  const Case cases[] = {
      {"nobody.conf", 0644, 65534, "belongs to another user (uid 65534)"},
      {"group.conf", 0664, 0, "may be written by other users"},
      {"world.conf", 0646, 0, "may be written by other users"},
  };
  for (const Case& c : cases) {
    const std::string file = tree.Write(std::string("sites/") + c.name, "path = /srv/site\n");
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    ASSERT_EQ(chown(file.c_str(), c.owner, 0), 0);
    EXPECT_FALSE(ReadSiteConfig(file, error)) << c.name;
    EXPECT_TRUE(Has(error, c.message)) << error;
    EXPECT_TRUE(Has(error, "nothing was scanned")) << error;
  }
  const std::string link = folder + "/link.conf";
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ReadSiteConfig(link, error));
  EXPECT_TRUE(Has(error, "is a symbolic link")) << error;
  EXPECT_FALSE(ReadSiteConfig(folder, error)) << "a folder";
  EXPECT_FALSE(ReadSiteConfig(folder + "/none.conf", error));
  EXPECT_TRUE(Has(error, "No such file")) << error;

  // A folder others may write lets them swap the file.
  chmod(folder.c_str(), 0777);
  EXPECT_FALSE(ReadSiteConfig(good, error));
  EXPECT_TRUE(Has(error, "a folder that another user owns or may write")) << error;
}

TEST(SiteConfigTest, AnEscapedInstanceNameIsTheSitesFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"var-www-shop", "/var/www/shop"},
      {"srv-my\\x2dblog", "/srv/my-blog"},
      {"-", "/"},
      {"srv-a\\x20b", "/srv/a b"},
      {"", std::nullopt},
      {"var--www", std::nullopt},
      {"var-www-", std::nullopt},
      {"-var", std::nullopt},
      {"a\\x2", std::nullopt},
      {"a\\q20", std::nullopt},
      {"a\\x00", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(UnescapedSitePath(c.name), c.path) << c.name;
}

class SiteScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tree_.root() / "sites");
    chmod((tree_.Root() + "/sites").c_str(), 0755);
    tree_.Write("www/shop/x.php", "<?php @eval($_POST['x']);\n");
    tree_.Write("www/shop/x.inc", "<?php @eval($_POST['x']);\n");
    tree_.Write("www/shop/cache/y.php", "<?php @eval($_POST['y']);\n");
    // Only the deep view sees this one.
    tree_.Write("www/shop/z.php", "<?php @eval/* x */($_POST['z']);\n");
  }
  std::string Site(const std::string& text) {
    const std::string file = tree_.Write("sites/shop.conf", text);
    chmod(file.c_str(), 0644);
    return file;
  }
  std::vector<std::string> Flagged(const RunResult& result) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < result.out.size()) {
      const std::size_t end = result.out.find('\n', start);
      const auto record = nlohmann::json::parse(result.out.substr(start, end - start));
      if (record.contains("signature")) names.push_back(record["file_name"]);
      start = end + 1;
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Folder() const { return tree_.Root() + "/www/shop"; }

  TemporaryTree tree_{"site-scan"};
};

TEST_F(SiteScanTest, TheSiteFileGivesFolderAndOptionsAndTheCommandLineWins) {
  const std::string file = Site("path = " + Folder() + "\nmasks = *.php\nexclude = cache\n");
  RunResult result = RunCli({"scan", "--json", "--site-config", file});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(Flagged(result), (std::vector<std::string>{"x.php", "z.php"}));

  result = RunCli({"scan", "--json", "--site-config", file, "--masks", "*.inc"});
  EXPECT_EQ(Flagged(result), (std::vector<std::string>{"x.inc"})) << result.err;

  Site("path = " + Folder() + "\nmasks = *.php\nexclude = cache\ndeep = false\n");
  EXPECT_EQ(Flagged(RunCli({"scan", "--json", "--site-config", file})), (std::vector<std::string>{"x.php"}));

  Site("path = " + Folder() + "\nmasks = *.php\nmax_size = 10\n");
  result = RunCli({"scan", "--json", "--site-config", file});
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_TRUE(Flagged(result).empty());
}

TEST_F(SiteScanTest, AWrongOrMissingSiteFileScansNothing) {
  const std::string file = Site("path = " + Folder() + "\nmax_size = 4 MB\n");
  RunResult result = RunCli({"scan", "--json", "--site-config", file});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(Has(result.err, file + "', line 2: max_size '4 MB'")) << result.err;

  Site("path = " + Folder() + "\n");
  result = RunCli({"scan", "--site-config", file, Folder()});
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(Has(result.err, "give no PATH with it")) << result.err;

  result = RunCli({"scan", "--site-config", tree_.Root() + "/sites/none.conf"});
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(Has(result.err, "none.conf' cannot be read")) << result.err;

  Site("path = " + Folder() + "/gone\n");
  result = RunCli({"scan", "--site-config", file});
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(Has(result.err, "names the folder '" + Folder() + "/gone', which is not there")) << result.err;

  result = RunCli({"scan"});
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(Has(result.err, "give a PATH to scan, or --site-config FILE")) << result.err;
}

}  // namespace
}  // namespace vestrel
