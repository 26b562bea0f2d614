/*
 * Tests the deep pass, which searches a decoded view of a file's text for signatures normalised in
 * the same manner. Some tests call the parts directly: the normaliser, the mapping from normalised
 * signatures back to the list as given, and the search of a view with its reported location.
 * Others go through CheckCandidateFile on real files, once with the literal passes alone and once
 * with DeepSignatures added, and compare the two results. Expected signature numbers are positions
 * in the list as given, so reordering a list changes what its tests expect.
 */
#include "scanner/deep/deep_pass.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "scanner/deep/deep_view.h"
#include "scanner/text/text_codec.h"
#include "scanner/text/text_load.h"
#include "scanner/walk/candidate_file.h"
#include "signatures/signatures.h"
#include "tests/support/shipped_signatures.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

// Signatures of the kind the shipped list holds, written as the literal form.
const SignatureList kSignatures = {
    u"eval($_post[",
    u"call_user_func(assert,$_post[",
    u"execute (request(",  // a blank inside: one signature with the one below in the deep view
    u"execute(request(",
    u"createobject(wscript.shell)",
    u"eval(request.item[",
    u"process.start(cmd.exe,request[",
    u"runtime.getruntime().exec(request.getparameter(",
    u"forname(java.lang.runtime)",
    u"='assert';",
};

// Takes the same two steps as a scan, bytes to source text and source text to view, then encodes
// the view as UTF-8 so that a failure message can print it.
std::string BuildDeepViewForTest(const std::string& bytes) { return Utf8Encode(BuildDeepView(DeepSourceText(bytes))); }

// Writes a candidate to one temporary path and runs the scanner's file check on it, with or
// without the deep pass. Both signature members come from kSignatures, so a number reported by a
// literal pass and one reported by the deep pass mean the same entry.
class DeepPassTest : public ::testing::Test {
 protected:
  // Must stay declared before path_, whose initialiser reads it: members are initialised in
  // declaration order.
  test_support::TemporaryTree tree_{"deep"};
  const std::string path_ = (tree_ / "candidate").string();

  // Replaces the candidate file on each call, so a result never depends on the bytes of an earlier
  // one.
  CandidateCheck Check(const std::string& bytes, bool withDeep) {
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the check below opens it.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    // A null last argument leaves the deep pass out. The index and the size limit are the same
    // either way, so any difference between two results comes from the deep pass.
    return CheckCandidateFile(path_, index_, kSizeLimit, withDeep ? &deep_ : nullptr);
  }

  SignatureIndex index_{kSignatures};
  DeepSignatures deep_{kSignatures};
};

TEST(NormaliseSignature, ReadsSignaturesAsCode) {
  // Three changes at once: letters are lower-cased, the blank before the bracket goes, and so do
  // the double quotes.
  EXPECT_EQ(NormaliseSignature(u"Eval (Request(\"x\"))"), u"eval(request(x))");
  EXPECT_EQ(NormaliseSignature(u"ab *bc ?cd"), u"ab *bc ?cd");  // blanks at word edges stay
  // The leading blank stays because code may precede it, while the one between the bracket and the
  // dollar sign goes.
  EXPECT_EQ(NormaliseSignature(u" exec( $x"), u" exec($x");
  EXPECT_EQ(NormaliseSignature(u"<%eval ???%>"), u"<%eval ???%>");  // wildcards stay, between normalised runs
  EXPECT_EQ(NormaliseSignature(u"x('ev')"), u"x('ev')");            // single quotes stay, double go
  EXPECT_EQ(NormaliseSignature(u"x(\"ev\")"), u"x(ev)");
  // Spellings that the view undoes describe themselves: no deep form, or one
  // that keeps the spelling.
  EXPECT_EQ(NormaliseSignature(u"'as'.'sert'"), u"");
  // Unlike the quoted join above, a chain of character codes keeps its spelling and so still has a
  // deep form.
  EXPECT_EQ(NormaliseSignature(u"chr(97).chr(115)"), u"chr(97).chr(115)");
  EXPECT_EQ(NormaliseSignature(u"\"\\x65val\""), u"\\x65val");
  // The payload is lower-cased like any other text, not decoded, so the signature still describes
  // the encoded call itself.
  EXPECT_EQ(NormaliseSignature(u"base64_decode('YXNzZXJ0')"), u"base64_decode('yxnzzxj0')");
  EXPECT_EQ(NormaliseSignature(u""), u"");  // never matches in the deep view
  EXPECT_EQ(NormaliseSignature(u"  \t"), u"");
  EXPECT_EQ(NormaliseSignature(u"* ? *"), u"");                               // wildcards alone: never either
  EXPECT_EQ(NormaliseSignature(u"'} |)"), u"");                               // too few letters to mean anything
  EXPECT_EQ(NormaliseSignature(u"=`$_post"), u"=`$_post");                    // a backtick is no quote
  EXPECT_EQ(NormaliseSignature(u"php://input*eval("), u"php://input*eval(");  // nor // a comment
  // The length of 5 is given because a string built from the bare pointer would already end at the
  // NUL, and the normaliser would never see the character after it.
  EXPECT_EQ(NormaliseSignature(std::u16string(u"abc\0d", 5)), u"abc");        // the matcher ends at a NUL
}

TEST(DeepSignatures, MapsBackToTheListAsStored) {
  const SignatureList list = {u"", u"  ", u"Eval (Xy", u"eval(xy"};
  const DeepSignatures deep(list);
  // The empty and the blank entry have no deep form and take no place in the index. The other two
  // both read eval(xy and are both kept, which leaves 2 of 4. Positions in the index therefore
  // differ from positions in the list, and FindFirst has to translate them.
  ASSERT_EQ(deep.index().size(), 2u);
  EXPECT_EQ(deep.FindFirst(u"a=eval(xy);"), 2u);  // the first in list order, by its original position
  EXPECT_EQ(deep.FindFirst(u"nothing"), SignatureIndex::npos);
}

// The view keeps surrogate pairs as they are, so a view that holds one is
// lower-cased by the index before the search (a Deseret capital matches its
// small letter in a signature), wherever in the view it falls.
TEST(DeepSignatures, ViewsHoldingSurrogatesAreLowerCasedWherever) {
  // U+10428 is the small letter; the bytes F0 90 90 80 in the files below are its capital,
  // U+10400. A match needs case folding over the whole surrogate pair, not over single 16-bit
  // units.
  const DeepSignatures deep({u"run\U00010428code"});
  ASSERT_EQ(deep.index().size(), 1u);
  for (std::size_t before = 0; before < 40; ++before) {
    for (std::size_t after = 0; after < 10; ++after) {
      // The byte order mark makes the bytes read as UTF-8. The literal is split after \x80 because
      // the C of CODE is a hex digit and would otherwise be taken into the escape.
      const std::string bytes = "\xEF\xBB\xBF" + std::string(before, ';') +
                                "RUN\xF0\x90\x90\x80"
                                "CODE" +
                                std::string(after, ';');
      // Ungated, so that the outcome depends on the view and the search alone.
      const std::optional<SignatureMatch> match = CheckDeepView(bytes, deep, DeepGating::Ungated);
      ASSERT_TRUE(match.has_value()) << before << " " << after;
      EXPECT_EQ(match->signatureIndex, 0u);
      // The same letters without the pair: no match.
      EXPECT_FALSE(CheckDeepView("\xEF\xBB\xBF" + std::string(before, ';') + "RUNXCODE", deep, DeepGating::Ungated));
    }
  }
}

// Per language and technique: the obfuscated file is missed by the literal
// passes and caught in the deep view; its clean look-alike is caught by none.
TEST_F(DeepPassTest, CatchesEachTechniqueAndNotItsLookAlike) {
  struct Case {
    const char* what;
    std::string obfuscated;
    std::string lookAlike;
    // Position in kSignatures of the first entry that matches. The blank VBScript call expects 2
    // and not 3, because both entries read execute(request( in the deep view and the earlier one
    // wins.
    std::size_t signature;
  };
  // Longer than the 30,000 characters the first pass searches. The call placed after it is spelled
  // plainly, so only its distance from the start hides it from that pass.
  const std::string padding(40000, 'x');
  // Each look-alike uses the same technique as its partner but yields something harmless. In the
  // arithmetic case 154-67 is 87, a W, and &H53 is 83, an S, which gives WScript.Shell; the
  // look-alike's 150-67 is 83 and gives Scripting.Dictionary. Joined single-quoted strings keep
  // their outer quotes in the view, which is why that case expects entry 9, ='assert';, while the
  // double-quoted join expects entry 1.
  const Case cases[] = {
      {"php blank", "<?php eval ($_POST['x']); ?>", "<?php eval ($config['x']); ?>", 0},
      {"php tab and comment", "<?php eval\t/* x */($_POST['x']); ?>", "<?php eval\t/* x */($cfg['x']); ?>", 0},
      {"php concatenation", "<?php call_user_func(\"as\".\"sert\", $_POST[1]); ?>",
       "<?php call_user_func(\"tri\".\"m\", $_POST[1]); ?>", 1},
      {"php single-quoted concatenation", "<?php $f = 'as' . 'sert'; $f($_POST[1]); ?>",
       "<?php $f = 'tr' . 'im'; $f($_POST[1]); ?>", 9},
      {"php chr", "<?php call_user_func(chr(97).chr(115).chr(115).chr(101).chr(114).chr(116), $_POST[1]);",
       "<?php call_user_func(chr(116).chr(114).chr(105).chr(109), $_POST[1]);", 1},
      {"php hex escapes", "<?php call_user_func(\"\\x61\\x73sert\", $_POST[1]);",
       "<?php call_user_func(\"\\x74rim\", $_POST[1]);", 1},
      {"php octal escapes", "<?php call_user_func(\"\\141\\163sert\", $_POST[1]);",
       "<?php call_user_func(\"\\164rim\", $_POST[1]);", 1},
      {"php str_rot13", "<?php call_user_func(str_rot13('nffreg'), $_POST[1]);",
       "<?php call_user_func(str_rot13('gevz'), $_POST[1]);", 1},
      {"php strrev", "<?php call_user_func(strrev('tressa'), $_POST[1]);",
       "<?php call_user_func(strrev('mirt'), $_POST[1]);", 1},
      {"php hex2bin", "<?php call_user_func(hex2bin('617373657274'), $_POST[1]);",
       "<?php call_user_func(hex2bin('7472696d'), $_POST[1]);", 1},
      {"php pack", "<?php call_user_func(pack('H*','617373657274'), $_POST[1]);",
       "<?php call_user_func(pack('H*','7472696d'), $_POST[1]);", 1},
      {"php urldecode", "<?php call_user_func(urldecode('%61ssert'), $_POST[1]);",
       "<?php call_user_func(urldecode('%74rim'), $_POST[1]);", 1},
      {"php base64", "<?php eval(base64_decode('ZXZhbCgkX1BPU1RbMV0pOw=='));",
       "<?php eval(base64_decode('ZWNobyAxOw=='));", 0},
      {"php gzinflate", "<?php eval(gzinflate(base64_decode('Sy1LzNFQiQ/wDw6JNozVtAYA')));",
       "<?php eval(gzinflate(base64_decode('S03OyFcwtAYA')));", 0},
      {"php after the first 30,000 characters", "<?php /*" + padding + "*/ eval($_POST[1]);",
       "<?php /*" + padding + "*/ eval($cfg[1]);", 0},
      {"vbscript blank", "<% Execute  (Request(\"x\")) %>", "<% Execute  (Trim(\"x\")) %>", 2},
      {"vbscript concatenation", "<% Set o = Server.CreateObject(\"WScript\" & \".Shell\") %>",
       "<% Set o = Server.CreateObject(\"Scripting\" & \".Dictionary\") %>", 4},
      {"vbscript chr", "<% Set o = CreateObject(chr(87)&\"Script.Shell\") %>",
       "<% Set o = CreateObject(chr(83)&\"cripting.Dictionary\") %>", 4},
      {"vbscript chr arithmetic", "<% Set o = CreateObject(Chr(154-67) & \"Script.\" & ChrW(&H53) & \"hell\") %>",
       "<% Set o = CreateObject(Chr(150-67) & \"cripting.Dictionary\") %>", 4},
      {"vbscript comment and continuation", "<% Execute _\n (Request(\"x\")) ' run it %>",
       "<% Execute _\n (Trim(\"x\")) ' run it %>", 2},
      {"vbscript unescape", "<% Set o = CreateObject(unescape(\"%57Script%2EShell\")) %>",
       "<% Set o = CreateObject(unescape(\"%53cripting%2EDictionary\")) %>", 4},
      {"jscript blank", "<%@ Language=\"JScript\" %><% eval (Request.Item[\"x\"], \"unsafe\"); %>",
       "<%@ Language=\"JScript\" %><% eval (Server.Item[\"x\"], \"unsafe\"); %>", 5},
      {"jscript fromCharCode",
       "<%@ Language=\"JScript\" %><% eval(String.fromCharCode(82,101,113,117,101,115,116)+\".Item['x']\"); %>",
       "<%@ Language=\"JScript\" %><% eval(String.fromCharCode(83,101,114,118,101,114)+\".Item['x']\"); %>", 5},
      {"jscript unicode escapes", "<%@ Language=\"JScript\" %><% eval(\"\\u0052equest.Item['x']\"); %>",
       "<%@ Language=\"JScript\" %><% eval(\"\\u0053erver.Item['x']\"); %>", 5},
      {"asp.net concatenation", "<%@ Page Language=\"C#\" %><% Process.Start(\"cm\" + \"d.exe\", Request[\"c\"]); %>",
       "<%@ Page Language=\"C#\" %><% Process.Start(\"no\" + \"tepad.exe\", Request[\"c\"]); %>", 6},
      {"asp.net base64",
       "<%@ Page Language=\"C#\" %><% Process.Start(Convert.FromBase64String(\"Y21kLmV4ZQ==\"), Request[\"c\"]); %>",
       "<%@ Page Language=\"C#\" %><% Process.Start(Convert.FromBase64String(\"bHMuZXhl\"), Request[\"c\"]); %>", 6},
      {"jsp blank", "<% Runtime.getRuntime().exec (request.getParameter(\"c\")); %>",
       "<% Runtime.getRuntime().exec (config.getParameter(\"c\")); %>", 7},
      {"jsp concatenation", "<% Class.forName(\"java.lang.Run\" + \"time\"); %>",
       "<% Class.forName(\"java.lang.Str\" + \"ing\"); %>", 8},
      {"jsp old base64 decoder",
       "<% Class.forName(new sun.misc.BASE64Decoder().decodeBuffer(\"amF2YS5sYW5nLlJ1bnRpbWU=\")); %>",
       "<% Class.forName(new sun.misc.BASE64Decoder().decodeBuffer(\"amF2YS5sYW5nLlN0cmluZw==\")); %>", 8},
  };
  for (const Case& c : cases) {
    // Without this check a case could pass on a literal hit and say nothing about its technique.
    EXPECT_FALSE(Check(c.obfuscated, false).match) << c.what << ": the literal passes already catch it";
    const CandidateCheck deep = Check(c.obfuscated, true);
    // Must be an ASSERT, since the lines below dereference the match. A failure here also ends the
    // test, so later cases are not tried.
    ASSERT_TRUE(deep.match) << c.what << ": view " << BuildDeepViewForTest(c.obfuscated);
    EXPECT_EQ(deep.match->pass, MatchPass::Deep) << c.what;
    EXPECT_EQ(deep.match->signatureIndex, c.signature) << c.what;
    // Run with the deep pass on, which covers the literal passes too.
    EXPECT_FALSE(Check(c.lookAlike, true).match) << c.what << ": the look-alike is flagged";
  }
}

// A deep hit's place is in the file's text: line and column of the match's
// first character there (a decoded one: the start of the call that decoded
// it; one of a script-encoded block: the block's start), the file's text
// around it as the excerpt, and the view's text around it as the decoded
// excerpt, each on one printable line.
TEST(DeepPassLocation, PointsIntoTheFilesText) {
  // The second entry serves the script-encoded case, whose block decodes to execute request(x);
  // the other cases match the first.
  const DeepSignatures deep({u"eval($_post[", u"request(x)"});
  struct Case {
    const char* what;
    std::string file;
    // Both count from 1, and CR LF is one line break. In the first case the e of eval is the ninth
    // character after the break, so the place is 2, 9.
    std::size_t line, column;
    // Line breaks and other control characters become blanks, one each, so CR LF leaves two. A NUL
    // is shown as U+2400, the bytes E2 90 80.
    std::string excerpt, decodedExcerpt;
  };
  // In the character code case the match starts at the e inside the quotes, column 13, not at the
  // quote in column 12. The NUL case passes its length, 34, because the literal would otherwise
  // end at the first NUL.
  const Case cases[] = {
      {"spread with blanks", "<?php\r\n$t = 1; eval ( $_POST [ 1 ] );\r\n", 2, 9,
       "<?php  $t = 1; eval ( $_POST [ 1 ] );  ", "<?php$t=1;eval($_post[1]);"},
      {"split by a comment", "<?php\n\n  ev/* x */al($_POST[1]);\n?>", 3, 3, "<?php    ev/* x */al($_POST[1]); ?>",
       "<?php eval($_post[1]);?>"},
      {"in a payload, on line 7", "<?php\n//1\n//2\n//3\n//4\n//5\n$x = base64_decode('ZXZhbCgkX1BPU1RbMV0pOw==');\n",
       7, 6, "<?php //1 //2 //3 //4 //5 $x = base64_decode('ZXZhbCgkX1BPU1RbMV0pOw=='); ", "<?php$x=eval($_post[1]);;"},
      {"joined to a character code", "<?php $f = 'ev'.chr(97).'l($_POST[1])'; ?>", 1, 13,
       "<?php $f = 'ev'.chr(97).'l($_POST[1])'; ?>", "<?php$f='eval($_post[1])';?>"},
      {"in a script-encoded block",
       "<%@ LANGUAGE = VBScript.Encode %>\r\n<% x = 1 %>\r\n<%#@~^FAAAAA==nX+^!Y\x7FPD\x7F;!n/D`E6r#KQcAAA==^#~@%>", 3,
       3, "<%@ LANGUAGE = VBScript.Encode %>  <% x = 1 %>  <%#@~^FAAAAA==nX+^!Y PD ;!n/D`E6r#KQcAAA==^#~@%>",
       "<%@language=vbscript.encode%><%x=1%><%execute request(x)%>"},
      {"after NUL bytes", std::string("GIF89a\0\0\n<?php eval($_POST[1]); ?>", 34), 2, 7,
       "GIF89a\xE2\x90\x80\xE2\x90\x80 <?php eval($_POST[1]); ?>",
       "gif89a\xE2\x90\x80\xE2\x90\x80<?php eval($_post[1]);?>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The gate may only save work, so the place and the excerpts must be the same with and without
    // it.
    for (const DeepGating gating : {DeepGating::Gated, DeepGating::Ungated}) {
      const std::optional<SignatureMatch> match = CheckDeepView(c.file, deep, gating);
      ASSERT_TRUE(match.has_value());
      ASSERT_TRUE(match->location.has_value());
      EXPECT_EQ(match->location->line, c.line);
      EXPECT_EQ(match->location->column, c.column);
      EXPECT_EQ(Utf8Encode(match->location->excerpt), c.excerpt);
      EXPECT_EQ(Utf8Encode(match->location->decodedExcerpt), c.decodedExcerpt);
      // Deep hits are placed by line and column only.
      EXPECT_FALSE(match->location->byteOffset.has_value());
    }
  }
}

// Turning the deep pass on never removes or changes a hit of the other passes:
// it only adds hits where they found nothing. Checked on generated files and
// on every fixture with the shipped list.
void ExpectDeepOnlyAdds(const CandidateCheck& without, const CandidateCheck& with, const std::string& what) {
  // A failed ASSERT returns from this helper, not from the calling test, so the callers' loops go
  // on to their next file.
  ASSERT_EQ(with.outcome, without.outcome) << what;
  if (without.match) {
    ASSERT_TRUE(with.match) << what;
    EXPECT_EQ(with.match->signatureIndex, without.match->signatureIndex) << what;
    EXPECT_EQ(with.match->pass, without.match->pass) << what;
  } else if (with.match) {
    // A hit that appears only with the deep pass on must also be labelled as its own.
    EXPECT_EQ(with.match->pass, MatchPass::Deep) << what;
  }
}

TEST_F(DeepPassTest, OnlyAddsHitsOnGeneratedFiles) {
  const std::string pieces[] = {"eval",
                                "(",
                                " ",
                                "\t",
                                "$_POST[",
                                "'",
                                "\"",
                                ".",
                                "&",
                                "+",
                                "request",
                                "execute",
                                "/*",
                                "*/",
                                "//",
                                "\n",
                                "<?php",
                                "<%",
                                "%>",
                                "?>",
                                "chr(101)",
                                "\\x65",
                                "%65",
                                "GIF89a",
                                "GIF87a",
                                std::string(1, '\0'),
                                "\xd6\xd0",
                                "\xff\xd9",
                                "base64_decode(",
                                "ZXZhbCgkX1BPU1RbMV0pOw==",
                                ")",
                                ";",
                                "createobject",
                                "wscript.shell",
                                "{\\rtf1 "};
  // The fixed seed and the plain remainders below give the same texts on every platform; the
  // standard's distributions may differ between libraries.
  std::mt19937 random(14);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    // From 0 to 59 pieces, so empty files can occur too.
    const int count = static_cast<int>(random() % 60);
    for (int k = 0; k < count; ++k) text += pieces[random() % std::size(pieces)];
    // Applies to eight rounds: 0, 50 and so on up to 350.
    if (round % 50 == 0) text = std::string(31000, 'x') + text;  // beyond the window
    // The two calls may run in either order, which does no harm as both write the same bytes to
    // the path.
    ExpectDeepOnlyAdds(Check(text, false), Check(text, true), "round " + std::to_string(round));
  }
}

TEST(DeepPassFixtures, OnlyAddsHitsOnEveryFixture) {
  const SignatureList shipped = test_support::ShippedSignatures();
  // With an empty list neither side could find anything, and every comparison below would pass
  // without testing the deep pass.
  ASSERT_FALSE(shipped.empty());
  const SignatureIndex index(shipped);
  const DeepSignatures deep(shipped);
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(VESTREL_FIXTURES)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = entry.path().string();
    ExpectDeepOnlyAdds(CheckCandidateFile(path, index), CheckCandidateFile(path, index, kSizeLimit, &deep), path);
  }
  // Guards against an empty fixture folder, for which the loop would check nothing and still pass.
  EXPECT_GT(files, 0);
}

// Shipped signatures in the deep view, one fixture per technique: each
// flagged file is missed by the literal passes and caught by the deep pass
// with the expected signature; each clean look-alike is not.
TEST(DeepPassFixtures, ShippedDeepSignaturesCatchTheirFixtures) {
  const SignatureList shipped = test_support::ShippedSignatures();
  const SignatureIndex index(shipped);
  const DeepSignatures deep(shipped);
  const std::string folder = VESTREL_DEEP_FIXTURES;
  struct Case {
    const char* file;
    // Compared by text and not by position, so entries can be added to the shipped list without
    // renumbering these cases, as long as no earlier entry matches the same file.
    const char16_t* signature;  // nullptr: not flagged
  };
  const Case cases[] = {
      {"flagged/concat_call.php", u"call_user_func(assert,"},
      {"flagged/strrev_call.php", u"call_user_func(assert,"},
      {"flagged/chr_map.php", u"array_map(assert,"},
      {"flagged/gzip_dropper.php", u"file_put_contents($_post"},
      {"flagged/spaced_dropper.php", u"fopen($_post"},
      {"clean/concat_call.php", nullptr},
      {"clean/array_map.php", nullptr},
      {"clean/cache_write.php", nullptr},
      {"clean/base64_echo.php", nullptr},
  };
  for (const Case& c : cases) {
    const std::string path = folder + "/" + c.file;
    const CandidateCheck literal = CheckCandidateFile(path, index);
    // A file that was not checked has no match either, so without this a missing fixture would
    // look like one the literal passes miss.
    ASSERT_EQ(literal.outcome, CandidateCheck::Outcome::Checked) << path;
    EXPECT_FALSE(literal.match) << path;
    const CandidateCheck check = CheckCandidateFile(path, index, kSizeLimit, &deep);
    if (c.signature == nullptr) {
      // The message is built only when the expectation fails, that is when there is a match, so
      // dereferencing it here is valid.
      EXPECT_FALSE(check.match) << path << ": " << Utf8Encode(shipped[check.match->signatureIndex]);
      continue;
    }
    ASSERT_TRUE(check.match) << path;
    EXPECT_EQ(check.match->pass, MatchPass::Deep) << path;
    EXPECT_EQ(Utf8Encode(shipped[check.match->signatureIndex]), Utf8Encode(c.signature)) << path;
  }
}

}  // namespace
}  // namespace vestrel
