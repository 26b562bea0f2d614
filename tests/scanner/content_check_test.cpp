#include "scanner/search/content_check.h"

#include <gtest/gtest.h>

#include "scanner/text/text_load.h"

namespace vestrel {
namespace {

using namespace std::string_literals;

std::optional<SignatureMatch> Check(const std::string& fileBytes, SignatureList signatures) {
  const SignatureIndex index(std::move(signatures));
  return CheckLoadedText(LoadFirstPassText(fileBytes), index);
}

TEST(CheckLoadedText, FirstPassNormalisesTheText) {
  struct Case {
    std::string file;
    SignatureList signatures;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"<?php EVAL($_POST['x']); ?>", {u"eval($_post["}, 0},                // case is ignored
      {"<?php eval($_POST[\"x\"]); ?>", {u"eval($_post[x]"}, 0},            // quotes are removed
      {"a && b", {u"a  b"}, 0},                                             // ampersands are removed
      {"<?php eval($_POST[\"x\"]); ?>", {u"$_post[\"x\"]"}, std::nullopt},  // so this never matches
      {"...XYZ...abc...", {u"abc", u"xyz"}, 0},                             // list order decides
      {"...XYZ...abc...", {u"nothing", u"xyz"}, 1},
      {"", {u""}, std::nullopt},         // empty text: no signature at all
      {"x", {u""}, std::nullopt},        // an empty signature never matches
      {"x", {u"", u"x"}, 1},             // and the list goes on after it
      {"x", {u"\0x"s}, std::nullopt},    // nor one empty before its NUL
      {"abc", {u"abc*"}, std::nullopt},  // needs a character after
      {"abcd", {u"abc*"}, 0},
      {"line one\nline two", {u"one\r\nline"}, 0},  // line breaks read as CR LF
      {"ok\0eval("s, {u"eval("}, std::nullopt},     // a NUL ends the searched text
      {"x", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto match = Check(c.file, c.signatures);
    ASSERT_EQ(match.has_value(), c.expected.has_value()) << c.file;
    if (match) {
      EXPECT_EQ(match->signatureIndex, *c.expected) << c.file;
      EXPECT_EQ(match->pass, MatchPass::First);
    }
  }
}

TEST(CheckLoadedText, OnlyTheFirst30000CharactersAreSearched) {
  const std::string padding(29990, 'x');
  EXPECT_TRUE(Check(padding + "eval(" + "tail", {u"eval("}));
  EXPECT_FALSE(Check(padding + "12345678eval(", {u"eval("}));  // straddles the end of the window
  // The window counts characters, not bytes: 2-byte GBK characters.
  std::string chinese;
  for (int i = 0; i < 29990; ++i) chinese += "\xc4\xbe";  // 木
  EXPECT_TRUE(Check(chinese + "eval(x", {u"eval("}));
  EXPECT_FALSE(Check(chinese + "12345678eval(", {u"eval("}));
}

TEST(CheckLoadedText, Gif89TextsGetASecondPassOverTheRenderedText) {
  const std::string binary = "\x01\x00\x02\x00\xf7\x00\x00"s;
  const std::string tail = "<?php eval($_POST[\"cmd\"]);?>";
  // The NULs of the image data hide the code from the first pass.
  const auto gif89 = Check("GIF89a" + binary + tail, {u"eval($_post[\"cmd\"])"});
  ASSERT_TRUE(gif89);
  EXPECT_EQ(gif89->pass, MatchPass::Gif89);
  EXPECT_TRUE(Check("gif89a" + binary + tail, {u"eval($_post["}));
  EXPECT_FALSE(Check("GIF87a" + binary + tail, {u"eval($_post["}));
  // A first-pass hit is reported as such.
  const auto first = Check("GIF89a<?php eval($_POST[1]);", {u"eval($_post["});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pass, MatchPass::First);
}

TEST(ExtractFileName, TakesThePartAfterTheLastSlash) {
  EXPECT_EQ(ExtractFileName(u"/site/img/x.gif"), u"x.gif");
  EXPECT_EQ(ExtractFileName(u"x.gif"), u"x.gif");
  EXPECT_EQ(ExtractFileName(u"/site/a:b\\c.php"), u"a:b\\c.php");
  EXPECT_EQ(ExtractFileName(u"/site/"), u"");
}

}  // namespace
}  // namespace vestrel
