// What a scan takes as its list: within the limits, and no signature that
// matches every file; both loading paths and the encoder keep to it.
#include "signatures/list_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "signatures/database_encoder.h"
#include "signatures/loading.h"
#include "signatures/plain_list.h"
#include "signatures/settings.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

// Used both to encrypt the test databases and to load them, so a refusal cannot come from a
// mismatched key.
const std::string kPassword = DefaultSettings().databasePassword;

TEST(SignatureListProblem, ASignatureOfNothingButWildcardsMatchesEveryFile) {
  const struct {
    std::u16string signature;
    bool everyFile;
  } cases[] = {
      {u"*", true},
      {u"?", true},
      {u"*?*", true},
      {u"**", true},
      {std::u16string(u"*\0abc", 5), true},  // the first NUL ends a signature
      {u"a*", false},
      {u"*a?", false},
      {u" ", false},
      {u"", false},                        // empty: never matches at all
      {std::u16string(u"\0*", 2), false},  // empty too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesEveryFile(c.signature), c.everyFile) << Utf8Encode(c.signature);
    // The harmless "eval(" comes first, so the check has to look past the first entry, and the
    // message must count from one and say "signature 2".
    const std::string problem = SignatureListProblem({u"eval(", c.signature});
    EXPECT_EQ(problem.empty(), !c.everyFile) << problem;
    if (c.everyFile) {
      // The message quotes the signature only up to its first NUL, so the five characters of the
      // "*\0abc" case appear as "*". Without a NUL, find returns npos and substr keeps the whole
      // text.
      const std::u16string shown = c.signature.substr(0, c.signature.find(u'\0'));
      EXPECT_NE(problem.find("signature 2, \"" + Utf8Encode(shown) + "\""), std::string::npos) << problem;
    }
  }
}

// One list per limit, at it and one beyond it.
struct LimitCase {
  const char* name;
  SignatureList atLimit;
  SignatureList beyond;
  std::string named;  // what the problem says
};

// Builds the lists so that each "beyond" list breaks the limit it is named for by the smallest
// step: one more signature, one more character in a signature, or one more character in total.
std::vector<LimitCase> LimitCases() {
  SignatureList many;
  for (std::size_t i = 0; i < kMaxSignatures; ++i) many.push_back(u"sig" + Utf8Decode(std::to_string(i)));
  SignatureList tooMany = many;
  tooMany.push_back(u"one more");
  // The total case needs kMaxSignatureCharacters to be a multiple of kMaxSignatureLength. With
  // limits of 10 and 3, the division would give three signatures of 3, and the extra "b" would
  // only reach 10 instead of passing it.
  SignatureList full(kMaxSignatureCharacters / kMaxSignatureLength, std::u16string(kMaxSignatureLength, u'a'));
  SignatureList overfull = full;
  overfull.push_back(u"b");
  return {
      {"count", many, tooMany, std::to_string(kMaxSignatures)},
      {"length",
       {std::u16string(kMaxSignatureLength, u'a')},
       {std::u16string(kMaxSignatureLength + 1, u'a')},
       std::to_string(kMaxSignatureLength)},
      {"total", full, overfull, std::to_string(kMaxSignatureCharacters)},
  };
}

TEST(SignatureLimits, AListAtEachLimitIsTakenAndOneBeyondIsNot) {
  for (const LimitCase& c : LimitCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SignatureListProblem(c.atLimit), "");
    // No list here consists of wildcards, so the limit check alone must find the problem, and the
    // full check must hand on the same text. If a limit is changed, the number in the message has
    // to follow it.
    const std::string problem = SignatureLimitProblem(c.beyond);
    EXPECT_NE(problem.find(c.named), std::string::npos) << problem;
    EXPECT_EQ(SignatureListProblem(c.beyond), problem);
  }
}

TEST(SignatureLimits, TheShippedSetStaysFarBelowEachLimit) {
  const SignatureList shipped = ReadPlainSignatureFile(VESTREL_SIGNATURE_LIST);
  // An empty list would meet the bounds below with zeros and prove nothing, so the test stops
  // here.
  ASSERT_FALSE(shipped.empty());
  std::size_t characters = 0, longest = 0;
  for (const std::u16string& signature : shipped) {
    characters += signature.size();
    longest = std::max(longest, signature.size());
  }
  // Multiplying the measured side avoids the rounding of an integer division. The shipped list may
  // use at most a quarter of the signature count, an eighth of the total characters and a
  // hundredth of the length.
  EXPECT_LE(shipped.size() * 4, kMaxSignatures);
  EXPECT_LE(characters * 8, kMaxSignatureCharacters);
  EXPECT_LE(longest * 100, kMaxSignatureLength);
  EXPECT_EQ(SignatureListProblem(shipped), "");
}

// A database and a plain list beyond a limit are refused whole, with the
// reason, before anything is compiled; at the limit they load.
TEST(SignatureLimits, BothLoadingPathsRefuseAListBeyondThemAndSayWhy) {
  const test_support::TemporaryTree tree("limits");
  const auto database = [&](const SignatureList& list) {
    std::string bytes;  // line by line: the encoder itself refuses overlong lines
    for (const std::u16string& signature : list) bytes += EncryptHexLine(AnsiEncode(signature), kPassword) + "\r\n";
    return tree.Write("db.dll", bytes);
  };
  // The comment line at the top must not count as a signature: the list at the count limit would
  // otherwise go one over, and the loaded list would differ from the one written.
  const auto plain = [&](const SignatureList& list) {
    std::string bytes = "# a comment line\n";
    for (const std::u16string& signature : list) bytes += Utf8Encode(signature) + "\n";
    return tree.Write("list.txt", bytes);
  };
  for (const LimitCase& c : LimitCases()) {
    SCOPED_TRACE(c.name);
    for (const bool beyond : {false, true}) {
      const SignatureList& list = beyond ? c.beyond : c.atLimit;
      // Both files are written and loaded within this one initializer, before the next pass reuses
      // the names db.dll and list.txt.
      const LoadedSignatures loads[] = {LoadSignatures(database(list), kPassword), LoadPlainSignatures(plain(list))};
      for (const LoadedSignatures& loaded : loads) {
        if (!beyond) {
          EXPECT_EQ(loaded.source, DatabaseSource::File) << loaded.problem;
          // Comparing whole lists also shows that nothing was cut short or reordered at the limit,
          // through encryption in one path and UTF-8 in the other.
          EXPECT_EQ(loaded.signatures, list);
          continue;
        }
        EXPECT_EQ(loaded.source, DatabaseSource::Unreadable);
        EXPECT_TRUE(loaded.signatures.empty());
        EXPECT_NE(loaded.problem.find(c.named), std::string::npos) << loaded.problem;
      }
    }
  }
  // A file beyond what any list within the limits needs is not even read.
  const std::string huge = tree.Write("huge", std::string(static_cast<std::size_t>(kMaxDatabaseFileBytes) + 1, '#'));
  // The content is one long run of '#', which the plain format treats as a comment, so there is no
  // signature to object to and the message must speak of the size.
  for (const LoadedSignatures& loaded : {LoadSignatures(huge, kPassword), LoadPlainSignatures(huge)}) {
    EXPECT_EQ(loaded.source, DatabaseSource::Unreadable);
    EXPECT_NE(loaded.problem.find("too large"), std::string::npos) << loaded.problem;
  }
}

TEST(EncodeSignatureList, LeavesOutLinesThatMatchEveryFileOrAreTooLong) {
  const std::string list = "eval(\n*\n?*?\n" + std::string(kMaxSignatureLength + 1, 'a') + "\nwscript.shell\n";
  const EncodedDatabase encoded = EncodeSignatureList(list, kPassword);
  EXPECT_EQ(encoded.signatureCount, 2u);
  ASSERT_EQ(encoded.problems.size(), 3u);
  EXPECT_EQ(encoded.problems[0].lineNumber, 2u);
  EXPECT_NE(encoded.problems[0].message.find("matches every file"), std::string::npos);
  EXPECT_EQ(encoded.problems[1].lineNumber, 3u);
  EXPECT_EQ(encoded.problems[2].lineNumber, 4u);
  // This message must give the line's actual length, one more than the limit.
  EXPECT_NE(encoded.problems[2].message.find(std::to_string(kMaxSignatureLength + 1)), std::string::npos);
}

}  // namespace
}  // namespace vestrel
