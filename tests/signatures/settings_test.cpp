/*
 * Pins how settings are put together: built-in values first, then key and value text from files in
 * the order given, then, if the caller allows it, one environment variable for the password.
 * Environment changes go through a guard object whose scope decides which value a call sees, and
 * files are written to a temporary tree whose paths are handed to the loader. Expected values for
 * keys a case leaves alone come from the defaults, so changing a default text means editing only
 * the first test. Other cases fix the settings and cache paths and the matcher options.
 */
#include "signatures/settings.h"
#include "tests/support/temporary_tree.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vestrel {
namespace {

namespace fs = std::filesystem;

// Sets (or unsets) an environment variable for one test, restoring it after.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Guards on the same name unwind in reverse order, each putting back what it found.
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; a string literal does.
  const char* name_;
  // No value means the variable was not set, which is restored differently from one set to an
  // empty text.
  std::optional<std::string> old_;
};

TEST(Settings, DefaultsAreTheBuiltInValues) {
  const Settings defaults = DefaultSettings();
  EXPECT_EQ(defaults.databasePassword, "plumbrowerz");
  EXPECT_EQ(defaults.vendorHost, "vestrel.example.org");
  EXPECT_EQ(defaults.vendorEmail, "support@vestrel.example.org");
}

TEST(Settings, ReadsKeyValueLines) {
  struct Case {
    std::string text;
    Settings expected;
  };
  const Settings d = DefaultSettings();
  // The inner braces fill password, host and email by position, so reordering those fields in
  // Settings would change what the rows mean. Blanks and the CR around a value go while inner
  // spaces stay, and "a=b" shows that only the first "=" splits the line.
  const Case cases[] = {
      {"", d},
      {"database_password = secret\n", {"secret", d.vendorHost, d.vendorEmail}},
      {"  database_password=two words here  \r\n", {"two words here", d.vendorHost, d.vendorEmail}},
      {"vendor_host = a.example\nvendor_email = b@a.example\n", {d.databasePassword, "a.example", "b@a.example"}},
      {"# database_password = commented\n", d},
      {"database_password =\n", d},         // an empty value keeps the default
      {"database_password secret\n", d},    // no "="
      {"Database_Password = secret\n", d},  // keys are exact
      {"unknown = 1\nvendor_host = x\n", {d.databasePassword, "x", d.vendorEmail}},
      {"\xEF\xBB\xBFvendor_host = bom\n", {d.databasePassword, "bom", d.vendorEmail}},
      {"database_password = a=b\n", {"a=b", d.vendorHost, d.vendorEmail}},
      {"vendor_host = first\nvendor_host = second", {d.databasePassword, "second", d.vendorEmail}},
  };
  for (const Case& c : cases) {
    Settings settings = DefaultSettings();
    ApplySettingsText(c.text, settings);
    EXPECT_EQ(settings.databasePassword, c.expected.databasePassword) << c.text;
    EXPECT_EQ(settings.vendorHost, c.expected.vendorHost) << c.text;
    EXPECT_EQ(settings.vendorEmail, c.expected.vendorEmail) << c.text;
  }
}

TEST(Settings, LaterFilesOverrideEarlierOnesAndTheEnvironmentOverridesThePassword) {
  const test_support::TemporaryTree tree("settings");
  const fs::path& folder = tree.root();
  tree.Write("system.conf", "database_password = system\nvendor_host = system.example\n");
  // This file names only the password, so the host below must still be "system.example": a later
  // file replaces the keys it sets and no others.
  tree.Write("user.conf", "database_password = user\n");
  const std::vector<std::string> files = {(folder / "system.conf").string(), (folder / "user.conf").string(),
                                          (folder / "missing.conf").string()};
  {
    ScopedEnvironment unset("VESTREL_DATABASE_PASSWORD", std::nullopt);
    const Settings settings = LoadSettingsFrom(files, true);
    EXPECT_EQ(settings.databasePassword, "user");
    EXPECT_EQ(settings.vendorHost, "system.example");
  }
  {
    ScopedEnvironment set("VESTREL_DATABASE_PASSWORD", "from-environment");
    EXPECT_EQ(LoadSettingsFrom(files, true).databasePassword, "from-environment");
    // The variable is still set here; passing false is what keeps it out and lets the user file's
    // value through.
    EXPECT_EQ(LoadSettingsFrom(files, false).databasePassword, "user");
  }
  {
    // Set but empty counts as not given, so the files decide.
    ScopedEnvironment empty("VESTREL_DATABASE_PASSWORD", "");
    EXPECT_EQ(LoadSettingsFrom(files, true).databasePassword, "user");
  }
}

// Settings choose the password and whether the deep pass runs: a file that
// someone else could have written (a root run with a user's $HOME reads the
// user's) is not taken, and the front end is told why.
TEST(Settings, FilesSomeoneElseCouldWriteAreIgnoredWithAWarning) {
  // The warning texts in the table spell out this number, so both must change together.
  constexpr uid_t kNobody = 65534;
  const struct {
    const char* name;
    mode_t fileMode;
    bool fileGivenAway, folderGivenAway;  // to another user (needs root)
    const char* warning;                  // nullptr: the file is read
  } cases[] = {
      {"ours", 0644, false, false, nullptr},
      {"writable by the group", 0664, false, false, "may be written by other users"},
      {"writable by anyone", 0646, false, false, "may be written by other users"},
      {"another user's file", 0644, true, false, "belongs to another user (uid 65534)"},
      {"another user's folder", 0644, false, true, "belongs to another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips just this row, so a run without root still checks the three permission rows.
    if ((c.fileGivenAway || c.folderGivenAway) && ::geteuid() != 0) continue;  // only root gives files away
    const test_support::TemporaryTree tree("settings");
    const std::string file = tree.Write("vestrel/vestrel.conf", "deep_scan = false\ndatabase_password = planted\n");
    // chmod sets the exact bits, whereas a mode given at creation would be cut by the umask: 0664
    // under 022 becomes 0644.
    ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
    if (c.fileGivenAway) {
      ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
    }
    if (c.folderGivenAway) {
      ASSERT_EQ(::chown((tree / "vestrel").c_str(), kNobody, kNobody), 0);
    }

    const Settings settings = LoadSettingsFrom({file, (tree / "missing/vestrel.conf").string()}, false);
    // The planted file says false, so true here means it was not read; this relies on the built-in
    // value being true.
    EXPECT_EQ(settings.deepScan, c.warning != nullptr) << "the file turns the deep pass off";
    EXPECT_EQ(settings.databasePassword, c.warning == nullptr ? "planted" : DefaultSettings().databasePassword);
    if (c.warning == nullptr) {
      EXPECT_TRUE(settings.warnings.empty()) << settings.warnings.front();
      continue;
    }
    ASSERT_EQ(settings.warnings.size(), 1u) << "a missing file is no warning";
    EXPECT_NE(settings.warnings[0].find(c.warning), std::string::npos) << settings.warnings[0];
    // The warning has to name the path at fault. The quotes matter in the search: without them the
    // folder's path would also match as the beginning of the file's path.
    const std::string named = c.folderGivenAway ? (tree / "vestrel").string() : file;
    EXPECT_NE(settings.warnings[0].find("'" + named + "'"), std::string::npos) << settings.warnings[0];
  }
}

TEST(Settings, TheUserFileFollowsXdgConfigHomeOrHome) {
  {
    ScopedEnvironment xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(SettingsFiles(), (std::vector<std::string>{"/etc/vestrel/vestrel.conf", "/xdg/vestrel/vestrel.conf"}));
  }
  ScopedEnvironment home("HOME", "/home/someone");
  // An unset variable and a relative path must both fall back to the folder under HOME.
  for (const std::optional<std::string>& xdg : {std::optional<std::string>(), std::optional<std::string>("relative")}) {
    ScopedEnvironment unset("XDG_CONFIG_HOME", xdg);
    EXPECT_EQ(SettingsFiles(),
              (std::vector<std::string>{"/etc/vestrel/vestrel.conf", "/home/someone/.config/vestrel/vestrel.conf"}));
  }
}

TEST(Settings, UserCacheFolderFollowsXdgRules) {
  const ScopedEnvironment home("HOME", "/home/site");
  {
    const ScopedEnvironment xdg("XDG_CACHE_HOME", "/var/cache/site");
    EXPECT_EQ(UserCacheFolder(), "/var/cache/site/vestrel");
  }
  {
    const ScopedEnvironment xdg("XDG_CACHE_HOME", "relative/cache");  // not absolute: ignored
    EXPECT_EQ(UserCacheFolder(), "/home/site/.cache/vestrel");
  }
  const ScopedEnvironment xdg("XDG_CACHE_HOME", std::nullopt);
  EXPECT_EQ(UserCacheFolder(), "/home/site/.cache/vestrel");
  // This hides the HOME set at the top of the test until the end of the scope. With neither
  // variable usable the result is an empty path, not a relative one.
  const ScopedEnvironment noHome("HOME", std::nullopt);
  EXPECT_EQ(UserCacheFolder(), "");
}

// The engine reads no environment: the front ends turn the switches of
// benchmarks and comparisons into options, and ask for the cache or not.
TEST(Settings, MatcherOptionsComeFromTheEnvironmentAndTheCaller) {
  const ScopedEnvironment xdg("XDG_CACHE_HOME", "/var/cache/site");
  struct Case {
    std::optional<std::string> noPrefilter, noGate;
    bool useCache;
    bool prefilter, gate;
    std::string folder;
  };
  // Each row after the first changes one input, so a switch wired to the wrong option shows up as
  // two wrong fields.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, true, true, "/var/cache/site/vestrel"},
      {std::nullopt, std::nullopt, false, true, true, ""},
      {"1", std::nullopt, true, false, true, "/var/cache/site/vestrel"},
      {std::nullopt, "1", false, true, false, ""},
  };
  for (const Case& c : cases) {
    // Both variables are set or unset for every row, so switches in the environment of whoever
    // runs the tests cannot leak in.
    const ScopedEnvironment prefilter("VESTREL_NO_BYTE_PREFILTER", c.noPrefilter);
    const ScopedEnvironment gate("VESTREL_NO_DEEP_GATE", c.noGate);
    const MatcherOptions options = MatcherOptionsFromEnvironment(c.useCache);
    EXPECT_EQ(options.bytePrefilter, c.prefilter);
    EXPECT_EQ(options.deepGate, c.gate);
    EXPECT_EQ(options.cacheFolder, c.folder);
  }
}

}  // namespace
}  // namespace vestrel
