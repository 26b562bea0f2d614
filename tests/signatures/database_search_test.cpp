// The installed search: the state folder's database, then the program
// folder's, then the built-in set, with the local lists on top; what the
// state and local lists folders may hold to be trusted.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "signatures/database_encoder.h"
#include "signatures/database_lines.h"
#include "signatures/embedded_database.h"
#include "signatures/provisioning.h"
#include "signatures/settings.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

// Used both to encode the test databases and to load them, so the two sides must keep sharing it.
const std::string kPassword = DefaultSettings().databasePassword;
// Someone else: the owner of files an attacker could have put there.
constexpr uid_t kOtherUser = 65534;

std::string Database(std::string_view plainList) { return EncodeSignatureList(plainList, kPassword).fileBytes; }

bool Contains(const std::vector<std::string>& texts, std::string_view part) {
  for (const std::string& text : texts) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

// Gives each test its own state, program and lists folders, all empty at first. The members are
// public because the setups in kSearchCases are lambdas and free functions that reach them through
// a reference.
class DatabaseSearch : public testing::Test {
 public:
  DatabaseSearch() {
    for (const fs::path& folder : {state_, program_, lists_}) {
      // The mode given at creation is cut by the umask, so it is set again explicitly; a
      // group-writable folder would otherwise change what the search accepts.
      fs::create_directory(folder);
      ::chmod(folder.c_str(), 0755);
    }
    locations_.stateFolder = state_.string() + "/";
    locations_.programFolder = program_.string() + "/";
    locations_.localListsFolder = lists_.string() + "/";
  }

  // Writes a file with an exact mode, whatever the umask, and returns its path.
  // TemporaryTree::Write is given a path relative to the tree root, such as "lists/10-first.txt",
  // hence the conversion.
  std::string Put(const fs::path& folder, const std::string& name, std::string_view bytes, mode_t mode = 0644) {
    const std::string path = tree_.Write((folder / name).lexically_relative(tree_.root()).string(), std::string(bytes));
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string StateDatabase() const { return (state_ / kDatabaseFileName).string(); }
  // Needs root. The group is left as it is by the -1. A failed assertion returns from this helper
  // only, not from the calling test.
  static void GiveToAnotherUser(const std::string& path) { ASSERT_EQ(::chown(path.c_str(), kOtherUser, -1), 0); }

  // Searches the folders as they are at the moment of the call, so a test must finish its setup
  // first.
  InstalledSignatures Load() const { return LoadInstalledSignatures(locations_, kPassword); }

  // Must stay the first of these members: the paths below are initialised from its root, in
  // declaration order.
  test_support::TemporaryTree tree_{"search"};
  fs::path state_ = tree_.root() / "state";
  fs::path program_ = tree_.root() / "program";
  fs::path lists_ = tree_.root() / "lists";
  SignatureLocations locations_;
};

struct SearchCase {
  // Also becomes the test's name, so it must be unique and hold only letters and digits.
  const char* name;
  bool needsRoot;  // to give a file to another user
  std::function<void(DatabaseSearch&)> setUp;
  DatabaseOrigin origin;
  SignatureList signatures;  // empty: the built-in set
  const char* warning;       // a part of the one warning expected, or nullptr for none
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.name; }

// Adds the parameter to the shared fixture in a class of its own, so the plain TEST_F tests can
// use DatabaseSearch without one.
class DatabaseSearchOrder : public DatabaseSearch, public testing::WithParamInterface<SearchCase> {};

// As a setup: the state folder holds a database of one signature, put there
// by `change` after it is written.
std::function<void(DatabaseSearch&)> StateDatabaseThen(
    std::function<void(DatabaseSearch&, const std::string&)> change) {
  // Captures by copy, because the returned function outlives this call's parameter.
  return [change](DatabaseSearch& test) {
    // The file is written first, since Put sets the mode to 0644 and would undo an earlier change
    // to it.
    test.Put(test.state_, kDatabaseFileName, Database("from-state\n"));
    change(test, test.StateDatabase());
  };
}
void ProgramDatabase(DatabaseSearch& test) { test.Put(test.program_, kDatabaseFileName, Database("from-program\n")); }

// Each setup is only stored here and runs inside the test. Where the state folder's database is
// passed over, the expected origin shows how far the search went on: to the program folder if the
// setup put a database there, else to the built-in set.
const SearchCase kSearchCases[] = {
    {"StateFolderFirst",
     false,
     [](DatabaseSearch& test) {
       // Both databases exist, so the result shows precedence; with the state database alone it
       // would show only that the file was found.
       ProgramDatabase(test);
       StateDatabaseThen([](DatabaseSearch&, const std::string&) {})(test);
     },
     DatabaseOrigin::StateFolder,
     {u"from-state"},
     nullptr},
    {"ProgramFolderWithoutAStateDatabase",
     false,
     ProgramDatabase,
     DatabaseOrigin::ProgramFolder,
     {u"from-program"},
     nullptr},
    {"BuiltInWithNeither", false, [](DatabaseSearch&) {}, DatabaseOrigin::BuiltIn, {}, nullptr},
    {"NoStateFolderAtAll",
     false,
     [](DatabaseSearch& test) {
       // Removes the folder itself, not just its contents; its absence is an ordinary state and
       // gives no warning.
       fs::remove(test.state_);
       ProgramDatabase(test);
     },
     DatabaseOrigin::ProgramFolder,
     {u"from-program"},
     nullptr},
    {"GroupWritableDatabasePassedOver",
     false,
     [](DatabaseSearch& test) {
       // Mode 0664 adds the group's write bit to the usual 0644. The program folder's database is
       // present to show that the search goes on to the next place, not straight to the built-in
       // set.
       ProgramDatabase(test);
       StateDatabaseThen([](DatabaseSearch&, const std::string& path) { ::chmod(path.c_str(), 0664); })(test);
     },
     DatabaseOrigin::ProgramFolder,
     {u"from-program"},
     "may be written by other users"},
    {"WorldWritableDatabasePassedOver",
     false,
     StateDatabaseThen([](DatabaseSearch&, const std::string& path) { ::chmod(path.c_str(), 0646); }),
     DatabaseOrigin::BuiltIn,
     {},
     "may be written by other users"},
    {"WorldWritableStateFolderPassedOver",
     false,
     StateDatabaseThen([](DatabaseSearch& test, const std::string&) { ::chmod(test.state_.c_str(), 0777); }),
     DatabaseOrigin::BuiltIn,
     {},
     "may be written by other users"},
    {"AnotherUsersDatabasePassedOver",
     true,
     StateDatabaseThen([](DatabaseSearch&, const std::string& path) { DatabaseSearch::GiveToAnotherUser(path); }),
     DatabaseOrigin::BuiltIn,
     {},
     "belongs to another user (uid 65534)"},
    {"AnotherUsersStateFolderPassedOver",
     true,
     StateDatabaseThen(
         [](DatabaseSearch& test, const std::string&) { DatabaseSearch::GiveToAnotherUser(test.state_.string()); }),
     DatabaseOrigin::BuiltIn,
     {},
     "belongs to another user (uid 65534)"},
    {"FolderAtTheNamePassedOver",
     false,
     [](DatabaseSearch& test) { fs::create_directory(test.state_ / kDatabaseFileName); },
     DatabaseOrigin::BuiltIn,
     {},
     "not a regular file"},
    {"PipeAtTheNamePassedOverWithoutWaiting",
     false,
     [](DatabaseSearch& test) { ASSERT_EQ(::mkfifo(test.StateDatabase().c_str(), 0600), 0); },
     DatabaseOrigin::BuiltIn,
     {},
     "not a regular file"},
    {"LinkToATrustedFileFollowed",
     false,
     [](DatabaseSearch& test) {
       // The target lies in the program folder under a name the search does not look for, so it
       // can be reached only through the link. The origin is still the state folder, where the
       // link is.
       const std::string elsewhere = test.Put(test.program_, "elsewhere.dll", Database("linked\n"));
       fs::create_symlink(elsewhere, test.StateDatabase());
     },
     DatabaseOrigin::StateFolder,
     {u"linked"},
     nullptr},
};

TEST_P(DatabaseSearchOrder, TakesTheFirstTrustedDatabase) {
  const SearchCase& c = GetParam();
  // Skips before the setup runs, as the chown in it would fail for an ordinary user.
  if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  c.setUp(*this);
  const InstalledSignatures found = Load();
  ASSERT_EQ(found.loaded.source == DatabaseSource::Unreadable, false) << found.loaded.problem;
  EXPECT_EQ(found.origin, c.origin);
  // An empty list in the case stands for the built-in set, which is decoded here so that the table
  // need not repeat its contents.
  const SignatureList expected =
      c.signatures.empty() ? DecryptDatabaseSignatures(EmbeddedDatabase(), kPassword) : c.signatures;
  EXPECT_EQ(found.loaded.signatures, expected);
  // The lists folder is empty in these cases, so the database accounts for all the signatures.
  EXPECT_EQ(found.databaseSignatures, expected.size());
  if (c.warning == nullptr) {
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(found.warnings.empty()) << found.warnings.front();
  } else {
    // Asserts rather than expects, because the next lines index the first warning.
    ASSERT_EQ(found.warnings.size(), 1u);
    EXPECT_NE(found.warnings[0].find(c.warning), std::string::npos) << found.warnings[0];
    EXPECT_NE(found.warnings[0].find("not used"), std::string::npos) << found.warnings[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DatabaseSearchOrder, testing::ValuesIn(kSearchCases),
                         [](const testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

TEST_F(DatabaseSearch, ATrustedStateDatabaseThatCannotBeUsedIsAnErrorNotAnOlderDatabase) {
  // A usable database is put in the next place on purpose, so that a wrong fallback would succeed
  // and show up here.
  ProgramDatabase(*this);
  // Beyond the line limit: refused whole, and the program folder's older
  // database does not quietly stand in for it.
  Put(state_, kDatabaseFileName, std::string(kMaxDatabaseLines + 1, '\n'));
  const InstalledSignatures found = Load();
  EXPECT_EQ(found.loaded.source, DatabaseSource::Unreadable);
  // Origin and file still point at the refused database, so the error can be traced to it.
  EXPECT_EQ(found.origin, DatabaseOrigin::StateFolder);
  EXPECT_EQ(found.loaded.file, StateDatabase());
  EXPECT_NE(found.loaded.problem.find("lines"), std::string::npos) << found.loaded.problem;
}

TEST_F(DatabaseSearch, LocalListsGoOnTopInNameOrder) {
  ProgramDatabase(*this);
  // Written before the list that sorts ahead of it, so that name order and creation order differ.
  Put(lists_, "20-second.txt", "second\n");
  Put(lists_, "10-first.txt", "# a comment\nfirst-a\nfirst-b\n");
  // Not lists: other names, hidden files, a folder.
  Put(lists_, "README", "not-a-list\n");
  Put(lists_, "30-old.txt.bak", "not-a-list\n");
  Put(lists_, ".40-hidden.txt", "not-a-list\n");
  // The name fits a list, so it is the file type that rules this out, and that is reported in a
  // warning.
  fs::create_directory(lists_ / "50-folder.txt");
  // Nor a pipe, which must not hold the search up.
  ASSERT_EQ(::mkfifo((lists_ / "60-pipe.txt").c_str(), 0644), 0);
  const InstalledSignatures found = Load();
  // The database comes first, then the lists by name; the "#" line of the first list adds nothing.
  EXPECT_EQ(found.loaded.signatures, (SignatureList{u"from-program", u"first-a", u"first-b", u"second"}));
  // Counts the database's share only: one of the four signatures.
  EXPECT_EQ(found.databaseSignatures, 1u);
  EXPECT_EQ(found.localLists,
            (std::vector<std::string>{(lists_ / "10-first.txt").string(), (lists_ / "20-second.txt").string()}));
  // The folder and the pipe named like lists are none.
  EXPECT_TRUE(Contains(found.warnings, "50-folder.txt' is not a regular file"));
  EXPECT_TRUE(Contains(found.warnings, "60-pipe.txt' is not a regular file"));
}

TEST_F(DatabaseSearch, LocalListsOthersCouldHaveWrittenArePassedOver) {
  Put(lists_, "10-kept.txt", "kept\n");
  Put(lists_, "20-group.txt", "group\n", 0664);
  Put(lists_, "30-world.txt", "world\n", 0666);
  std::string foreign;
  // The path is stored only when running as root, and its being non-empty later tells the checks
  // that this file exists.
  if (::geteuid() == 0) GiveToAnotherUser(foreign = Put(lists_, "40-foreign.txt", "foreign\n"));
  const InstalledSignatures found = Load();
  ASSERT_NE(found.loaded.source, DatabaseSource::Unreadable) << found.loaded.problem;
  EXPECT_EQ(found.localLists, std::vector<std::string>{(lists_ / "10-kept.txt").string()});
  // With no database file in place the built-in set comes first, so only the last entry is known
  // to be the list's.
  EXPECT_EQ(found.loaded.signatures.back(), u"kept");
  // One warning for each list passed over: the group-writable one, the world-writable one and, as
  // root, the foreign one.
  EXPECT_EQ(found.warnings.size(), foreign.empty() ? 2u : 3u);
  EXPECT_TRUE(Contains(found.warnings, "20-group.txt' may be written by other users"));
  EXPECT_TRUE(Contains(found.warnings, "30-world.txt' may be written by other users"));
  if (!foreign.empty()) {
    EXPECT_TRUE(Contains(found.warnings, "40-foreign.txt' belongs to another user"));
  }
}

// The list itself has mode 0644 and would be used in a folder with mode 0755. The folder's mode
// alone rules it out, with one warning for the folder instead of one for each file.
TEST_F(DatabaseSearch, AnUntrustedListsFolderAddsNothing) {
  Put(lists_, "10-list.txt", "listed\n");
  ::chmod(lists_.c_str(), 0777);
  const InstalledSignatures found = Load();
  EXPECT_TRUE(found.localLists.empty());
  EXPECT_EQ(found.loaded.signatures, DecryptDatabaseSignatures(EmbeddedDatabase(), kPassword));
  ASSERT_EQ(found.warnings.size(), 1u);
  EXPECT_NE(found.warnings[0].find("may be written by other users: its signature lists are not used"),
            std::string::npos)
      << found.warnings[0];
}

TEST_F(DatabaseSearch, ATrustedListBeyondTheLimitsIsAnError) {
  Put(lists_, "10-fine.txt", "fine\n");
  // One character over the limit, on a single line.
  Put(lists_, "20-huge.txt", std::string(kMaxSignatureLength + 1, 'x') + "\n");
  const InstalledSignatures found = Load();
  // One list over the limit makes the whole load fail, although the other list and the built-in
  // set are usable.
  EXPECT_EQ(found.loaded.source, DatabaseSource::Unreadable);
  // Tells a failed list from a failed database; the file named is then the list.
  EXPECT_TRUE(found.localListFailed);
  EXPECT_EQ(found.loaded.file, (lists_ / "20-huge.txt").string());
  EXPECT_FALSE(found.loaded.problem.empty());
}

TEST_F(DatabaseSearch, AFolderOfMoreListsThanAnAdminWritesIsRefusedWhole) {
  // Counts from 0 up to and including the limit, which makes one list too many.
  for (std::size_t i = 0; i <= kMaxLocalLists; ++i) Put(lists_, std::to_string(i) + ".txt", "x\n");
  const InstalledSignatures found = Load();
  EXPECT_EQ(found.loaded.source, DatabaseSource::Unreadable);
  EXPECT_TRUE(found.localListFailed);
  // The number is the limit plus one, so this text must change along with kMaxLocalLists.
  EXPECT_NE(found.loaded.problem.find("1001 lists"), std::string::npos) << found.loaded.problem;
}

TEST_F(DatabaseSearch, NoListsFolderIsNoWarning) {
  // The constructor created this folder, and it is still empty, so a plain remove is enough.
  fs::remove(lists_);
  const InstalledSignatures found = Load();
  EXPECT_TRUE(found.warnings.empty());
  EXPECT_TRUE(found.localLists.empty());
}

}  // namespace
}  // namespace vestrel
