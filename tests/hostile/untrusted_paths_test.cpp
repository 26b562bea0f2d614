// Files an attacker can write or place: the compiled-matcher cache, a
// user's settings, links and devices where the command writes. None of them
// may blind a scan, nor make the command write or delete elsewhere.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "hostile_support.h"
#include "signatures/signatures.h"
#include "tests/support/file_bytes.h"

namespace vestrel::hostile {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFileBytes;

// A page whose marker only the deep pass sees (it is base64 inside eval).
constexpr char kDeepOnlyContent[] = "<?php eval(base64_decode('aG9zdGlsZV9tYXJrZXJfN2YzYSgpOw==')); ?>\n";

std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

class UntrustedPaths : public testing::Test {
 protected:
  void SetUp() override {
    MakeFolder(site_);
    WriteFile(site_ + "/flagged.php", kFlaggedContent);
    WriteFile(site_ + "/deep.php", kDeepOnlyContent);
    WriteFile(site_ + "/clean.php", "<?php echo 1; ?>\n");
  }

  RunResult Scan(const std::string& list, const std::vector<std::string>& environment, bool deep = true) const {
    std::vector<std::string> arguments = {"scan", "--signatures", list, "--masks", "*.php"};
    if (!deep) arguments.push_back("--no-deep");
    arguments.push_back(site_);
    RunOptions options = WithTimeout(120);
    options.environment = environment;
    return RunCli(arguments, options);
  }

  TemporaryTree folder_{"hostile"};
  const std::string site_ = folder_ / "site";
};

// Whoever can write a user's cache (a webshell running as the site's user,
// whose cron job scans the site) copies the small compile of another list
// over the real one's files: the next scans must flag as before.
TEST_F(UntrustedPaths, ACompileOfOtherSignaturesCopiedOverTheCacheDoesNotBlindTheScan) {
  const std::string real = WriteSignatureList(folder_);
  const std::string other = folder_ / "other.txt";
  WriteFile(other, "nothing_that_any_page_holds\n");
  // Each list's two cached matchers: the first passes' (made by a scan
  // without the deep pass), then the deep pass's.
  std::map<std::string, std::vector<fs::path>> compiled;
  for (const std::string& list : {real, other}) {
    const std::string cache = (folder_ / (list == real ? "real-cache" : "other-cache")).string();
    const std::vector<std::string> environment = {"XDG_CACHE_HOME=" + cache};
    ASSERT_EQ(Scan(list, environment, false).status, list == real ? 1 : 0);
    const std::vector<fs::path> first = FilesIn(cache + "/vestrel");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(Scan(list, environment).status, list == real ? 1 : 0);
    std::vector<fs::path> both = FilesIn(cache + "/vestrel");
    ASSERT_EQ(both.size(), 2u);
    const fs::path deep = both[0] == first[0] ? both[1] : both[0];
    compiled[list] = {first[0], deep};
  }
  for (std::size_t i = 0; i < 2; ++i) {
    fs::copy_file(compiled[other][i], compiled[real][i], fs::copy_options::overwrite_existing);
  }

  const std::vector<std::string> environment = {"XDG_CACHE_HOME=" + (folder_ / "real-cache").string()};
  const RunResult literal = Scan(real, environment, false);
  EXPECT_EQ(literal.status, 1) << literal.err;
  EXPECT_EQ(literal.out, site_ + "/flagged.php|" + kMarker + "\n");
  const RunResult deep = Scan(real, environment);
  EXPECT_EQ(deep.status, 1) << deep.err;
  EXPECT_EQ(Lines(deep.out).size(), 2u) << deep.out;
  EXPECT_NE(deep.out.find(site_ + "/deep.php|"), std::string::npos) << deep.out;
}

// A scan asked to write nothing (--no-cache) leaves the cache folder alone
// and finds what a cached scan finds.
TEST_F(UntrustedPaths, AScanWithoutTheCacheWritesNothingAndFindsTheSame) {
  const std::string list = WriteSignatureList(folder_);
  const std::string cache = (folder_ / "cache").string();
  MakeFolder(cache);
  RunOptions options = WithTimeout(120);
  options.environment = {"XDG_CACHE_HOME=" + cache};
  const RunResult uncached = RunCli({"scan", "--no-cache", "--signatures", list, "--masks", "*.php", site_}, options);
  EXPECT_EQ(uncached.status, 1) << uncached.err;
  EXPECT_FALSE(fs::exists(cache + "/vestrel"));
  const RunResult cached = Scan(list, options.environment);
  EXPECT_EQ(cached.status, 1) << cached.err;
  EXPECT_EQ(cached.out, uncached.out);
  EXPECT_EQ(FilesIn(cache + "/vestrel").size(), 2u);
}

// Root run with a user's $HOME or $XDG_* (sudo -E, su without "-") must take
// neither the user's cache (a link to a folder of root's, where eviction
// would delete files) nor the user's settings (deep_scan = false).
TEST_F(UntrustedPaths, RootTakesNeitherTheCacheNorTheSettingsOfAUsersHome) {
  if (geteuid() != 0) GTEST_SKIP() << "a run as root with another user's home";
  constexpr uid_t kNobody = 65534;
  const std::string victim = folder_ / "root-only";
  MakeFolder(victim, 0700);
  for (int i = 0; i < 10; ++i) WriteFile(victim + "/precious-" + std::to_string(i) + ".hsdb", "keep", 0600);
  const std::string home = folder_ / "home";
  for (const std::string& path : {home, home + "/.cache", home + "/.config", home + "/.config/vestrel"}) {
    MakeFolder(path);
  }
  fs::create_directory_symlink(victim, home + "/.cache/vestrel");
  WriteFile(home + "/.config/vestrel/vestrel.conf", "deep_scan = false\n");
  for (const std::string& path : {home, home + "/.cache", home + "/.cache/vestrel", home + "/.config",
                                  home + "/.config/vestrel", home + "/.config/vestrel/vestrel.conf"}) {
    ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0) << path;
  }

  const RunResult run = Scan(WriteSignatureList(folder_), {"HOME=" + home, "XDG_CACHE_HOME=" + home + "/.cache",
                                                           "XDG_CONFIG_HOME=" + home + "/.config"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find(site_ + "/deep.php|"), std::string::npos) << "the deep pass ran\n" << run.out << run.err;
  EXPECT_EQ(FilesIn(victim).size(), 10u) << "nothing written or deleted in root's folder";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ReadFileBytes(victim + "/precious-" + std::to_string(i) + ".hsdb"), "keep");
  EXPECT_NE(run.err.find("warning: the matcher cache '" + home + "/.cache' belongs to another user"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("warning: the settings folder '" + home + "/.config/vestrel' belongs to another user"),
            std::string::npos)
      << run.err;
}

// db encrypt run by root where a user can place names: a link at any name
// it might use, or a device or pipe as its output, is never written through.
TEST_F(UntrustedPaths, DbEncryptWritesNoFileButItsOutputAndNoOutputButAFile) {
  const std::string list = WriteSignatureList(folder_);
  const std::string victim = folder_ / "root-only-file";
  WriteFile(victim, "secret\n", 0600);
  const std::string output = folder_ / "out.dll";
  fs::create_symlink(victim, output + ".tmp-vestrel");  // the temporary name it once used

  const RunResult written = RunCli({"db", "encrypt", list, output});
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(ReadFileBytes(victim), "secret\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(output)));
  EXPECT_EQ(ReadFileBytes(output),
            EncodeSignatureList(ReadFileBytes(list), DefaultSettings().databasePassword).fileBytes);

  const std::string pipe = folder_ / "pipe.dll";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string link = folder_ / "link.dll";
  fs::create_symlink(victim, link);
  std::vector<std::string> refused = {pipe, link};
  // A device of its own (the numbers of /dev/null), never the system's: a
  // command that wrongly replaced it would break the machine.
  const std::string device = folder_ / "device.dll";
  if (geteuid() == 0 && mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) refused.push_back(device);
  for (const std::string& target : refused) {
    const RunResult run = RunCli({"db", "encrypt", list, target});
    EXPECT_EQ(run.status, 2) << target;
    EXPECT_NE(run.err.find("cannot write"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFileBytes(victim), "secret\n");
  if (refused.size() == 3) {
    EXPECT_TRUE(fs::is_character_file(device));
  }
}

}  // namespace
}  // namespace vestrel::hostile
