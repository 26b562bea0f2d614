// Database files that are damaged or hostile, handed to the command: each
// loads as the line rules say (a line that does not decrypt to text is left
// out with a warning; when most are, the scan is refused), nothing crashes,
// and memory stays bounded.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "hostile_support.h"
#include "signatures/signatures.h"

namespace vestrel::hostile {
namespace {

constexpr char kPassword[] = "plumbrowerz";

std::string Junk(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

struct CorruptCase {
  const char* name;
  std::function<std::string()> bytes;  // made when needed: the test process stays small,
                                       // and a child started from it inherits its resident size
  // kWarns: some lines left out; kRefused: most lines are; kTooLarge: the
  // file is beyond what a scan reads.
  enum Outcome { kClean, kWarns, kRefused, kTooLarge } outcome;
  long maxResidentMiB;
};

TEST(CorruptDatabase, EachLoadsAsTheLineRulesSayWithinBoundedMemory) {
  const std::string good = EncryptHexLine(kMarker, kPassword) + "\r\n";
  std::string nulInside = good;
  nulInside += std::string("\0", 1) + "ZZ\r\n";  // lines after a NUL are not read
  const std::vector<CorruptCase> cases = {
      {"good", [&] { return good; }, CorruptCase::kClean, 200},
      {"huge line of digits", [&] { return std::string(32u << 20, 'A') + "\r\n" + good; }, CorruptCase::kWarns, 600},
      {"huge line of junk", [&] { return std::string(32u << 20, 'x') + "\r\n" + good; }, CorruptCase::kWarns, 600},
      {"binary junk", [] { return Junk(16u << 20, 7); }, CorruptCase::kRefused, 600},
      {"odd number of digits", [&] { return good + "ABC\r\n"; }, CorruptCase::kWarns, 200},
      {"a sign and a space", [&] { return good + "+1 2\r\n"; }, CorruptCase::kWarns, 200},
      {"a NUL ends the file", [&] { return nulInside; }, CorruptCase::kClean, 200},
      {"100 MB of long lines",
       [&] {
         std::string bytes = good;
         const std::string line = std::string(1024, 'A') + "\r\n";
         bytes.reserve(100u << 20);
         while (bytes.size() < (100u << 20)) bytes += line;
         return bytes;
       },
       CorruptCase::kTooLarge, 1500},
      {"wrong password", [] { return EncryptHexLine(kMarker, "another password") + "\r\n"; }, CorruptCase::kRefused,
       200},
  };
  TemporaryTree folder{"hostile"};
  const std::string root = folder / "site";
  MakeFolder(root);
  WriteFile(root + "/flagged.php", kFlaggedContent);
  WriteFile(root + "/clean.php", "<?php echo 1; ?>\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(folder / "db.dll", c.bytes());
    const RunResult run = RunCli({"scan", "--database", folder / "db.dll", "--masks", "*.php", root}, WithTimeout(300));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.err.find("do not decrypt to text") != std::string::npos,
              c.outcome == CorruptCase::kWarns || c.outcome == CorruptCase::kRefused)
        << run.err;
    if (c.outcome == CorruptCase::kTooLarge) {
      EXPECT_EQ(run.status, 2);
      EXPECT_NE(run.err.find("too large: more than " + std::to_string(kMaxDatabaseFileBytes) + " bytes"),
                std::string::npos)
          << run.err;
      EXPECT_EQ(run.out, "");
    } else if (c.outcome == CorruptCase::kRefused) {
      EXPECT_EQ(run.status, 2);
      EXPECT_NE(run.err.find("Nothing was scanned"), std::string::npos) << run.err;
      EXPECT_EQ(run.out, "");
    } else {
      // Only the marked file: no line became an empty signature that flags every file.
      const auto summary = ParseSummary(run.err);
      ASSERT_TRUE(summary) << run.err;
      EXPECT_EQ(summary->loaded, 2);
      EXPECT_EQ(summary->flagged, 1) << run.out;
      EXPECT_EQ(run.status, 1);
    }
    EXPECT_LT(run.maxResidentKiB / 1024, c.maxResidentMiB + kSanitizerResidentMiB);

    // The maintainers' check reads the same file and says what it found.
    const RunResult verify = RunCli({"db", "verify", folder / "db.dll"}, WithTimeout(300));
    ASSERT_FALSE(verify.timedOut);
    EXPECT_LT(verify.status, 2) << verify.err;
    EXPECT_EQ(verify.status == 0, std::string(c.name) == "good") << verify.out << verify.err;
    EXPECT_FALSE(verify.out.empty() && verify.err.empty());
    EXPECT_EQ(FindControlCharacter(verify.out), std::string::npos);
    EXPECT_EQ(FindControlCharacter(verify.err), std::string::npos);
    EXPECT_LT(verify.maxResidentKiB / 1024, c.maxResidentMiB + kSanitizerResidentMiB);
  }
}

TEST(CorruptDatabase, ADatabaseThatCannotBeReadIsReportedNotTakenAsEmpty) {
  // An empty list would make every scan report a clean tree.
  TemporaryTree folder{"hostile"};
  const std::string root = folder / "site";
  MakeFolder(root);
  WriteFile(root + "/flagged.php", kFlaggedContent);
  const std::string pipe = folder / "db\x1b[2J.dll";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  for (const auto& arguments :
       {std::vector<std::string>{"scan", "--database", pipe, root}, std::vector<std::string>{"db", "verify", pipe}}) {
    const RunResult run = RunCli(arguments, WithTimeout(60));
    ASSERT_FALSE(run.timedOut) << arguments[0];
    EXPECT_NE(run.status, 0) << arguments[0];
    EXPECT_NE(run.err.find("cannot read"), std::string::npos) << run.err;
    EXPECT_EQ(FindControlCharacter(run.err), std::string::npos) << run.err;
  }
}

// Lists that held the start of a scan for half a minute to three minutes
// and 2.5 to 10 GB: beyond the limits, they are refused with the limit they
// broke before anything is compiled, as a database and as a plain list.
TEST(CorruptDatabase, ListsBeyondTheLimitsAreRefusedBeforeAnythingIsCompiled) {
  std::uint32_t seed = 11;
  const auto random = [&seed](std::size_t length) {
    std::string text;
    while (text.size() < length) {
      seed = seed * 1664525u + 1013904223u;
      text += static_cast<char>('a' + (seed >> 24) % 26);
    }
    return text;
  };
  const struct {
    const char* name;
    std::size_t count, length;  // random signatures after the marker
    std::string limit;          // as the message names it
  } cases[] = {
      {"random signatures, one too many", kMaxSignatures, 47, std::to_string(kMaxSignatures)},
      {"long signatures, too many letters", 19, 60000, std::to_string(kMaxSignatureCharacters)},
      {"one signature too long", 1, kMaxSignatureLength + 1, std::to_string(kMaxSignatureLength)},
  };
  TemporaryTree folder{"hostile"};
  const std::string root = folder / "site";
  MakeFolder(root);
  WriteFile(root + "/flagged.php", kFlaggedContent);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plain = std::string(kMarker) + "\n";
    std::string database = EncryptHexLine(kMarker, kPassword) + "\r\n";
    for (std::size_t i = 0; i < c.count; ++i) {
      const std::string signature = random(c.length);
      plain += signature + "\n";
      database += EncryptHexLine(signature, kPassword) + "\r\n";
    }
    WriteFile(folder / "list.txt", plain);
    WriteFile(folder / "db.dll", database);
    for (const std::vector<std::string>& source : {std::vector<std::string>{"--signatures", folder / "list.txt"},
                                                   std::vector<std::string>{"--database", folder / "db.dll"}}) {
      const RunResult run = RunCli({"scan", source[0], source[1], root}, WithTimeout(300));
      ASSERT_FALSE(run.timedOut);
      EXPECT_EQ(run.status, 2) << source[0] << ": " << run.err;
      EXPECT_NE(run.err.find("a scan takes at most " + c.limit), std::string::npos) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_LT(run.maxResidentKiB / 1024, 200 + kSanitizerResidentMiB) << source[0];
    }
  }
}

// One signature of nothing but wildcards flagged every file of the site and
// buried the real hits; "db verify" said nothing of it.
TEST(CorruptDatabase, ASignatureThatMatchesEveryFileIsRefused) {
  TemporaryTree folder{"hostile"};
  const std::string root = folder / "site";
  MakeFolder(root);
  WriteFile(root + "/flagged.php", kFlaggedContent);
  WriteFile(root + "/clean.php", "<?php echo 1; ?>\n");
  WriteFile(folder / "db.dll", EncryptHexLine(kMarker, kPassword) + "\r\n" + EncryptHexLine("??", kPassword) + "\r\n");
  const std::string list = WriteSignatureList(folder, {"*"});
  for (const std::vector<std::string>& source :
       {std::vector<std::string>{"--signatures", list}, std::vector<std::string>{"--database", folder / "db.dll"}}) {
    const RunResult run = RunCli({"scan", source[0], source[1], root});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("signature 2, "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("matches every file"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  const RunResult verify = RunCli({"db", "verify", folder / "db.dll"});
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.out.find("line 2: matches every file"), std::string::npos) << verify.out;
}

// A wrong password decrypts to junk; printing it as the database's
// signatures, with success, misleads whoever reads it.
TEST(CorruptDatabase, DecryptWithTheWrongPasswordPrintsNothingAndFails) {
  TemporaryTree folder{"hostile"};
  WriteFile(folder / "db.dll",
            EncodeSignatureList("eval(base64_decode(\nwscript.shell\nshell.application\n", kPassword).fileBytes);
  RunOptions options = WithTimeout(60);
  options.environment = {"VESTREL_DATABASE_PASSWORD=not the password"};
  const RunResult run = RunCli({"db", "decrypt", folder / "db.dll"}, options);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("3 of 3 lines"), std::string::npos) << run.err;
}

TEST(CorruptDatabase, ASignatureBeyondTheMatcherBufferIsMatchedInFull) {
  // 60,000 characters, more than the 49,998 that the original buffer held:
  // it is matched without a length limit.
  const std::string longSignature = "long_head" + std::string(60000, '*') + "long_tail";
  TemporaryTree folder{"hostile"};
  const std::string root = folder / "site";
  MakeFolder(root);
  WriteFile(root + "/both.php", "<?php long_head(); long_tail(); ?>");
  WriteFile(root + "/head_only.php", "<?php long_head(); ?>");
  WriteFile(root + "/tail_first.php", "<?php long_tail(); long_head(); ?>");
  WriteFile(folder / "list.txt", longSignature + "\n");
  const RunResult run = RunCli({"scan", "--signatures", folder / "list.txt", "--masks", "*.php", root});
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, root + "/both.php|" + longSignature + "\n");
}

}  // namespace
}  // namespace vestrel::hostile
