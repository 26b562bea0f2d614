// The database maintenance tools: encrypt, decrypt, verify.
#include "cli/db_commands.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "signatures/signatures.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "plumbrowerz";

class DbCommands : public testing::Test {
 protected:
  std::string Write(const std::string& name, std::string_view bytes) { return tree_.Write(name, std::string(bytes)); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string Database(std::string_view plainList) {
    return Write("db.dll", EncodeSignatureList(plainList, kPassword).fileBytes);
  }

  test_support::TemporaryTree tree_{"db"};
  const fs::path& folder_ = tree_.root();
  std::ostringstream out_, err_;
};

TEST_F(DbCommands, EncryptThenDecryptGivesTheListWithoutCommentsAndBlankLines) {
  const std::string list =
      "# PHP\neval(base64_decode(\n\n  \n<?php @eval($_post[\n# Chinese\n\xE6\x9C\xA8\xE9\xA9\xAC\n";
  const std::string input = Write("list.txt", list);
  const std::string output = (folder_ / "out.dll").string();
  ASSERT_EQ(RunDbEncrypt(input, output, kPassword, out_, err_), 0) << err_.str();
  EXPECT_NE(out_.str().find("3 signatures"), std::string::npos);
  EXPECT_EQ(Read(output), EncodeSignatureList(list, kPassword).fileBytes);

  std::ostringstream decrypted;
  ASSERT_EQ(RunDbDecrypt(output, kPassword, decrypted, err_), 0);
  EXPECT_EQ(decrypted.str(), "eval(base64_decode(\n<?php @eval($_post[\n\xE6\x9C\xA8\xE9\xA9\xAC\n");
}

TEST_F(DbCommands, EncryptWritesNothingWhenALineCannotBeEncoded) {
  const std::string input = Write("list.txt", "good\nemoji \xF0\x9F\x98\x80\n");
  const std::string output = (folder_ / "out.dll").string();
  EXPECT_NE(RunDbEncrypt(input, output, kPassword, out_, err_), 0);
  EXPECT_NE(err_.str().find("list.txt:2:"), std::string::npos) << err_.str();
  EXPECT_FALSE(fs::exists(output));
  EXPECT_NE(RunDbEncrypt((folder_ / "missing.txt").string(), output, kPassword, out_, err_), 0);
}

TEST_F(DbCommands, DecryptShowsControlCharactersEscaped) {
  EXPECT_EQ(ShowSignature(u"a\x01" u"b\x7F\tc"), "a\\x01b\\x7F\\x09c");
  EXPECT_EQ(ShowSignature(u"\u6728\u9A6C"), "\xE6\x9C\xA8\xE9\xA9\xAC");
  const std::string db = Write("db.dll", EncryptHexLine("a\x1b[31m", kPassword) + "\r\n");
  ASSERT_EQ(RunDbDecrypt(db, kPassword, out_, err_), 0);
  EXPECT_EQ(out_.str(), "a\\x1B[31m\n");
}

TEST_F(DbCommands, VerifyPassesACleanDatabase) {
  const std::string db = Database("eval(base64_decode(\nwscript.shell\n");
  EXPECT_EQ(RunDbVerify(db, kPassword, out_, err_), 0) << out_.str();
  EXPECT_NE(out_.str().find("signatures: 2"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("problems: 0"), std::string::npos);
}

TEST_F(DbCommands, VerifyReportsEachKindOfProblemWithItsLine) {
  const std::string db = Write("db.dll", EncryptHexLine("fine", kPassword) + "\r\n" +           // 1
                                             "\r\n" +                                         // 2
                                             "XYZ\r\n" +                                      // 3
                                             EncryptHexLine("a\"b", kPassword) + "\r\n" +     // 4
                                             EncryptHexLine("x&y", kPassword) + "\r\n" +      // 5
                                             EncryptHexLine("ev*al", kPassword) + "\r\n" +    // 6
                                             EncryptHexLine("ab\r\ncd", kPassword) + "\r\n"); // 7
  EXPECT_NE(RunDbVerify(db, kPassword, out_, err_), 0);
  const std::string report = out_.str();
  for (const char* expected : {"line 2: empty line", "line 3: not hexadecimal", "line 4: holds a double quote",
                               "line 5: holds a double quote or an ampersand", "line 6: note: wildcards",
                               "line 7: holds a line break and makes 2 signatures", "signatures: 8",
                               "problems: 5"}) {
    EXPECT_NE(report.find(expected), std::string::npos) << expected << "\n" << report;
  }
  EXPECT_EQ(report.find("line 1:"), std::string::npos) << report;
}

TEST_F(DbCommands, VerifyNoticesAWrongPasswordAndUnreadableOrEmptyFiles) {
  const std::string db = Database("eval(base64_decode(\nwscript.shell\nshell.application\n");
  EXPECT_NE(RunDbVerify(db, "not the password", out_, err_), 0);
  EXPECT_NE(RunDbVerify((folder_ / "missing.dll").string(), kPassword, out_, err_), 0);
  EXPECT_NE(err_.str().find("cannot read"), std::string::npos);
  EXPECT_NE(RunDbVerify(Write("empty.dll", ""), kPassword, out_, err_), 0);
  EXPECT_NE(out_.str().find("no signatures"), std::string::npos);
}

TEST_F(DbCommands, SubcommandsTakeThePasswordFromTheSettingsAndReportTheirStatus) {
  const std::string db = Database("only\n");
  for (const auto& [password, expected] : {std::pair<const char*, int>{kPassword, 0}, {"not the password", 1}}) {
    ::setenv("VESTREL_DATABASE_PASSWORD", password, 1);
    CLI::App app;
    int status = -1;
    AddDbCommands(app, &status);
    testing::internal::CaptureStdout();
    app.parse(std::vector<std::string>{db, "verify", "db"});  // CLI11 takes the arguments reversed
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, expected) << password;
  }
  ::unsetenv("VESTREL_DATABASE_PASSWORD");
  CLI::App app;
  AddDbCommands(app);
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(app.parse(std::vector<std::string>{db, "verify", "db"}));
  testing::internal::GetCapturedStdout();
  CLI::App failing;
  AddDbCommands(failing);
  EXPECT_THROW(failing.parse(std::vector<std::string>{(folder_ / "missing").string(), "verify", "db"}),
               CLI::RuntimeError);
}

}  // namespace
}  // namespace vestrel
