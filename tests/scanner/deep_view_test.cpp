#include "scanner/deep/deep_view.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "scanner/deep/deep_pass.h"
#include "scanner/text/text_codec.h"
#include "tests/support/file_bytes.h"

namespace vestrel {
namespace {

using namespace std::string_literals;

std::string Shown(const std::u16string& text) { return Utf8Encode(text); }

std::u16string View(const std::string& text, ScriptFamily family) {
  const std::u16string source = Utf8Decode(text);
  return BuildDeepView(source, family, DeepViewLimit(source.size()));
}

// A piece of code and the view it must give.
struct ViewCase {
  const char* what;
  std::string text;
  ScriptFamily family;
  std::string view;
};

template <std::size_t N>
void ExpectViews(const ViewCase (&cases)[N]) {
  for (const ViewCase& c : cases) {
    EXPECT_EQ(Shown(View(c.text, c.family)), c.view) << c.what;
  }
}

// What each rule turns a small piece of code into.
TEST(DeepView, NormalisesEachTechnique) {
  constexpr auto C = ScriptFamily::CLike;
  constexpr auto Php = ScriptFamily::Php;
  constexpr auto Vb = ScriptFamily::VbScript;
  const ViewCase cases[] = {
      {"whitespace and case", "EVAL\t(Request (\"x\"))", C, "eval(request(x))"},
      {"a blank between words stays one", "Execute  Request(\"x\")\nevalScore = 0\nx = y", Vb,
       "execute request(x)evalscore=0 x=y"},
      {"php concatenation", "$c='as'.'sert'; $c($_POST[1]);", Php, "$c='assert';$c($_post[1]);"},
      {"vb concatenation", "x = \"ex\" & \"ecute\"", Vb, "x=execute"},
      {"vb line continuation", "x = \"ex\" & _\n  \"ecute\"", Vb, "x=execute"},
      {"js concatenation", "x = \"ev\" + \"al\" + 'ass' + 'ert'", C, "x=evalassert"},
      {"operator not between literals stays", "a . 'b' + c", C, "a.'b'+c"},
      {"vb chr chain", "Execute(chr(101)&chr(118)&chr(97)&chr(108))", Vb, "execute(eval)"},
      {"chr hex and arithmetic", "x=Chr(&H65)&ChrW(167-66)&chr(0x41)", Vb, "x=eea"},
      {"chr of a variable stays", "chr(n)", Vb, "chr(n)"},
      {"fromCharCode", "x=String.fromCharCode(101, 118,97,108)", C, "x=eval"},
      {"hex escapes", "\"\\x65\\x76\\x61\\x6c\"", C, "eval"},
      {"octal escapes", "\"\\145\\166\\141\\154\"", C, "eval"},
      {"unicode escapes", "'\\u0065v\\u{61}l'", C, "'eval'"},
      {"percent in a literal", "'%65v%61l'", C, "'eval'"},
      {"vb doubled quote", "x=\"a\"\"b\"", Vb, "x=a\"b"},
      {"str_rot13", "$f=str_rot13('nffreg');", Php, "$f=assert;"},
      {"strrev", "$f=strrev(\"tressa\");", Php, "$f=assert;"},
      {"hex2bin", "$f=hex2bin('617373657274');", Php, "$f=assert;"},
      {"pack H*", "$f=pack('H*', '617373657274');", Php, "$f=assert;"},
      {"pack of another format stays", "$f=pack('N', '617373657274');", Php, "$f=pack('n','617373657274');"},
      {"urldecode", "$f=urldecode('a+b%2bc');", Php, "$f=a b+c;"},
      {"base64 code decoded and normalised", "eval(base64_decode('ZXZhbCgkX1BPU1RbMV0pOw=='));", Php,
       "eval(eval($_post[1]););"},
      {"gzinflate of base64", "eval(gzinflate(base64_decode('Sy1LzNFQiQ/wDw6JNozVtAYA')));", Php,
       "eval(eval($_post[1]););"},
      {"gzuncompress", "eval(gzuncompress(base64_decode(\"eJxLLUvM0VCJD/APDok2jNW0BgAs6gTn\")));", Php,
       "eval(eval($_post[1]););"},
      {"gzdecode", "eval(gzdecode(base64_decode('H4sIAAAAAAACA0stS8zRUIkP8A8OiTaM1bQGADgWSf8QAAAA')));", Php,
       "eval(eval($_post[1]););"},
      {"decoder of a variable stays", "eval(base64_decode($x));", Php, "eval(base64_decode($x));"},
      {".NET base64", "s = System.Convert.FromBase64String(\"YXNzZXJ0\")", C, "s=assert"},
      {"Java base64", "new String(java.util.Base64.getDecoder().decode(\"YXNzZXJ0\"))", C, "new string(assert)"},
      {"Java old decoder", "new sun.misc.BASE64Decoder().decodeBuffer(\"YXNzZXJ0\")", C, "assert"},
      {"unescape", "x=unescape(\"%u0065v%61l\")", Vb, "x=eval"},
      {"block comment", "ev/* hidden */al", C, "eval"},
      {"line comment", "a // note\nb", C, "a b"},
      {"url in a literal keeps //", "x=\"http://e.org/a\" // note", C, "x=http://e.org/a"},
      {"php # comment", "a # note\nb #[Attr]", Php, "a b#[attr]"},
      {"vb ' comment", "a ' note\nb", Vb, "a b"},
      {"vb rem", "rem note\nb : REM more\nc", Vb, "b:c"},
      {"line comment ends at ?>", "<?php // x ?>y", Php, "<?php?>y"},
      {"html comment", "<p><!-- note --></p><%x%>", Vb, "<p></p><%x%>"},
      {"html comment holding server code stays", "<!-- <?php eval(1) ?> -->", Php, "<!--<?php eval(1)?>-->"},
      {"server comment", "a<%-- note --%>b<%x%>", Vb, "ab<%x%>"},
      {"markup is not code", "<p>don't // x</p><% a 'c\n%>", Vb, "<p>don't//x</p><%a%>"},
      {"NUL kept", "a\0b"s, C,
       "a\xE2\x90\x80"
       "b"},
      {"a letter that folds into ASCII is a word character",
       "eval \xE2\x84\xAA"
       "ey",
       C, "eval key"},
      {"and in markup", "<p>a \xE2\x84\xAA</p><?x?>", Php, "<p>a k</p><?x?>"},
      {"a decoder's name ending the text", "x = pack", Php, "x=pack"},
      {"a decoder's name inside a longer one", "unpack('H*', '41') xpack('H*', '41')", Php,
       "unpack('h*','41')xpack('h*','41')"},
  };
  ExpectViews(cases);
}

// Pieces joined into one literal read as one, whatever each piece is: in
// single quotes when the first is single-quoted, else in none.
TEST(DeepView, JoinsPiecesIntoOneLiteral) {
  constexpr auto C = ScriptFamily::CLike;
  constexpr auto Php = ScriptFamily::Php;
  const ViewCase cases[] = {
      {"quoted, then a character code", "'ev'.chr(97).'l($_POST[1])'", Php, "'eval($_post[1])'"},
      {"quoted, then a payload", "'ev'.str_rot13('n').'l($_POST[1])'", Php, "'eval($_post[1])'"},
      {"quoted, then double-quoted", "'ev'.\"al\"", Php, "'eval'"},
      {"a character code, then quoted", "chr(101).'val($_POST[1])'", Php, "eval($_post[1])"},
      {"a payload, then quoted", "strrev('ve').'al'", Php, "eval"},
      {"double-quoted, then quoted", "\"ev\".'al'", Php, "eval"},
      {"double-quoted on both sides", "\"ev\".chr(97).\"l\"", Php, "eval"},
      {"a qualified call joins", "x = 'ev' + String.fromCharCode(97) + 'l'", C, "x='eval'"},
      {"the last piece unclosed", "'ev' . chr(97) . 'l", Php, "'eval"},
      {"runs apart stay apart", "f('a', 'b') . 'c'", Php, "f('a','b').'c'"},
  };
  ExpectViews(cases);
}

// A call that is no payload of its kind stays as written; the calls after it
// decode as they would without it, and the view is whole.
TEST(DeepView, AFailedDecodeLeavesOnlyThatCall) {
  const char* failing[] = {"hex2bin('0')",  "hex2bin('zz')",      "gzinflate('x')", "gzuncompress('x')",
                           "gzdecode('x')", "base64_decode('!')", "pack('H*', 'g')"};
  for (const char* call : failing) {
    const std::string text = std::string("<?php ") + call + "; $x = str_rot13('riny($_CBFG[1]);'); ?>";
    const std::u16string source = Utf8Decode(text);
    bool truncated = true;
    const std::string view =
        Shown(BuildDeepView(source, ScriptFamily::Php, DeepViewBoundsFor(source.size()), &truncated));
    EXPECT_NE(view.find("$x=eval($_post[1]);"), std::string::npos) << call << ": " << view;
    EXPECT_FALSE(truncated) << call;
  }
}

// Decoded payloads have a budget of their own: a payload beyond what
// remains of it stays as written, the text and the payloads that fit are
// still read, and the view says it is partial.
TEST(DeepView, APayloadBeyondTheBudgetStaysAndIsReported) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t budget;
    std::string view;
    bool truncated;
  };
  const std::string big = "'ZXZhbCgkX1BPU1RbMV0pOw=='";  // 16 units decoded
  const Case cases[] = {
      {"fits", "base64_decode(" + big + "); eval($_POST[2]);", 16, "eval($_post[1]);;eval($_post[2]);", false},
      {"beyond", "base64_decode(" + big + "); eval($_POST[2]);", 15,
       "base64_decode('zxzhbcgkx1bpu1rbmv0pow==');eval($_post[2]);", true},
      {"a smaller one after it still fits", "base64_decode(" + big + "); str_rot13('nffreg');", 15,
       "base64_decode('zxzhbcgkx1bpu1rbmv0pow==');assert;", true},
      {"the budget spent by the first", "str_rot13('nffreg'); str_rot13('nffreg');", 8, "assert;str_rot13('nffreg');",
       true},
      {"a spent budget refuses only calls", "str_rot13('nffreg'); x(1);", 6, "assert;x(1);", false},
      {"an argument that is no literal is no refusal", "str_rot13('nffreg'); strrev($x);", 6, "assert;strrev($x);",
       false},
  };
  for (const Case& c : cases) {
    const std::u16string source = Utf8Decode(c.text);
    bool truncated = !c.truncated;
    const std::u16string view =
        BuildDeepView(source, ScriptFamily::Php, DeepViewBounds{DeepViewLimit(source.size()), c.budget}, &truncated);
    EXPECT_EQ(Shown(view), c.view) << c.what;
    EXPECT_EQ(truncated, c.truncated) << c.what;
  }
}

// Runs of blanks are skipped eight units at a time and comment ends found
// by their last unit: the view reads as it does unit by unit.
TEST(DeepView, ReadsBlankRunsAndCommentEndsAsUnitByUnit) {
  constexpr auto C = ScriptFamily::CLike;
  constexpr auto Php = ScriptFamily::Php;
  constexpr auto Vb = ScriptFamily::VbScript;
  const std::string pad8(8, ' '), pad20(20, ' ');
  const ViewCase cases[] = {
      {"indentation between words", "a" + pad20 + "b", C, "a b"},
      {"indentation between punctuation", "(" + pad20 + ")", C, "()"},
      {"blanks of every kind", "a \t\v\f\r\n \t\v\f\r\n \t\v\f\r\nb", C, "a b"},
      {"blanks up to the end", "a" + pad20, C, "a"},
      {"blanks around a blank outside ASCII", "a" + pad8 + "\xC2\xA0 " + pad8 + "b", C, "a b"},
      {"rem after a line break inside a run", "x = 1" + pad8 + "\n" + pad20 + "rem note\ny", Vb, "x=1 y"},
      {"rem after a run without a line break", "x = 1" + pad20 + "rem note", Vb, "x=1 rem note"},
      {"markup indentation", "<p>\n" + pad20 + "a" + pad20 + "b\n</p>" + pad20 + "<?x?>", Php, "<p>a b</p><?x?>"},
      {"markup quote after blanks", "<p>a" + pad8 + "\"b\"</p><?x?>", Php, "<p>a b</p><?x?>"},
      {"docblock", "a/**\n * one\n * two */b", C, "ab"},
      {"comment closing at once", "a/*/ x */b", C, "ab"},
      {"comments of stars", "a/***/b/****/c", C, "abc"},
      {"unclosed comment", "a/* x * / y", C, "a"},
      {"html comment of dashes", "<p><!-- - -- ---></p>x<?y?>", Php, "<p></p>x<?y?>"},
      {"server comment of dashes", "a<%-- -- %> --%>b<%x%>", Vb, "ab<%x%>"},
  };
  ExpectViews(cases);
}

TEST(DeepView, GuessesTheFamily) {
  EXPECT_EQ(GuessScriptFamily(u"<?php echo 1; ?>"), ScriptFamily::Php);
  EXPECT_EQ(GuessScriptFamily(u"<? echo 1; ?>"), ScriptFamily::Php);
  EXPECT_EQ(GuessScriptFamily(u"<?xml version=\"1.0\"?><% x %>"), ScriptFamily::VbScript);
  EXPECT_EQ(GuessScriptFamily(u"<%@ LANGUAGE=\"VBSCRIPT\" %><% x %>"), ScriptFamily::VbScript);
  EXPECT_EQ(GuessScriptFamily(u"<%@ Language=\"JScript\" %><% x %>"), ScriptFamily::CLike);
  EXPECT_EQ(GuessScriptFamily(u"<%@ Page Language=\"C#\" %>"), ScriptFamily::CLike);
  EXPECT_EQ(GuessScriptFamily(u"<%@ page import=\"java.io.*\" %>"), ScriptFamily::CLike);
  EXPECT_EQ(GuessScriptFamily(u"var x = 1;"), ScriptFamily::CLike);
}

// A payload within a payload within ... is decoded to the nesting limit and
// no further.
TEST(DeepView, DecodesNoDeeperThanTheLimit) {
  std::string text = "'eval(1)'";
  for (int depth = 0; depth < kDeepViewMaxDepth + 1; ++depth) text = "strrev(" + text + ")";
  // Nine calls: the outermost would be the ninth level, so nothing decodes
  // at the top, but the inner eight do.
  const std::u16string source = Utf8Decode(text);
  bool truncated = false;
  const std::u16string view = BuildDeepView(source, ScriptFamily::Php, DeepViewBoundsFor(source.size()), &truncated);
  EXPECT_EQ(Shown(view), "strrev(eval(1))");
  EXPECT_TRUE(truncated) << "a call the depth left undecoded";
  // Eight levels are within the limit: the view is whole.
  const std::u16string eight = Utf8Decode(text.substr(7, text.size() - 8));
  EXPECT_EQ(Shown(BuildDeepView(eight, ScriptFamily::Php, DeepViewBoundsFor(eight.size()), &truncated)), "eval(1)");
  EXPECT_FALSE(truncated);
}

TEST(DeepView, StaysWithinItsLimit) {
  const std::u16string text = u"x=\"" + std::u16string(1000, u'a') + u"\"";
  EXPECT_EQ(BuildDeepView(text, ScriptFamily::CLike, 100).size(), 100u);
  bool truncated = false;
  EXPECT_EQ(BuildDeepView(text, ScriptFamily::CLike, DeepViewBounds{100, 100}, &truncated).size(), 100u);
  EXPECT_TRUE(truncated) << "a view cut at its limit";
}

// Cut anywhere, the view of text without payloads is the start of the whole
// view: the limit never drops or splits a unit in the middle of a run. (A
// cut right after a single-quoted piece keeps the closing quote that the
// whole view moves behind the pieces joined to it.)
TEST(DeepView, CutsAtItsLimitUnitByUnit) {
  const std::u16string text =
      u"<p>Hi there</p><?php  $a = 'x y' . \"z\";\n  foo_bar(  $a , chr ( 65 ) ) ; /* c */ pack(x); ?> tail";
  const std::u16string whole = BuildDeepView(text, ScriptFamily::Php, DeepViewLimit(text.size()));
  for (std::size_t limit = 0; limit <= whole.size(); ++limit) {
    const std::u16string cut = BuildDeepView(text, ScriptFamily::Php, limit);
    if (cut.ends_with(u"'x y'") && limit == cut.size()) {
      EXPECT_EQ(cut, whole.substr(0, limit - 1) + u"'") << limit;
      continue;
    }
    EXPECT_EQ(cut, whole.substr(0, limit)) << limit;
  }
}

// Where each unit of a view comes from: the unit it was copied from (a
// space made between words: the word after it), an escape's start, the call
// that decoded it, a script-encoded block's start.
TEST(DeepView, TracesEachUnitToItsPlace) {
  struct Case {
    const char* what;
    std::u16string text;
    std::u16string view;
    std::vector<std::size_t> origins;
  };
  const std::u16string block = u"#@~^FAAAAA==nX+^!Y\u007FPD\u007F;!n/D`E6r#KQcAAA==^#~@";  // execute request("x")
  // "<%@", "language=vbscript.encode" from 4, "%><%" from 29, the block's
  // 18 units of view from 33, "%>" after it.
  std::vector<std::size_t> encodedOrigins = {0, 1, 2};
  for (std::size_t k = 4; k < 28; ++k) encodedOrigins.push_back(k);
  for (std::size_t k = 29; k < 33; ++k) encodedOrigins.push_back(k);
  encodedOrigins.insert(encodedOrigins.end(), 18, 33);
  encodedOrigins.push_back(33 + block.size());
  encodedOrigins.push_back(34 + block.size());
  const Case cases[] = {
      {"copied, a space between words", u"a  B", u"a b", {0, 3, 3}},
      {"comments dropped", u"a/* c */(b)", u"a(b)", {0, 8, 9, 10}},
      {"escapes", u"\"\\x65v\"", u"ev", {1, 5}},
      {"a joined literal, its quotes", u"'a'.'b'", u"'ab'", {0, 1, 5, 6}},
      {"a character code", u"x=chr(101)", u"x=e", {0, 1, 2}},
      {"a payload", u"s(base64_decode('YWI='))", u"s(ab)", {0, 1, 2, 2, 23}},
      {"a payload within a payload", u"str_rot13(strrev('ab'))", u"on", {0, 0}},
      {"a script-encoded block", u"<%@ language=vbscript.encode %><%" + block + u"%>",
       u"<%@language=vbscript.encode%><%execute request(x)%>", encodedOrigins},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TracedDeepView traced = TraceDeepView(c.text, 0, c.view.size());
    EXPECT_EQ(Shown(traced.view), Shown(c.view));
    EXPECT_EQ(traced.origins, c.origins);
    // A part of the view alone.
    if (c.view.size() > 2) {
      EXPECT_EQ(TraceDeepView(c.text, 1, c.view.size() - 2).origins,
                std::vector<std::size_t>(c.origins.begin() + 1, c.origins.end() - 1));
    }
  }
}

// Built again unit by unit to trace its units, the view is the one built in
// bulk, on every fixture and on generated texts of the constructs the view
// knows; and its units come from places in order.
TEST(DeepView, TracedViewIsTheView) {
  auto expectSame = [](const std::u16string& text) {
    const std::u16string view = BuildDeepView(text);
    const TracedDeepView traced = TraceDeepView(text, 0, view.size());
    ASSERT_EQ(Shown(traced.view), Shown(view));
    EXPECT_TRUE(std::is_sorted(traced.origins.begin(), traced.origins.end()));
    if (!traced.origins.empty()) {
      EXPECT_LT(traced.origins.back(), text.size());
    }
  };
  int files = 0;
  for (const char* root : {VESTREL_FIXTURES, VESTREL_DEEP_FIXTURES}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      SCOPED_TRACE(entry.path().string());
      expectSame(DeepSourceText(test_support::ReadFileBytes(entry.path())));
      ++files;
    }
  }
  EXPECT_GT(files, 0);
  const std::string_view fragments[] = {
      "eval",
      "ev",
      "al",
      "(",
      ")",
      "$_POST[",
      "'",
      "\"",
      " . ",
      ".",
      "+",
      " & ",
      " ",
      "\t",
      "\n",
      "\r\n",
      "/*",
      "*/",
      "//",
      "#",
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
      "REM c\n",
      " _\n",
      "_",
      "\\",
      "\\x65",
      "\\145",
      "\\u0065",
      "\\u{65}",
      "%65",
      "%u0065",
      "chr(101)",
      "chr(&h65)",
      "String.fromCharCode(101,118)",
      "base64_decode('ZXZhbA==')",
      "str_rot13('riny')",
      "strrev('lave')",
      "pack('H*','6576616c')",
      "urldecode('%65val')",
      "hex2bin('6576')",
      "hex2bin('0')",
      "gzinflate(",
      "base64_decode($x)",
      "getDecoder().decode('ZXZhbA==')",
      "Convert.",
      std::string_view("\0", 1),
      "\xA1\xA1",
      "\xD6\xD0",
      "\x81\\",
      ";",
      ",",
      "=",
      "EvalScore",
      "x\xC2\xA0y",
  };
  std::mt19937 random(20261218);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(fragments) - 1);
  std::uniform_int_distribution<int> count(1, 40);
  for (int t = 0; t < 2000; ++t) {
    std::string bytes;
    for (int k = count(random); k > 0; --k) bytes += fragments[pick(random)];
    SCOPED_TRACE(bytes);
    expectSame(DeepSourceText(bytes));
  }
}

}  // namespace
}  // namespace vestrel
