// The embedded database, writing it out, and where a scan's signatures come
// from.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "signatures/database_encoder.h"
#include "signatures/database_lines.h"
#include "signatures/embedded_database.h"
#include "signatures/loading.h"
#include "signatures/settings.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

void WriteAll(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const std::string kPassword = DefaultSettings().databasePassword;

class Provisioning : public testing::Test {
 protected:
  std::string FolderWithSlash() const { return folder_.string() + "/"; }
  fs::path DatabasePath() const { return folder_ / kDatabaseFileName; }

  test_support::TemporaryTree tree_{"provision"};
  const fs::path& folder_ = tree_.root();
};

TEST(EmbeddedDatabase, IsTheBuiltDatabaseFileByteForByte) {
  const std::string built = test_support::ReadFileBytes(VESTREL_BUILT_DATABASE);
  ASSERT_FALSE(built.empty());
  EXPECT_TRUE(EmbeddedDatabase() == built)
      << "embedded " << EmbeddedDatabase().size() << " bytes, built " << built.size() << " bytes";
}

TEST(EmbeddedDatabase, IsTheSignatureListEncryptedWithTheDefaultPassword) {
  const std::string plain = test_support::ReadFileBytes(VESTREL_SIGNATURE_LIST);
  const EncodedDatabase encoded = EncodeSignatureList(plain, kPassword);
  EXPECT_TRUE(EmbeddedDatabase() == encoded.fileBytes) << "the build must be reproducible";
  const SignatureList signatures = DecryptDatabaseSignatures(EmbeddedDatabase(), kPassword);
  EXPECT_EQ(signatures.size(), encoded.signatureCount);
  for (const std::u16string& signature : signatures) EXPECT_FALSE(signature.empty());
}

TEST(ProgramFolder, IsTheFolderOfTheRunningExecutable) {
  const std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_TRUE(fs::exists(folder + "signature_tests"));
}

TEST_F(Provisioning, WritesTheEmbeddedBytesWhenTheFileIsMissing) {
  EXPECT_TRUE(ProvisionDatabase(FolderWithSlash()));
  EXPECT_TRUE(test_support::ReadFileBytes(DatabasePath()) == EmbeddedDatabase());
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(Provisioning, NeverTouchesAnExistingFile) {
  WriteAll(DatabasePath(), "a newer database\r\n");
  const auto before = fs::last_write_time(DatabasePath());
  EXPECT_TRUE(ProvisionDatabase(FolderWithSlash()));
  EXPECT_EQ(test_support::ReadFileBytes(DatabasePath()), "a newer database\r\n");
  EXPECT_EQ(fs::last_write_time(DatabasePath()), before);
  // Not even an empty one.
  WriteAll(DatabasePath(), "");
  EXPECT_TRUE(ProvisionDatabase(FolderWithSlash()));
  EXPECT_EQ(fs::file_size(DatabasePath()), 0u);
}

TEST_F(Provisioning, AnExistingDatabaseFileWinsOverTheEmbeddedOne) {
  WriteAll(DatabasePath(), EncodeSignatureList("only-this-one\n", kPassword).fileBytes);
  const LoadedSignatures loaded = LoadSignatures(DatabasePath().string(), kPassword);
  EXPECT_EQ(loaded.source, DatabaseSource::File);
  EXPECT_EQ(loaded.signatures, (SignatureList{u"only-this-one"}));
  // Replacing the file changes the next load.
  WriteAll(DatabasePath(), EncodeSignatureList("second\nthird\n", kPassword).fileBytes);
  EXPECT_EQ(LoadSignatures(DatabasePath().string(), kPassword).signatures, (SignatureList{u"second", u"third"}));
}

TEST_F(Provisioning, AMissingFileLoadsTheEmbeddedSet) {
  const LoadedSignatures loaded = LoadSignatures(DatabasePath().string(), kPassword);
  EXPECT_EQ(loaded.source, DatabaseSource::Embedded);
  EXPECT_EQ(loaded.signatures, DecryptDatabaseSignatures(EmbeddedDatabase(), kPassword));
  EXPECT_FALSE(loaded.signatures.empty());
  EXPECT_FALSE(fs::exists(DatabasePath())) << "loading never writes the file";
}

TEST_F(Provisioning, TheEmbeddedSetDecryptsWithTheBuildsPasswordWhateverTheSettingSays) {
  // The build encrypts it with the default password; a changed setting is
  // meant for database files, and must not turn the built-in set into junk.
  const LoadedSignatures loaded = LoadSignatures(DatabasePath().string(), "another password");
  EXPECT_EQ(loaded.source, DatabaseSource::Embedded);
  EXPECT_EQ(loaded.signatures, DecryptDatabaseSignatures(EmbeddedDatabase(), DefaultSettings().databasePassword));
}

TEST_F(Provisioning, AnUnwritableProgramFolderStillScansWithTheEmbeddedSet) {
  // As root, permissions do not stop writes; a "folder" below a regular file
  // cannot be written by anyone.
  std::string folder;
  if (::geteuid() == 0) {
    WriteAll(folder_ / "plain-file", "x");
    folder = (folder_ / "plain-file").string() + "/";
  } else {
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
    folder = FolderWithSlash();
  }
  EXPECT_FALSE(ProvisionDatabase(folder));
  EXPECT_FALSE(fs::exists(folder + kDatabaseFileName));
  const LoadedSignatures loaded = LoadSignatures(folder + kDatabaseFileName, kPassword);
  EXPECT_EQ(loaded.source, DatabaseSource::Embedded);
  EXPECT_EQ(loaded.signatures, DecryptDatabaseSignatures(EmbeddedDatabase(), kPassword));
  EXPECT_FALSE(loaded.signatures.empty());
}

TEST_F(Provisioning, AFileThatCannotBeReadGivesNoSignatures) {
  // A named pipe cannot be read as a database (and must not hang the load).
  const fs::path pipe = DatabasePath();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  LoadedSignatures loaded = LoadSignatures(pipe.string(), kPassword);
  EXPECT_EQ(loaded.source, DatabaseSource::Unreadable);
  EXPECT_TRUE(loaded.signatures.empty());
  fs::remove(pipe);

  // A file far beyond any real database is refused (sparse: costs no disk).
  {
    const int fd = ::open(DatabasePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{300} * 1024 * 1024), 0);
    ::close(fd);
  }
  loaded = LoadSignatures(DatabasePath().string(), kPassword);
  EXPECT_EQ(loaded.source, DatabaseSource::Unreadable);
  EXPECT_TRUE(loaded.signatures.empty());

  // So is a file of more lines than any real database has.
  WriteAll(DatabasePath(), std::string(kMaxDatabaseLines + 1, '\n'));
  loaded = LoadSignatures(DatabasePath().string(), kPassword);
  EXPECT_EQ(loaded.source, DatabaseSource::Unreadable);
  EXPECT_TRUE(loaded.signatures.empty());
  WriteAll(DatabasePath(), std::string(kMaxDatabaseLines, '\n'));
  loaded = LoadSignatures(DatabasePath().string(), kPassword);
  EXPECT_EQ(loaded.source, DatabaseSource::File);
  EXPECT_EQ(loaded.lines, kMaxDatabaseLines);
  EXPECT_EQ(loaded.undecodableLines, kMaxDatabaseLines);  // empty lines are left out, and counted
  EXPECT_TRUE(loaded.signatures.empty());

  if (::geteuid() != 0) {
    WriteAll(DatabasePath(), EmbeddedDatabase());
    fs::permissions(DatabasePath(), fs::perms::none);
    loaded = LoadSignatures(DatabasePath().string(), kPassword);
    EXPECT_EQ(loaded.source, DatabaseSource::Unreadable);
    EXPECT_TRUE(loaded.signatures.empty());
  }
}

// Empty lines and lines that do not decrypt to text would be empty
// signatures, each flagging every file. They are left out, counted,
// and named in a warning; most of them means the file is not a database for
// this password at all.
TEST_F(Provisioning, LinesThatDoNotDecryptToTextAreLeftOutAndCounted) {
  struct Case {
    const char* what;
    std::string file;
    std::string password;
    SignatureList signatures;
    std::size_t lines, undecodable;
    bool most;
  };
  const std::string good = EncodeSignatureList("eval(\nwscript.shell\nab\tc\n", kPassword).fileBytes;
  const std::string fourMore = EncodeSignatureList("one\ntwo\nthree\nfour\n", kPassword).fileBytes;
  const Case cases[] = {
      {"clean", good, kPassword, {u"eval(", u"wscript.shell", u"ab\tc"}, 3, 0, false},
      {"a blank line and junk",
       good + "\r\nnot hex\r\n" + fourMore,
       kPassword,
       {u"eval(", u"wscript.shell", u"ab\tc", u"one", u"two", u"three", u"four"},
       9,
       2,
       false},
      // A wrong key gives junk; a short line may pass for text by chance.
      {"wrong password", good + fourMore, "not the password", {u"R\u65D9w\u4F04? ", u"m\u5633;Dq\u90AA"}, 7, 5, true},
      {"a page, not a database", "<%@ Page Language=\"C#\" %>\r\n<html>\r\n</html>\r\n", kPassword, {}, 3, 3, true},
      {"empty file", "", kPassword, {}, 0, 0, false},
  };
  for (const Case& c : cases) {
    WriteAll(DatabasePath(), c.file);
    const LoadedSignatures loaded = LoadSignatures(DatabasePath().string(), c.password);
    EXPECT_EQ(loaded.source, DatabaseSource::File) << c.what;
    EXPECT_EQ(loaded.signatures, c.signatures) << c.what;
    EXPECT_EQ(loaded.lines, c.lines) << c.what;
    EXPECT_EQ(loaded.undecodableLines, c.undecodable) << c.what;
    EXPECT_EQ(MostLinesUndecodable(loaded), c.most) << c.what;
    const std::string warning = UndecodableLinesWarning(loaded);
    if (c.undecodable == 0) {
      EXPECT_EQ(warning, "") << c.what;
    } else {
      EXPECT_NE(warning.find(std::to_string(c.undecodable) + " of " + std::to_string(c.lines) + " lines"),
                std::string::npos)
          << warning;
      EXPECT_NE(warning.find("wrong password"), std::string::npos) << warning;
    }
  }
}

// A maintainer must find the lines: the warning names the file and the
// first of them.
TEST_F(Provisioning, TheWarningNamesTheFileAndTheFirstLinesLeftOut) {
  const std::string good = EncodeSignatureList("one\ntwo\nthree\nfour\nfive\nsix\nseven\n", kPassword).fileBytes;
  WriteAll(DatabasePath(), good + "\r\nnot hex\r\n\r\nXY\r\n\r\nZZ\r\n");  // lines 8 to 13
  const LoadedSignatures loaded = LoadSignatures(DatabasePath().string(), kPassword);
  ASSERT_EQ(loaded.undecodableLines, 6u);
  EXPECT_EQ(loaded.firstUndecodableLines, (std::vector<std::size_t>{8, 9, 10, 11, 12}));
  const std::string warning = UndecodableLinesWarning(loaded);
  EXPECT_NE(warning.find("6 of 13 lines of the signature database '" + DatabasePath().string() + "'"),
            std::string::npos)
      << warning;
  EXPECT_NE(warning.find("lines 8, 9, 10, 11, 12, ..."), std::string::npos) << warning;
  EXPECT_NE(UndecodableLinesWarning(loaded, "the database 'shown'").find("lines of the database 'shown'"),
            std::string::npos);
}

// Provisioning writes a new file only: a link at the database's name is
// neither followed nor replaced.
TEST_F(Provisioning, NeverWritesThroughALinkAtTheDatabaseName) {
  fs::create_symlink(folder_ / "victim", DatabasePath());
  EXPECT_FALSE(ProvisionDatabase(FolderWithSlash()));
  EXPECT_FALSE(fs::exists(folder_ / "victim"));
  EXPECT_TRUE(fs::is_symlink(DatabasePath()));
}

TEST_F(Provisioning, AFolderOfTheDatabaseNameCountsAsNoFile) {
  fs::create_directory(DatabasePath());
  EXPECT_EQ(LoadSignatures(DatabasePath().string(), kPassword).source, DatabaseSource::Embedded);
}

}  // namespace
}  // namespace vestrel
