// The flow pass as the deep pass runs it: after the deep view found nothing,
// only when on, its hits reported with the pass and rule, its bounds as the
// deep view's truncation.
#include <gtest/gtest.h>

#include <string>

#include "scanner/deep/deep_pass.h"

namespace vestrel {
namespace {

// Both sets are built from the same list, so a difference between their results can only come from
// the flow pass. They are function statics: built on the first call, shared by the tests below and
// valid until the program ends.
const DeepSignatures& Deep(FlowPass flow) {
  // The first signature is absent from the raw text of the second case. It appears only once $f is
  // read as its value, 'sys' . 'tem', which turns $f($in) into system($in).
  static const SignatureList list = {u"system($in)", u"unrelated-marker"};
  static const DeepSignatures on(list, FlowPass::On), off(list, FlowPass::Off);
  return flow == FlowPass::On ? on : off;
}

TEST(FlowPassTest, RunsAfterTheDeepViewOnlyWhenOn) {
  const struct {
    const char* what;
    std::string file;
    const char* rule;  // "" for a signature found in the flow view
    bool flowHit;
  } cases[] = {
      {"rule", "<?php $a = $_POST['a']; $b = base64_decode($a); eval($b);", "flow:request>eval", true},
      {"signature in the flow view", "<?php $f = 'sys' . 'tem'; $in = $_GET['c']; $f($in);", "", true},
      {"deep view's own hit stays deep", "<?php unrelated-marker; eval($_POST['a']);", "", false},
      {"nothing", "<?php $a = $_POST['a']; echo htmlspecialchars($a);", "", false},
  };
  for (const auto& c : cases) {
    for (const DeepGating gating : {DeepGating::Gated, DeepGating::Ungated}) {
      const auto on = CheckDeepView(c.file, Deep(FlowPass::On), gating);
      const auto off = CheckDeepView(c.file, Deep(FlowPass::Off), gating);
      // A hit from another pass counts as no flow hit, so the third case requires the deep view's
      // marker to win although request input reaches eval in the same file.
      EXPECT_EQ(on.has_value() && on->pass == MatchPass::Flow, c.flowHit) << c.what;
      if (c.flowHit) {
        ASSERT_TRUE(on.has_value()) << c.what;
        EXPECT_EQ(std::string(on->rule.begin(), on->rule.end()), c.rule) << c.what;
        EXPECT_TRUE(on->location.has_value()) << c.what;
        EXPECT_FALSE(off.has_value()) << c.what;
      } else {
        // Without a flow hit, switching the pass on may neither add nor remove a result.
        EXPECT_EQ(on.has_value(), off.has_value()) << c.what;
      }
    }
  }
}

// The markers match in any letter case, but not inside a longer word: Request( opens the pass,
// XMLHttpRequest() does not. $_SERVER counts with an HTTP_ key, not with DOCUMENT_ROOT.
TEST(FlowPassTest, ByteMarkersOpenTheFlowPass) {
  const struct {
    const char* bytes;
    bool opens;
  } cases[] = {
      {"<?php $x = $_GET['a'];", true},
      {"<?php $x = $_Post['a'];", true},
      {"file_get_contents('php://input')", true},
      {"GetAllHeaders()", true},
      {"apache_request_headers()", true},
      {"filter_input(INPUT_POST, 'a')", true},
      {"$_SERVER['HTTP_X']", true},
      {"$_SERVER['DOCUMENT_ROOT']", false},
      {"<% x = Request(\"a\") %>", true},
      {"var request = new XMLHttpRequest();", false},
      {"<?php echo 'hello';", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FlowMayMatter(c.bytes), c.opens) << c.bytes;
}

TEST(FlowPassTest, ABoundHitIsReportedAsTruncation) {
  std::string many = "<?php $in = $_GET['a'];";
  for (int i = 0; i < 6000; ++i) many += "$v" + std::to_string(i) + " = 'x';";
  bool truncated = false;
  EXPECT_FALSE(CheckDeepView(many, Deep(FlowPass::On), DeepGating::Gated, &truncated).has_value());
  EXPECT_TRUE(truncated);
  // The flag is still true from the call before, so CheckDeepView has to write false itself rather
  // than only set true.
  EXPECT_FALSE(CheckDeepView(many, Deep(FlowPass::Off), DeepGating::Gated, &truncated).has_value());
  EXPECT_FALSE(truncated);
}

}  // namespace
}  // namespace vestrel
