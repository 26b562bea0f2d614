#include "scanner/deep_gate.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "scanner/deep_pass.h"
#include "scanner/text_codec.h"

namespace vestrel {
namespace {

// Signatures of the shipped kind, whose deep forms the gate must not miss.
const SignatureList kSignatures = {
    u"eval($_post[",      u"call_user_func(assert,$_post[", u"execute (request(", u"createobject(wscript.shell)",
    u"`$form{",           u"process.start(cmd.exe,request[", u"system($_get[",  u"='assert';",
};

// The gated and the ungated deep pass agree on these bytes.
void ExpectSameAsUngated(const DeepSignatures& deep, const std::string& bytes, const std::string& what) {
  const auto gated = CheckDeepView(bytes, deep, DeepGating::Gated);
  const auto ungated = CheckDeepView(bytes, deep, DeepGating::Ungated);
  ASSERT_EQ(gated.has_value(), ungated.has_value()) << what << "\n" << bytes;
  if (gated) {
    EXPECT_EQ(gated->signatureIndex, ungated->signatureIndex) << what;
  }
}

TEST(DeepGate, KeysAreTheIdentifierRunsOfThreeOrMore) {
  EXPECT_EQ(DeepGate::KeysOf(u"eval($_post["), (std::vector<std::string>{"eval", "_post"}));
  EXPECT_EQ(DeepGate::KeysOf(u"`$form{"), (std::vector<std::string>{"\\x60", "form"}));
  EXPECT_EQ(DeepGate::KeysOf(u"eval(x)*eval("), (std::vector<std::string>{"eval"}));
  EXPECT_TRUE(DeepGate::KeysOf(u"e.v.a.l").empty());  // no run to stand for it
  // The deep pass leaves such signatures out, so the gate never has to let
  // every file through for them.
  const DeepSignatures deep(SignatureList{u"e.v.a.l", u"$sl($ss", u"eval(x"});
  EXPECT_EQ(deep.index().size(), 1u);
  EXPECT_FALSE(deep.gate().matcher().passesEverything());
}

// Each way the view can make a key out of bytes that do not hold it: the
// ungated pass finds the signature, and so must the gated one. And files
// that give the view nothing to undo and lack a key are turned away.
TEST(DeepGate, LetsEveryWayOfSpellingAKeyThrough) {
  const DeepSignatures deep(kSignatures);
  const std::string spelled[] = {
      "<?php eval($_POST['x']);",                           // the key itself
      "<?php EvAl ( $_pOsT [1]);",                          // any case, blanks
      "<?php ev/* x */al($_POST[1]);",                      // a comment inside the word
      "<?php ev\"\"al($_POST[1]);",                         // an empty literal inside it
      "<?php $f='ev'.'al'; ev\"\" /**/ al($_POST[1]);",     // comments after quotes
      "<?php $x=\"ev\" . \"al\"; $x($_POST[1]); \"ev\"\n.\n\"al($_POST[\";",  // joined literals
      "<?php 'ev  ' . 'al($_POST[';",                       // blanks inside the first literal
      "<?php '' . 'ev' . '' . 'al($_POST[';",               // empty literals in the chain
      "<?php \"ev\" /* c */ . // d\n \"al($_POST[\";",      // comments around the operator
      "<% x = \"exe\" & _\n \"cute (request(\" %>",         // VBScript line continuation
      "<?php \"\\x65val(\\$_POST[\";",                      // escapes
      "<?php \"\\145val(\\$_POST[\";",
      "<?php \"\\u0065val(\\$_POST[\";",
      "<?php \"%65val(\\$_POST[\";",
      "<?php \"%u0065val(\\$_POST[\";",
      "<?php chr(101).\"val($_POST[\";",                    // character codes
      "<?php CHR(101).\"val($_POST[\";",
      "<?php str_rot13('riny($_CBFG[');",                   // decoders
      "<?php base64_decode('ZXZhbCgkX1BPU1Rb');",
      "<html>ev<!-- x -->al($_POST[</html>",                // markup comments
      "<html>ev\"al($_POST[</html>",                        // markup quotes
      "<html>ev<%-- x --%>al($_POST[</html>",
      "\xef\xbb\xbf<?php ev\xc4\xb0l($_POST[1]);",          // a capital dotted I folds to i
      "\xff\xfe<\0?\0",                                     // UTF-16: always
      "{\\rtf1 eval($_POST[}",                              // rich text: always
      "<?php \x81\x65val($_POST[1]);",                      // a two-byte character before the word
      "<?php \x81" "chr(101).\"val($_POST[\";",             // and before a decoder's name
  };
  for (const std::string& bytes : spelled) ExpectSameAsUngated(deep, bytes, "spelled");
  EXPECT_TRUE(CheckDeepView(spelled[2], deep, DeepGating::Ungated));  // the table means something
  EXPECT_TRUE(CheckDeepView(spelled[10], deep, DeepGating::Ungated));

  const std::string plain[] = {
      "<?php echo 'hello'; $a = $b + 1; // a comment\n",
      "<html><body class=\"x\">text</body></html>",
      "<% Response.Write \"hi\" %>",
  };
  for (const std::string& bytes : plain) EXPECT_FALSE(deep.gate().MayMatch(bytes)) << bytes;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

SignatureList ShippedSignatures() {
  std::ifstream in(VESTREL_SIGNATURE_SOURCE);
  SignatureList list;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    list.push_back(Utf8Decode(line));
  }
  return list;
}

TEST(DeepGate, AgreesWithTheUngatedPassOnEveryFixture) {
  const DeepSignatures deep(ShippedSignatures());
  int files = 0;
  for (const char* folder : {VESTREL_FIXTURES, VESTREL_DEEP_FIXTURES}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      ExpectSameAsUngated(deep, ReadFile(entry.path()), entry.path().string());
    }
  }
  EXPECT_GT(files, 0);
}

// Texts built from the pieces the gate reasons about, in every order: the
// gated pass never misses what the ungated one finds.
TEST(DeepGate, AgreesWithTheUngatedPassOnGeneratedTexts) {
  const std::string pieces[] = {
      "ev", "al", "eval", "EVAL", "(", "$_POST[", "$_post", "'", "\"", ".", "+", "&", " ", "\n", "\t", "/*", "*/",
      "//", "#", "<!--", "-->", "<%--", "--%>", "<?php ", "<%", "%>", "?>", "<script>", "</script>", "_",
      "\\x65", "\\145", "\\u0065", "%65", "%u0065", "chr(101)", "str_rot13(", "base64_decode(", "ZXZhbA==",
      "request", "exe", "cute", "execute", "assert", "as", "sert", "call_user_func(", ",", "createobject(",
      "wscript.shell", ")", "`", "form{", "rem ", std::string(1, '\0'), "\x81", "\xc4\xb0", "\xd6\xd0", "x"};
  const SignatureList shipped = ShippedSignatures();
  const DeepSignatures small(kSignatures);
  const DeepSignatures all(shipped);
  std::mt19937 random(10);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 24);
    for (int k = 0; k < count; ++k) text += pieces[random() % std::size(pieces)];
    ExpectSameAsUngated(small, text, "round " + std::to_string(round));
    if (round % 10 == 0) ExpectSameAsUngated(all, text, "round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace vestrel
