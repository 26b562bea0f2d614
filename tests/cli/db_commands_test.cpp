// The database maintenance tools: encrypt, decrypt, verify.
#include "cli/db_commands.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "signatures/signatures.h"
#include "tests/support/child_process.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

// Also has to be the password the command uses when none is set, since some tests below run it
// without giving one.
constexpr char kPassword[] = "plumbrowerz";

// Each test gets a folder of its own. Both streams keep what earlier calls wrote, so a test that
// checks a second message clears err_ first.
class DbCommands : public testing::Test {
 protected:
  std::string Write(const std::string& name, std::string_view bytes) { return tree_.Write(name, std::string(bytes)); }
  // Goes through the encoder, which drops comments and refuses bad lines. Tests that need a bad
  // line in a database join the results of EncryptHexLine instead.
  std::string Database(std::string_view plainList) {
    return Write("db.dll", EncodeSignatureList(plainList, kPassword).fileBytes);
  }

  // Must stay declared before folder_, which is a reference into it.
  test_support::TemporaryTree tree_{"db"};
  const fs::path& folder_ = tree_.root();
  std::ostringstream out_, err_;
};

TEST_F(DbCommands, EncryptThenDecryptGivesTheListWithoutCommentsAndBlankLines) {
  // Seven lines, of which two are comments, one is empty and one holds just blanks, which leaves
  // the three signatures expected below.
  const std::string list =
      "# PHP\neval(base64_decode(\n\n  \n<?php @eval($_post[\n# Chinese\n\xE6\x9C\xA8\xE9\xA9\xAC\n";
  const std::string input = Write("list.txt", list);
  const std::string output = (folder_ / "out.dll").string();
  ASSERT_EQ(RunDbEncrypt(input, output, kPassword, out_, err_), 0) << err_.str();
  EXPECT_NE(out_.str().find("3 signatures"), std::string::npos);
  // The command has to write exactly the bytes the encoder gives, with nothing added.
  EXPECT_EQ(test_support::ReadFileBytes(output), EncodeSignatureList(list, kPassword).fileBytes);

  // A stream of its own, because out_ already holds the message of the encryption.
  std::ostringstream decrypted;
  ASSERT_EQ(RunDbDecrypt(output, kPassword, decrypted, err_), 0);
  EXPECT_EQ(decrypted.str(), "eval(base64_decode(\n<?php @eval($_post[\n\xE6\x9C\xA8\xE9\xA9\xAC\n");
}

// The first line is good, so a command that wrote as it went would leave a file with one signature
// behind. The message has to give the file and the number of the line.
TEST_F(DbCommands, EncryptWritesNothingWhenALineCannotBeEncoded) {
  const std::string input = Write("list.txt", "good\nemoji \xF0\x9F\x98\x80\n");
  const std::string output = (folder_ / "out.dll").string();
  EXPECT_NE(RunDbEncrypt(input, output, kPassword, out_, err_), 0);
  EXPECT_NE(err_.str().find("list.txt:2:"), std::string::npos) << err_.str();
  EXPECT_FALSE(fs::exists(output));
  EXPECT_NE(RunDbEncrypt((folder_ / "missing.txt").string(), output, kPassword, out_, err_), 0);
}

TEST_F(DbCommands, DecryptShowsControlCharactersEscaped) {
  // The literal is split after \x01 because a hexadecimal escape takes every hex digit that
  // follows, and the b would become part of it. A tab is escaped like the other control
  // characters, as \x09.
  EXPECT_EQ(ShowSignature(u"a\x01"
                          u"b\x7F\tc"),
            "a\\x01b\\x7F\\x09c");
  EXPECT_EQ(ShowSignature(u"\u6728\u9A6C"), "\xE6\x9C\xA8\xE9\xA9\xAC");
  // Beside two good lines: a database of mostly such lines is refused.
  const std::string db =
      Write("db.dll", EncryptHexLine("one", kPassword) + "\r\n" + EncryptHexLine("a\x1b[31m", kPassword) + "\r\n" +
                          EncryptHexLine("two", kPassword) + "\r\n");
  // The escape character comes out as the four characters \x1B, so a signature cannot send a
  // colour code to the terminal.
  ASSERT_EQ(RunDbDecrypt(db, kPassword, out_, err_), 0);
  EXPECT_EQ(out_.str(), "one\na\\x1B[31m\ntwo\n");
}

TEST_F(DbCommands, VerifyPassesACleanDatabase) {
  const std::string db = Database("eval(base64_decode(\nwscript.shell\n");
  EXPECT_EQ(RunDbVerify(db, kPassword, out_, err_), 0) << out_.str();
  EXPECT_NE(out_.str().find("signatures: 2"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("problems: 0"), std::string::npos);
}

TEST_F(DbCommands, VerifyReportsEachKindOfProblemWithItsLine) {
  // Built line by line, so that each line has one trait and its number is known.
  const std::string db = Write("db.dll", EncryptHexLine("fine", kPassword) + "\r\n" +          // 1
                                             "\r\n" +                                          // 2
                                             "XYZ\r\n" +                                       // 3
                                             EncryptHexLine("a\"b", kPassword) + "\r\n" +      // 4
                                             EncryptHexLine("x&y", kPassword) + "\r\n" +       // 5
                                             EncryptHexLine("ev*al", kPassword) + "\r\n" +     // 6
                                             EncryptHexLine("ab\r\ncd", kPassword) + "\r\n");  // 7
  EXPECT_NE(RunDbVerify(db, kPassword, out_, err_), 0);
  const std::string report = out_.str();
  for (const char* expected : {"line 2: empty line", "line 3: not hexadecimal", "line 4: holds a double quote",
                               "line 5: holds a double quote or an ampersand", "line 6: note: wildcards",
                               "line 7: holds a line break and makes 2 signatures", "signatures: 8", "problems: 5"}) {
    EXPECT_NE(report.find(expected), std::string::npos) << expected << "\n" << report;
  }
  // A good line is not mentioned at all.
  EXPECT_EQ(report.find("line 1:"), std::string::npos) << report;
}

TEST_F(DbCommands, VerifyNoticesAWrongPasswordAndUnreadableOrEmptyFiles) {
  const std::string db = Database("eval(base64_decode(\nwscript.shell\nshell.application\n");
  // With another password the lines do not give usable text, and verify has to report that rather
  // than pass the database.
  EXPECT_NE(RunDbVerify(db, "not the password", out_, err_), 0);
  EXPECT_NE(RunDbVerify((folder_ / "missing.dll").string(), kPassword, out_, err_), 0);
  EXPECT_NE(err_.str().find("cannot read"), std::string::npos);
  EXPECT_NE(RunDbVerify(Write("empty.dll", ""), kPassword, out_, err_), 0);
  EXPECT_NE(out_.str().find("no signatures"), std::string::npos);
}

TEST_F(DbCommands, VerifyReportsSignaturesThatMatchEveryFileOrAreBeyondTheLimits) {
  const std::string db = Write("db.dll", EncryptHexLine("fine", kPassword) + "\r\n" +                   // 1
                                             EncryptHexLine("*", kPassword) + "\r\n" +                  // 2
                                             EncryptHexLine("?*?", kPassword) + "\r\n" +                // 3
                                             EncryptHexLine(std::string(kMaxSignatureLength + 1, 'a'),  // 4
                                                            kPassword) +
                                             "\r\n");
  // Status 1 says that problems were found; 2 is kept for a command that could not do its work.
  EXPECT_EQ(RunDbVerify(db, kPassword, out_, err_), 1);
  for (const char* expected : {"line 2: matches every file", "line 3: matches every file",
                               "line 4: a signature of 65537 characters", "problems: 3"}) {
    EXPECT_NE(out_.str().find(expected), std::string::npos) << expected << "\n" << out_.str();
  }
}

// The rule a scan applies: a database that mostly does not decrypt is a wrong
// password or no database, and what it "decrypts" to is junk.
TEST_F(DbCommands, DecryptRefusesWhatMostlyDoesNotDecryptAndNamesTheLinesLeftOut) {
  const std::string db = Database("eval(base64_decode(\nwscript.shell\nshell.application\n");
  EXPECT_EQ(RunDbDecrypt(db, "not the password", out_, err_), 2);
  // The refusal comes before any output, so no junk reaches a file the user redirected to.
  EXPECT_EQ(out_.str(), "");
  EXPECT_NE(err_.str().find("3 of 3 lines"), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("wrong password"), std::string::npos) << err_.str();

  // Cleared so that the checks below cannot be met by the message of the refusal above.
  err_.str("");
  const std::string partly =
      Write("partly.dll", EncodeSignatureList("one\ntwo\nthree\n", kPassword).fileBytes + "XYZ\r\n");
  EXPECT_EQ(RunDbDecrypt(partly, kPassword, out_, err_), 0);
  EXPECT_EQ(out_.str(), "one\ntwo\nthree\n\n");
  EXPECT_NE(err_.str().find("1 of 4 lines of the database '" + partly + "'"), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("(line 4;"), std::string::npos) << err_.str();
}

// Nothing is written when the database would be useless (no signatures),
// harmful (a signature that flags every file, or more than a scan takes), or
// when writing it would destroy the list or write through a link or device.
TEST_F(DbCommands, EncryptRefusesUselessListsAndOutputsThatAreNotNewFiles) {
  const std::string list = Write("list.txt", "eval(base64_decode(\n");
  fs::create_symlink(list, folder_ / "link-to-list");
  fs::create_hard_link(list, folder_ / "hard-link-to-list");
  Write("victim", "keep");
  fs::create_symlink(folder_ / "victim", folder_ / "link-to-victim");
  // Opening a pipe for writing normally waits for a reader and there is none here, so a command
  // that simply opened its output would hang.
  ASSERT_EQ(::mkfifo((folder_ / "pipe").c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string input, output;
    const char* says;
  } cases[] = {
      {"only comments", Write("comments.txt", "# nothing yet\n\n   \n"), (folder_ / "out.dll").string(),
       "no signatures"},
      {"a signature of wildcards", Write("star.txt", "eval(\n*\n"), (folder_ / "out.dll").string(),
       "matches every file"},
      {"more than a scan takes",
       Write("many.txt",
             [] {
               std::string many;
               // The <= makes one signature more than the limit: 20000 + 1, the 20001 of the
               // message. Each has its own number, so no two are alike.
               for (std::size_t i = 0; i <= kMaxSignatures; ++i) many += "s" + std::to_string(i) + "\n";
               return many;
             }()),
       (folder_ / "out.dll").string(), "20001 signatures"},
      {"the input itself", list, list, "is the input list itself"},
      {"the input by another path", list, (folder_ / "./list.txt").string(), "is the input list itself"},
      {"a link to the input", list, (folder_ / "link-to-list").string(), "is the input list itself"},
      {"a hard link to the input", list, (folder_ / "hard-link-to-list").string(), "is the input list itself"},
      {"a link elsewhere", list, (folder_ / "link-to-victim").string(), "a symbolic link, not followed"},
      {"a pipe", list, (folder_ / "pipe").string(), "not a regular file"},
  };
  // After every refusal all the files are looked at again, not just the one of the case, so damage
  // done by one case shows under its name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    err_.str("");
    EXPECT_EQ(RunDbEncrypt(c.input, c.output, kPassword, out_, err_), 2);
    EXPECT_NE(err_.str().find(c.says), std::string::npos) << err_.str();
    EXPECT_FALSE(fs::exists(folder_ / "out.dll"));
    EXPECT_EQ(test_support::ReadFileBytes(list), "eval(base64_decode(\n");
    EXPECT_EQ(test_support::ReadFileBytes((folder_ / "victim").string()), "keep");
    // Reading the victim would not be enough: a command that renamed a new file over the link
    // would keep the victim whole and still destroy the link.
    EXPECT_TRUE(fs::is_symlink(folder_ / "link-to-victim"));
    EXPECT_TRUE(fs::is_fifo(folder_ / "pipe"));
  }
}

// Output that does not arrive (a full disk, /dev/full) is a failure, not a
// decrypted list or a clean report.
TEST_F(DbCommands, OutputThatCannotBeWrittenFailsTheCommand) {
  const std::string db = Database("eval(base64_decode(\nwscript.shell\n");
  // A stream without a buffer is in a failed state from the start.
  std::ostream broken(nullptr);  // every write fails
  // The database is good, so the 2 comes from the output alone; a 0 would claim a report that
  // nobody received.
  EXPECT_EQ(RunDbVerify(db, kPassword, broken, err_), 2);
  EXPECT_EQ(RunDbDecrypt(db, kPassword, broken, err_), 2);
  EXPECT_NE(err_.str().find("cannot write the output"), std::string::npos) << err_.str();

  for (const std::string subcommand : {"decrypt", "verify"}) {
    // The program runs with a real descriptor here, where /dev/full fails each write for lack of
    // space. Its path and arguments are passed as $0, $1 and $2, which spares quoting them, and
    // exec makes the status the program's own and not the shell's.
    const test_support::RunResult run = test_support::RunProgram(
        {"/bin/sh", "-c", "exec \"$0\" db \"$1\" \"$2\" > /dev/full", VESTREL_CLI, subcommand, db});
    EXPECT_EQ(run.status, 2) << subcommand << ": " << run.err;
    EXPECT_NE(run.err.find("cannot write the output: No space left on device"), std::string::npos) << run.err;
  }
}

TEST_F(DbCommands, HelpShowsTheDbCommandsOwnExitStatuses) {
  // Asks both the group and one of its subcommands, as each prints its own help.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"db", "--help"}, std::vector<std::string>{"db", "decrypt", "--help"}}) {
    const test_support::RunResult run = test_support::RunCli(arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("1 verify found problems, 2 the command could not do its work"), std::string::npos)
        << run.out;
    // The scan's help speaks of flagged files; that text must not show up for the db commands.
    EXPECT_EQ(run.out.find("flagged"), std::string::npos) << "the scan's statuses: " << run.out;
  }
}

TEST_F(DbCommands, SubcommandsTakeThePasswordFromTheSettingsAndReportTheirStatus) {
  const std::string db = Database("only\n");
  // The same database is verified twice, so the password from the environment is the one thing
  // that can change the status from 0 to 1.
  for (const auto& [password, expected] : {std::pair<const char*, int>{kPassword, 0}, {"not the password", 1}}) {
    ::setenv("VESTREL_DATABASE_PASSWORD", password, 1);
    CLI::App app;
    // -1 is no status of the commands, so it would show that the subcommand did not run.
    int status = -1;
    AddDbCommands(app, &status);
    // The subcommand prints to the process's standard output, not to out_, so the report is
    // captured to keep it out of the test's log.
    testing::internal::CaptureStdout();
    app.parse(std::vector<std::string>{db, "verify", "db"});  // CLI11 takes the arguments reversed
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, expected) << password;
  }
  ::unsetenv("VESTREL_DATABASE_PASSWORD");
  CLI::App app;
  // Without a place for the status, success returns normally and a failure is thrown as a
  // CLI::RuntimeError, which the missing file below shows.
  AddDbCommands(app);
  testing::internal::CaptureStdout();
  // The variable is unset by now, so the password the command falls back to has to open the
  // database.
  EXPECT_NO_THROW(app.parse(std::vector<std::string>{db, "verify", "db"}));
  testing::internal::GetCapturedStdout();
  CLI::App failing;
  AddDbCommands(failing);
  EXPECT_THROW(failing.parse(std::vector<std::string>{(folder_ / "missing").string(), "verify", "db"}),
               CLI::RuntimeError);
}

// db install: the checks a database passes before it replaces the one in
// use, and the one safe write into the state folder.
class DbInstall : public DbCommands {
 public:
  using DbCommands::Write;
  // Only names the state folder and does not make it, so a first install has to. The paths end in
  // a slash because file names are appended to them directly. The folder no-lists does not exist.
  DbInstall() {
    fs::create_directory(folder_ / "program");
    locations_.stateFolder = (folder_ / "state").string() + "/";
    locations_.programFolder = (folder_ / "program").string() + "/";
    locations_.localListsFolder = (folder_ / "no-lists").string() + "/";
    // A small database beside the program, so small ones may replace it.
    Write("program/" + std::string(kDatabaseFileName), EncodeSignatureList("one\ntwo\n", kPassword).fileBytes);
  }
  // Where an installed database must end up; the tests read it there directly instead of asking
  // the command.
  std::string Target() const { return locations_.stateFolder + kDatabaseFileName; }
  // A database of count numbered signatures.
  std::string Numbered(const std::string& name, std::size_t count) {
    // The number makes each signature different, so count lines are count signatures, also when
    // the size is compared with the database in use.
    std::string list;
    for (std::size_t i = 0; i < count; ++i) list += "signature-" + std::to_string(i) + "\n";
    return Write(name, EncodeSignatureList(list, kPassword).fileBytes);
  }
  // Gives the status back and adds the messages to out_ and err_, which it does not clear.
  int Install(const std::string& path, bool force = false) {
    return RunDbInstall(path, locations_, kPassword, force, out_, err_);
  }

  SignatureLocations locations_;
};

TEST_F(DbInstall, InstallsAGoodDatabaseIntoAPrivateStateFolderThatScansThenUse) {
  const std::string db = Numbered("new.dll", 3);
  // Three signatures pass without force, since the database beside the program holds two.
  ASSERT_EQ(Install(db), 0) << err_.str();
  EXPECT_EQ(test_support::ReadFileBytes(Target()), test_support::ReadFileBytes(db));
  EXPECT_NE(out_.str().find("3 signatures installed as " + Target()), std::string::npos) << out_.str();
  struct stat st {};
  ASSERT_EQ(::stat(locations_.stateFolder.c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits as well, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "made private when missing";
  // Nothing but the database is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(locations_.stateFolder), fs::directory_iterator()), 1);
  // Loads the way a scan does. The database beside the program is still there, so the origin shows
  // that the state folder comes first.
  const InstalledSignatures used = LoadInstalledSignatures(locations_, kPassword);
  EXPECT_EQ(used.origin, DatabaseOrigin::StateFolder);
  EXPECT_EQ(used.loaded.signatures.size(), 3u);
  // A second install replaces the first whole.
  ASSERT_EQ(Install(Numbered("newer.dll", 4)), 0) << err_.str();
  // Four and not seven: the new database takes the place of the old one and is not merged with it.
  EXPECT_EQ(LoadInstalledSignatures(locations_, kPassword).loaded.signatures.size(), 4u);
}

// The database is given as a function because the table exists before any test does, while the
// file has to be written into the folder of the running test.
struct RefusedInstall {
  const char* name;
  std::function<std::string(DbInstall&)> database;  // writes the file to install; its path
  const char* why;                                  // a part of the message
};

// GoogleTest finds this by its name and prints the case with it; otherwise it would show the bytes
// of the struct.
void PrintTo(const RefusedInstall& refusal, std::ostream* out) { *out << refusal.name; }

// Joins the fixture with a parameter, so that each refusal runs as a test of its own with fresh
// folders.
class DbInstallRefusals : public DbInstall, public testing::WithParamInterface<RefusedInstall> {};

// Each database is meant to fail one check. Their sizes are set against the 100 signatures
// installed first, of which half is 50: the 10 of the last case are too few.
const RefusedInstall kRefusedInstalls[] = {
    {"WrongPassword",
     [](DbInstall& test) {
       // A well-formed database in itself; just its password differs, so nothing but the
       // decryption can tell.
       return test.Write("other.dll", EncodeSignatureList("alpha\nbeta\ngamma\n", "not the password").fileBytes);
     },
     "do not decrypt to text: a wrong password"},
    {"Junk", [](DbInstall& test) { return test.Write("junk.dll", "\x01\x02 not a database\n\xff\xfe\n"); },
     "do not decrypt to text"},
    {"Missing", [](DbInstall&) { return std::string("/nonexistent/Database_Official_Dic.dll"); }, "cannot read it"},
    {"WildcardOnlySignature",
     [](DbInstall& test) {
       // The encoder refuses such a line; a hand-made database holds one.
       std::string bytes = test_support::ReadFileBytes(test.Numbered("many.dll", 200));
       // With 200 good signatures before it, the bad line trips neither the rule on size nor the
       // one on lines that do not decrypt, and only the wildcards are left as a reason.
       return test.Write("wild.dll", bytes + EncryptHexLine("?*?", kPassword) + "\r\n");
     },
     "matches every file"},
    {"TooManySignatures", [](DbInstall& test) { return test.Numbered("many.dll", kMaxSignatures + 1); }, "signatures"},
    {"FewerThanHalfTheDatabaseInUse", [](DbInstall& test) { return test.Numbered("small.dll", 10); },
     "fewer than half"},
};

TEST_P(DbInstallRefusals, LeaveTheDatabaseInUseAlone) {
  // Whatever the refusal, an earlier install stays as it was.
  ASSERT_EQ(Install(Numbered("first.dll", 100)), 0) << err_.str();
  // Taken after the first install, so the comparison below is with the database in use and not
  // with the one beside the program.
  const std::string before = test_support::ReadFileBytes(Target());
  err_.str("");
  // The file is written outside the state folder, so it does not add to the count of files there.
  const std::string db = GetParam().database(*this);
  EXPECT_EQ(Install(db), 2);
  EXPECT_NE(err_.str().find(GetParam().why), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("the database in use is unchanged"), std::string::npos) << err_.str();
  // Compared inside EXPECT_TRUE, so a failure does not print the bytes of both databases.
  EXPECT_TRUE(test_support::ReadFileBytes(Target()) == before);
  // A refused install must not leave a half-written or temporary file beside the database.
  EXPECT_EQ(std::distance(fs::directory_iterator(locations_.stateFolder), fs::directory_iterator()), 1);
}

// The names become part of the test names, so they have to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DbInstallRefusals, testing::ValuesIn(kRefusedInstalls),
                         [](const testing::TestParamInfo<RefusedInstall>& info) { return info.param.name; });

TEST_F(DbInstall, ASmallerDatabaseNeedsForceAndTheBuiltInSetCounts) {
  // With no database but the built-in set's (thousands), that is the one in use.
  fs::remove(folder_ / "program" / kDatabaseFileName);
  // Five signatures are far fewer than half of the thousands in the built-in set.
  const std::string small = Numbered("small.dll", 5);
  EXPECT_EQ(Install(small), 2);
  EXPECT_NE(err_.str().find("--force"), std::string::npos) << err_.str();
  // The refused install has put nothing in the state folder, so the built-in set is still what the
  // next one is measured against.
  EXPECT_FALSE(fs::exists(Target()));
  // With force the size no longer matters. From here on the database in use holds five signatures,
  // so the three installed next are above the half of 2.5 and need no force.
  EXPECT_EQ(Install(small, /*force=*/true), 0) << err_.str();
  EXPECT_EQ(test_support::ReadFileBytes(Target()), test_support::ReadFileBytes(small));
  // Half exactly is not too small.
  EXPECT_EQ(Install(Numbered("half.dll", 3)), 0) << err_.str();
}

TEST_F(DbInstall, NeverWritesThroughALinkOrIntoAFolderOthersMayWrite) {
  // Made beforehand and set to 0700, so the folder itself is acceptable and the link is the one
  // reason left to refuse.
  fs::create_directory(locations_.stateFolder);
  ::chmod(locations_.stateFolder.c_str(), 0700);
  const std::string victim = Write("victim", "precious");
  fs::create_symlink(victim, Target());
  // The size is ample and force is set, which shows that force lifts the rule on size but not the
  // one on links.
  EXPECT_EQ(Install(Numbered("new.dll", 3000), true), 2);
  EXPECT_NE(err_.str().find("symbolic link"), std::string::npos) << err_.str();
  EXPECT_EQ(test_support::ReadFileBytes(victim), "precious");
  // The link must still be there: replacing it by a file would spare the victim but is not what
  // the refusal promises.
  EXPECT_TRUE(fs::is_symlink(Target()));

  // With the link gone, the mode of the folder is the reason to refuse. It is set with chmod,
  // because the umask would take bits from a mode given at creation.
  fs::remove(Target());
  ::chmod(locations_.stateFolder.c_str(), 0777);
  err_.str("");
  EXPECT_EQ(Install(Numbered("new.dll", 3000), true), 2);
  EXPECT_NE(err_.str().find("may be written by other users"), std::string::npos) << err_.str();
  EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(DbInstall, TheCommandInstallsWhereVestrelStateDirPoints) {
  // The child process knows nothing of locations_ except the state folder in its environment. It
  // compares with the database it finds for itself, possibly the built-in set of thousands, so a
  // handful of signatures would not do here.
  const std::string db = Numbered("new.dll", 3000);
  const auto environment = test_support::WithEnvironment({"VESTREL_STATE_DIR=" + locations_.stateFolder});
  test_support::RunResult run = test_support::RunCli({"db", "install", db}, environment);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(test_support::ReadFileBytes(Target()), test_support::ReadFileBytes(db));
  // Measured against the 3000 just installed, five are too few, which also shows that the second
  // run found the first one's database.
  run = test_support::RunCli({"db", "install", Numbered("small.dll", 5)}, environment);
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("refused"), std::string::npos) << run.err;
  // The same small database passes once force is given on the command line, so the option reaches
  // the install.
  run = test_support::RunCli({"db", "install", "--force", Numbered("small.dll", 5)}, environment);
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace vestrel
