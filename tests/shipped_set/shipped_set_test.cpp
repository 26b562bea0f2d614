// The shipped signature set against the fixtures: every webshell fixture is
// flagged, by the signature and in the pass the table names; no clean-site
// fixture is, in any pass (the deep view included).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fixture_table.h"
#include "scanner/scanner.h"
#include "tests/support/shipped_signatures.h"

namespace vestrel::shipped_set {
namespace {

const std::string kWebshells = std::string(VESTREL_FIXTURES) + "/webshells";
const std::string kClean = std::string(VESTREL_FIXTURES) + "/clean";

const SignatureIndex& ShippedIndex() {
  static const SignatureIndex index(test_support::ShippedSignatures());
  return index;
}

const DeepSignatures& ShippedDeepSignatures() {
  static const DeepSignatures deep(test_support::ShippedSignatures(), FlowPass::On);
  return deep;
}

// The pass as the command's JSON and the expected table name it.
std::string PassName(MatchPass pass) {
  switch (pass) {
    case MatchPass::First: return "first";
    case MatchPass::Gif89: return "gif89";
    case MatchPass::Deep: return "deep";
    case MatchPass::Flow: return "flow";
  }
  return "?";
}

struct Verdict {
  bool flagged = false;
  std::string signature;
  std::string pass;
};

// The deep pass without the flow pass (as with scan --no-flow).
const DeepSignatures& ShippedDeepSignaturesWithoutFlow() {
  static const DeepSignatures deep(test_support::ShippedSignatures(), FlowPass::Off);
  return deep;
}

// As a scan checks the file: the literal passes, then the deep pass (and the
// flow pass, whose rule stands in for a signature).
Verdict CheckFixture(const std::string& path, const DeepSignatures& deep = ShippedDeepSignatures()) {
  const CandidateCheck check = CheckCandidateFile(path, ShippedIndex(), kSizeLimit, &deep);
  EXPECT_EQ(check.outcome, CandidateCheck::Outcome::Checked) << path;
  if (!check.match) return {};
  if (!check.match->rule.empty()) return {true, Utf8Encode(check.match->rule), PassName(check.match->pass)};
  return {true, Utf8Encode(ShippedIndex().signatures().at(check.match->signatureIndex)), PassName(check.match->pass)};
}

TEST(ShippedSet, SignaturesAreLowerCaseWithoutCharactersTheFirstPassRemoves) {
  const SignatureList list = test_support::ShippedSignatures();
  ASSERT_GT(list.size(), 100u);
  std::set<std::u16string> seen;
  for (const std::u16string& s : list) {
    const std::string shown = Utf8Encode(s);
    EXPECT_EQ(s, AnsiLowerCase(s)) << shown;
    EXPECT_EQ(s.find_first_of(u"\"&"), std::u16string::npos) << shown;
    EXPECT_NE(s.find_first_not_of(u"*?"), std::u16string::npos) << "matches nearly anything: " << shown;
    EXPECT_NE(s.back(), u' ') << "invisible trailing blank: " << shown;
    EXPECT_TRUE(seen.insert(s).second) << "listed twice: " << shown;
  }
}

TEST(ShippedSet, TableNamesEveryWebshellFixtureAndOnlyListedSignatures) {
  std::vector<std::string> listed;
  const SignatureList& signatures = ShippedIndex().signatures();
  for (const ExpectedHit& hit : ReadExpectedTable(VESTREL_EXPECTED_TABLE)) {
    listed.push_back(hit.fixture);
    EXPECT_TRUE(hit.pass == "first" || hit.pass == "gif89" || hit.pass == "deep" || hit.pass == "flow")
        << hit.fixture << ": " << hit.pass;
    if (hit.signature.starts_with("flow:")) {
      EXPECT_EQ(hit.pass, "flow") << hit.fixture << ": a flow rule is found in the flow pass only";
      continue;
    }
    EXPECT_NE(std::find(signatures.begin(), signatures.end(), Utf8Decode(hit.signature)), signatures.end())
        << hit.fixture << " expects a signature the set does not hold: " << hit.signature;
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, ListFilesBelow(kWebshells));
}

class WebshellFixture : public testing::TestWithParam<ExpectedHit> {};

TEST_P(WebshellFixture, IsFlaggedByTheExpectedSignature) {
  const ExpectedHit& expected = GetParam();
  const Verdict verdict = CheckFixture(kWebshells + "/" + expected.fixture);
  ASSERT_TRUE(verdict.flagged) << expected.fixture << " is not flagged";
  EXPECT_EQ(verdict.signature, expected.signature);
  EXPECT_EQ(verdict.pass, expected.pass);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WebshellFixture, testing::ValuesIn(ReadExpectedTable(VESTREL_EXPECTED_TABLE)),
                         [](const testing::TestParamInfo<ExpectedHit>& info) {
                           return TestNameFor(info.param.fixture);
                         });

// Without the flow pass, every fixture's result is what the other passes
// give: the flow fixtures are not flagged, every other one is flagged alike.
TEST_P(WebshellFixture, WithoutTheFlowPassOnlyFlowHitsGo) {
  const ExpectedHit& expected = GetParam();
  const Verdict verdict = CheckFixture(kWebshells + "/" + expected.fixture, ShippedDeepSignaturesWithoutFlow());
  if (expected.pass == "flow") {
    EXPECT_FALSE(verdict.flagged) << expected.fixture << " flagged by " << verdict.signature
                                  << " without the flow pass";
    return;
  }
  ASSERT_TRUE(verdict.flagged) << expected.fixture << " is not flagged";
  EXPECT_EQ(verdict.signature, expected.signature);
  EXPECT_EQ(verdict.pass, expected.pass);
}

class CleanFixture : public testing::TestWithParam<std::string> {};

TEST_P(CleanFixture, IsNotFlagged) {
  const Verdict verdict = CheckFixture(kClean + "/" + GetParam());
  EXPECT_FALSE(verdict.flagged) << GetParam() << " flagged by " << verdict.signature;
  EXPECT_FALSE(CheckFixture(kClean + "/" + GetParam(), ShippedDeepSignaturesWithoutFlow()).flagged) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CleanFixture, testing::ValuesIn(ListFilesBelow(kClean)),
                         [](const testing::TestParamInfo<std::string>& info) { return TestNameFor(info.param); });

}  // namespace
}  // namespace vestrel::shipped_set
