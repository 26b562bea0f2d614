#include "scanner/deep/deep_gate.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "scanner/deep/deep_pass.h"
#include "scanner/deep/deep_view.h"
#include "scanner/text/text_codec.h"
#include "signatures/plain_list.h"
#include "tests/support/file_bytes.h"
#include "tests/support/shipped_signatures.h"

namespace vestrel {
namespace {

const DeepSignatures& ShippedDeep() {
  static const DeepSignatures deep(test_support::ShippedSignatures());
  return deep;
}

// A small list with the forms the gate treats differently: plain words,
// punctuation around them, dots inside ("e.v.a.l"), wildcards.
const DeepSignatures& SmallDeep() {
  static const DeepSignatures deep(SignatureList{u"eval($_POST[", u"assert($_", u"e.v.a.l", u"execute(?(?)?(",
                                                 u"eval ?%>", u"system($_GET[", u"cmd.exe /c"});
  return deep;
}

std::string Describe(const std::optional<SignatureMatch>& match) {
  return match ? std::to_string(match->signatureIndex) : std::string("no hit");
}

// The gate changes nothing: gated and ungated deep passes agree, on the hit
// and on whether the view was whole.
void ExpectSameAsUngated(std::string_view bytes, const DeepSignatures& deep) {
  bool gatedTruncated = false, ungatedTruncated = false;
  const auto gated = CheckDeepView(bytes, deep, DeepGating::Gated, &gatedTruncated);
  const auto ungated = CheckDeepView(bytes, deep, DeepGating::Ungated, &ungatedTruncated);
  ASSERT_EQ(Describe(gated), Describe(ungated)) << "bytes: " << bytes;
  EXPECT_EQ(gatedTruncated, ungatedTruncated) << "bytes: " << bytes;
  if (gated && ungated && gated->location && ungated->location) {
    EXPECT_EQ(gated->location->line, ungated->location->line);
    EXPECT_EQ(gated->location->column, ungated->location->column);
  }
}

TEST(DeepGate, KeysAreTheSqueezedRunsWithWildcards) {
  EXPECT_EQ(DeepGate::KeysOf(u"e.v.a.l"), std::vector<std::string>{"e.v.a.l"});
  // Blanks, quotes and backslashes go; a wildcard is one view character.
  EXPECT_EQ(DeepGate::KeysOf(u"eval ?%>"), std::vector<std::string>{"eval\x80%>"});
  EXPECT_EQ(DeepGate::KeysOf(u"'as'.'sert'(*$_post["), (std::vector<std::string>{"as.sert(", "$_post["}));
  // Keys without words go when others have them.
  EXPECT_EQ(DeepGate::KeysOf(u"eval(*);$"), std::vector<std::string>{"eval("});
  // A run of wildcards after a piece of one character cuts the key; after
  // a longer piece it does not.
  EXPECT_EQ(DeepGate::KeysOf(u"$??????,assert);"), std::vector<std::string>{",assert);"});
  EXPECT_EQ(DeepGate::KeysOf(u"@$???"
                             "($_POST"),
            std::vector<std::string>{"@$\x80\x80\x80($_post"});
  // A key of punctuation alone stays when it is long enough.
  EXPECT_EQ(DeepGate::KeysOf(u"$GLOBALS['*']=$???[??].$???["),
            (std::vector<std::string>{"$globals[", "]=$\x80\x80\x80[\x80\x80].$\x80\x80\x80["}));
  // A long run cuts it after any piece (a gap is looked back at no further).
  EXPECT_EQ(DeepGate::KeysOf(u"$auth_pass=??????????;eval("), (std::vector<std::string>{"$auth_pass=", ";eval("}));
  EXPECT_EQ(DeepGate::KeysOf(u"$auth_pass=????????;"),
            std::vector<std::string>{"$auth_pass=\x80\x80\x80\x80\x80\x80\x80\x80;"});
  EXPECT_EQ(DeepGate::KeyExpression("a\x80\x80(b"), "a.{0,2}\\x28b");
  EXPECT_EQ(DeepGate::Squeeze("Ev Al(\"x\" . 'y')\\n\xC4"), "eval(x.y)n");
}

TEST(DeepGate, EveryShippedSignatureHasKeys) {
  // No signature is left out, and none lets every file through.
  for (const std::u16string& signature : ShippedDeep().index().signatures()) {
    EXPECT_FALSE(DeepGate::KeysOf(signature).empty()) << Utf8Encode(signature);
  }
  ASSERT_NE(ShippedDeep().gate(), nullptr);
  EXPECT_FALSE(ShippedDeep().gate()->matcher().passesEverything());
}

// Every way the view can spell a signature gets past the gate (and the
// deep pass finds it, gated as ungated).
TEST(DeepGate, EverySpellingOfAKeyPasses) {
  using namespace std::literals;
  const std::string_view spellings[] = {
      "<?php eval($_POST['x']); ?>",
      "<?php EVAL ( $_POST [ 'x' ] ) ; ?>",
      "<?php ev/* split */al($_POST['x']); ?>",
      "<?php eval/* a */ /* b */($_POST['x']); ?>",
      "<?php eval // to the end of the line\n($_POST['x']); ?>",
      "<?php eval # a hash comment\n($_POST['x']); ?>",
      "<?php $f = 'ev' . 'al'; 'eval(' . '$_POST[1]'; ?>",
      "<?php 'ev' /* c */ . /* d */ 'al($_POST[1]'; ?>",
      "<?php 'as'.'sert($_GET[1])'; ?>",
      "<?php \"\\x65val(\\$_POST[1]\"; ?>",
      "<?php \"\\145val(\\$_POST[1]\"; ?>",
      "<?php \"\\u0065val(\\$_POST[1]\"; ?>",
      "<?php \"\\x45VAL(\\$_POST[1]\"; ?>",
      "<?php \"%45VAL(%24_POST[1]\"; ?>",
      "<?php \"%65val(%24_POST[1]\"; ?>",
      "<?php \"eval(\\n$_POST[1]\"; ?>",
      // Escapes and %XX that spell a key's characters, alone or in runs,
      // after a comment or a join, and decoded blanks the view drops.
      "<?php \"\\x65\\x76\\x61\\x6c\\x28\\x24_POST[1]\"; ?>",
      "<?php \"\\145\\166\\141\\154(\\$_POST[1]\"; ?>",
      "<?php \"ev\\x61l(\\$_POST[1]\"; ?>",
      "<?php \"eva\\u006C(\\$_POST[1]\"; ?>",
      "<?php \"eval\\x28$_POST[1]\"; ?>",
      "<?php \"ev\" . \"\\x61l($_POST[1]\"; ?>",
      "<?php ev/* c */\"\\x61l($_POST[1]\"; ?>",
      "<?php \"eval(\\x20$_POST[1]\"; ?>",
      "<?php \"eval(\\xA0\\x09$_POST[1]\"; ?>",
      "<?php \"eval(%20%24_POST[1]\"; ?>",
      "<?php \"%65%76%61%6C(%24_POST[1]\"; ?>",
      "<?php \"ev%61l($_POST[1]\"; ?>",
      "<?php \"eval(\\t\\r$_POST[1]\"; ?>",
      "<?php chr(101).chr(118).chr(97).chr(108).\"($_POST[1]\"; ?>",
      "<?php base64_decode('ZXZhbCgkX1BPU1RbMV0p'); ?>",
      "<?php str_rot13('riny($_CBFG[1])'); ?>",
      "<?php pack('H*', '6576616c28245f504f53545b315d29'); ?>",
      // Decoders given another decoder's call, or a character code.
      "<?php str_rot13(base64_decode('cmlueSgkX0NCRkdbMV0p')); ?>",
      "<?php strrev( base64_decode(\"KV0xW1RTT1BfJChsYXZl\")); ?>",
      "<?php str_rot13(chr(114) . 'iny($_CBFG[1])'); ?>",
      "<?php e.v.a.l; ?>",
      "<?php e . v . a . l ; ?>",
      "<?php 'e'.'.v'.'.a.l'; ?>",
      "<% execute(a(b)c( %>",
      "<% execute(\"a\"(\"b\")\"c\"( %>",
      "<?php execute(/**/a(b)c( ?>",
      // A character no key holds, decoded where a wildcard reads it, after
      // a comment and before one.
      "<?php execute(/**/\"%00\"(b)c( ?>",
      "<?php execute(/**/\"\\x00\"(b)c( ?>",
      "<?php execute(\"%00\"/**/(b)c( ?>",
      "<?php execute(a(/**/\"\\u0000\")c( ?>",
      "<% eval x%> ",
      "<% ex = \"syst\" & \"em($_GET[\" %>",
      "<% x = \"syst\" _\n & \"em($_GET[1]\" %>",
      "<% x = \"syst\" & _\n \"em($_GET[1]\" %>",
      "<% x = \"cmd\" ' a comment\n & \".exe /c\" %>",
      "<%@ language=vbscript %><% x = \"cmd.e\"\nREM a comment\n & \"xe /c\" %>",
      "<?php ?><html><!-- a comment -->ev<!-- x -->al($_POST[1])</html>",
      "<% %>ev<%-- x --%>al($_POST[1])",
      "\xEF\xBB\xBF<?php eval($_POST[1]); ?>",
      "\xFF\xFE<\0?\0p\0h\0p\0 \0e\0v\0a\0l\0(\0$\0_\0P\0O\0S\0T\0[\0\x31\0]\0)\0"sv,
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0<?php eval($_POST[1]); ?>"sv,
      "<?php eval\xA1\xA1($_POST[1]); ?>",
      "<?php \"\xD6\xD0\" . 'eval($_POST[1]'; ?>",
  };
  for (const std::string_view text : spellings) {
    SCOPED_TRACE(std::string(text));
    // Each is a spelling the view reads as a signature.
    EXPECT_TRUE(CheckDeepView(text, SmallDeep(), DeepGating::Ungated).has_value());
    EXPECT_TRUE(SmallDeep().gate()->MayMatch(text));
    ExpectSameAsUngated(text, SmallDeep());
  }
}

// The gate squeezes a file in chunks of a few KiB before it looks at what
// each chunk holds: spellings placed across a chunk's end pass the same.
TEST(DeepGate, SpellingsAcrossTheSqueezesChunksPass) {
  const std::string_view spellings[] = {
      "ev/* split */al($_POST['x']);", "'ev' . 'al($_POST[1]';",   "\"\\x65val(\\$_POST[1]\";",
      "\"eval(\\n$_POST[1]\";",        "execute(/**/\"%00\"(b)c(",
  };
  for (const std::string_view spelling : spellings) {
    for (std::size_t padding = 4070; padding <= 4100; ++padding) {
      // Plain text before, so that the spelling starts in the first chunk
      // and ends in the next.
      const std::string text = "<?php " + std::string(padding, 'x') + ";\n" + std::string(spelling) + " ?>";
      SCOPED_TRACE(std::string(spelling) + " after " + std::to_string(padding));
      EXPECT_TRUE(SmallDeep().gate()->MayMatch(text));
      ExpectSameAsUngated(text, SmallDeep());
    }
  }
}

TEST(DeepGate, TextsThatAreNotTheirBytesAlwaysPass) {
  const DeepGate& gate = *SmallDeep().gate();
  EXPECT_EQ(gate.Why("\xFF\xFEx"), FilterVerdict::Trigger(DeepGate::kNotCodePageText));
  EXPECT_EQ(gate.Why("{\\rtf1 x}"), FilterVerdict::Trigger(DeepGate::kNotCodePageText));
  EXPECT_EQ(gate.Why("<% x #@~^AAAA==^#~@ %>"), FilterVerdict::Trigger(DeepGate::kScriptEncoded));
  // Characters that fold to ASCII letters, in UTF-8.
  EXPECT_EQ(gate.Why("\xEF\xBB\xBF<?php \xC4\xB0 ?>"), FilterVerdict::Trigger(DeepGate::kFolding));
}

// Site code that only looks like a signature is ruled out by the bytes.
TEST(DeepGate, CleanLookAlikesAreRuledOut) {
  const std::string_view clean[] = {
      "<?php $score = evaluate($_POST['x']); ?>",
      "<?php $statement->execute($params); $db->execute(array($id)); ?>",
      "<?php /** A docblock.\n * @param string $x\n */\nfunction f($x) { return $x; } // done\n?>",
      "<?php echo \"Hello\\n\"; printf(\"%02d\\n\", $n); ?>",
      "<?php $data = base64_decode($input); $n = pack('N', $x); $c = chr($code); ?>",
      "<?php $data = base64_decode(trim($input)); $page = gzinflate(substr($raw, 10)); ?>",
      "<?php $a = 'foo' . 'bar'; $b = $a . $c; ?>",
      "<?php $re = '/[\\x00-\\x1f]/'; ?>",
      // Escapes of key characters and blanks where no key can take them.
      "<?php $re = '/^[\\x20\\t\\xA0]*\\x41\\x42[\\x61-\\x7a]+$/'; $url = 'a%20b%2Fc%3Fd'; ?>",
      "<html><!-- layout --><p class=\"system\">System status</p></html>",
  };
  for (const std::string_view text : clean) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(SmallDeep().gate()->MayMatch(text)) << DeepGate::VerdictText(SmallDeep().gate()->Why(text));
    ExpectSameAsUngated(text, SmallDeep());
  }
}

// A key that a comment or an escape may make counts as one of its
// signature's keys: the file passes only when the others occur too.
TEST(DeepGate, KeysMadeAtGapsNeedTheirSignaturesOtherKeys) {
  static const DeepSignatures deep(SignatureList{u"system(*$_GET["});
  const DeepGate& gate = *deep.gate();
  const std::string_view ruledOut[] = {
      "<?php sys/* c */tem($cmd); ?>",
      "<?php \"\\x73ystem(\" . $cmd; ?>",
      "<?php $v = $_GET['page']; ?>",
  };
  for (const std::string_view text : ruledOut) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(gate.MayMatch(text)) << DeepGate::VerdictText(gate.Why(text));
    ExpectSameAsUngated(text, deep);
  }
  const std::string_view passing[] = {
      "<?php sys/* c */tem($_GET['c']); ?>",
      "<?php \"\\x73ystem(\" . $_GET['c']; ?>",
      "<?php system($_GE/* c */T['c']); ?>",
  };
  for (const std::string_view text : passing) {
    SCOPED_TRACE(std::string(text));
    EXPECT_TRUE(CheckDeepView(text, deep, DeepGating::Ungated).has_value());
    EXPECT_TRUE(gate.MayMatch(text));
    ExpectSameAsUngated(text, deep);
  }
}

// Files built to make the gate read on at every gap: past its budget for
// the whole file the gate lets it through (the view costs less than such
// reading on), and nothing changes.
TEST(DeepGate, FilesBuiltToMakeTheGateReadOnPass) {
  const std::string_view units[] = {"e/**/v/**/a/**/l/**/(", "$a /* c */ $b // x\n"};
  for (const std::string_view unit : units) {
    std::string file = "<?php ";
    while (file.size() < (1U << 20)) file += unit;
    SCOPED_TRACE(std::string(unit));
    EXPECT_EQ(ShippedDeep().gate()->Why(file), FilterVerdict::Trigger(DeepGate::kCommentGap));
    ExpectSameAsUngated(file, ShippedDeep());
  }
}

// A view left partial by its bounds is reported gated as ungated; calls
// nested too deep that could never decode leave it whole, and the gate rules
// them out.
TEST(DeepGate, ReportsTruncationAsTheUngatedPass) {
  auto nested = [](const std::string& inner, int levels) {
    std::string text = inner;
    for (int k = 0; k < levels; ++k) text = "strrev(" + text + ")";
    return "<?php " + text + "; ?>";
  };
  struct Case {
    std::string text;
    bool truncated;
  };
  const Case cases[] = {
      {nested("'eval(1)'", kDeepViewMaxDepth + 1), true}, {nested("chr(101)", kDeepViewMaxDepth + 1), true},
      {nested("$x", kDeepViewMaxDepth + 4), false},       {nested("'eval(1)' . $x", kDeepViewMaxDepth + 1), false},
      {nested("'eval(1)'", kDeepViewMaxDepth), false},    {"<?php hex2bin('0'); eval($_POST[1]); ?>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bool truncated = !c.truncated;
    (void)CheckDeepView(c.text, SmallDeep(), DeepGating::Ungated, &truncated);
    EXPECT_EQ(truncated, c.truncated);
    ExpectSameAsUngated(c.text, SmallDeep());
  }
  EXPECT_FALSE(SmallDeep().gate()->MayMatch(nested("$x", kDeepViewMaxDepth + 4)));
}

TEST(DeepGate, AgreesWithTheUngatedPassOnTheFixtures) {
  for (const char* root : {VESTREL_FIXTURES, VESTREL_DEEP_FIXTURES}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      SCOPED_TRACE(entry.path().string());
      const std::string bytes = test_support::ReadFileBytes(entry.path());
      ExpectSameAsUngated(bytes, ShippedDeep());
      ExpectSameAsUngated(bytes, SmallDeep());
    }
  }
}

// Generated texts of the constructs the view knows, glued in random order.
TEST(DeepGate, AgreesWithTheUngatedPassOnGeneratedTexts) {
  const std::string_view fragments[] = {
      "eval",
      "ev",
      "al",
      "e",
      ".",
      "v",
      "a",
      "l",
      "(",
      ")",
      "$_POST[",
      "$_GET[",
      "[1]",
      "assert",
      "as",
      "sert",
      "system",
      "execute",
      "cmd",
      "exe",
      " /c",
      "'",
      "\"",
      " . ",
      ".",
      "+",
      " & ",
      "&",
      " ",
      "\t",
      "\n",
      "\r\n",
      "/*",
      "*/",
      "/* c */",
      "//",
      "// c\n",
      "#",
      "# c\n",
      "#[",
      "<!--",
      "-->",
      "<%--",
      "--%>",
      "<?php ",
      "?>",
      "<%",
      "%>",
      "<%@ language=vbscript %>",
      "<script>",
      "</script>",
      "'c\n",
      "REM c\n",
      " _\n",
      "_",
      "\\",
      "\\\\",
      "\\n",
      "\\t",
      "\\x65",
      "\\x28",
      "\\x00",
      "\\145",
      "\\u0065",
      "\\u{65}",
      "%65",
      "%28",
      "%02",
      "%u0065",
      "\\x76",
      "\\x61",
      "\\x6C",
      "\\x24",
      "\\x20",
      "\\xA0",
      "\\x27",
      "\\u00a0",
      "%20",
      "%5F",
      "%61",
      "chr(101)",
      "chr(&h65)",
      "chrw(40)",
      "String.fromCharCode(101,118)",
      "base64_decode('ZXZhbA==')",
      "str_rot13('riny')",
      "strrev('lave')",
      "pack('H*','6576616c')",
      "urldecode('%65val')",
      "hex2bin('6576')",
      "gzinflate(",
      "base64_decode($x)",
      std::string_view("\0", 1),
      "\xEF\xBB\xBF",
      "\xA1\xA1",
      "\xD6\xD0",
      "\xC4\xB0",
      "\x81\\",
      "\x81\x5C\x6E",
      "?",
      "%>",
      "@",
      "{",
      "}",
      ";",
      ",",
      "=",
      "->",
      "`",
  };
  std::mt19937 random(20261216);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(fragments) - 1);
  std::uniform_int_distribution<int> count(1, 40);
  constexpr int kTexts = 3000;
  for (int t = 0; t < kTexts; ++t) {
    std::string text;
    for (int k = count(random); k > 0; --k) text += fragments[pick(random)];
    SCOPED_TRACE(t);
    ExpectSameAsUngated(text, SmallDeep());
    if (t % 10 == 0) ExpectSameAsUngated(text, ShippedDeep());
  }
}

}  // namespace
}  // namespace vestrel
