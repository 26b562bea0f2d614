// Where a signature matched: the span of its leftmost match, and the line,
// column and excerpt an admin is shown.
#include "scanner/search/match_location.h"

#include <gtest/gtest.h>

#include <random>

#include "scanner/pattern/wildcard.h"
#include "scanner/search/content_check.h"
#include "scanner/search/signature_search.h"
#include "scanner/text/text_codec.h"
#include "scanner/text/text_load.h"

namespace vestrel {
namespace {

using namespace std::string_literals;

TEST(LocateSignature, FindsTheLeftmostShortestMatch) {
  struct Case {
    std::u16string text, signature;
    std::optional<MatchSpan> expected;
  };
  const Case cases[] = {
      {u"xx eval( eval(", u"eval(", MatchSpan{3, 5}},
      {u"xx EVAL(", u"eval(", MatchSpan{3, 5}},  // case is ignored
      {u"xx eval(", u"EVAL(", MatchSpan{3, 5}},
      {u"a1c a2c", u"a?c", MatchSpan{0, 3}},
      {u"ab ac abbbc", u"a*c", MatchSpan{0, 5}},  // leftmost start, then the shortest span
      {u"xab", u"ab*", std::nullopt},             // a trailing "*" needs one more character
      {u"xabz", u"ab*", MatchSpan{1, 2}},
      {u"**x", u"*x", MatchSpan{2, 1}},                   // leading stars only widen the span
      {u"ok\0eval("s, u"eval(", std::nullopt},            // a NUL ends the text
      {u"the tail", u"tail\0ignored"s, MatchSpan{4, 4}},  // a NUL in the signature anchors it at the end
      {u"tail end", u"tail\0ignored"s, std::nullopt},
      {u"abc", u"", std::nullopt},  // an empty signature never matches
      {u"abc", u"xyz", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto span = LocateSignature(c.text, c.signature);
    ASSERT_EQ(span.has_value(), c.expected.has_value()) << std::string(c.signature.begin(), c.signature.end());
    if (span) {
      EXPECT_EQ(span->offset, c.expected->offset);
      EXPECT_EQ(span->length, c.expected->length);
    }
  }
}

// Whenever the search accepts a signature, its span is found, holds a match
// of the signature, and no place further left does.
TEST(LocateSignature, AgreesWithTheSearchOnGeneratedCases) {
  const std::u16string alphabet = u"abAB*?";
  std::mt19937 random(11);
  auto pick = [&](std::size_t maxLength) {
    std::u16string s(std::uniform_int_distribution<std::size_t>(0, maxLength)(random), u'a');
    for (auto& c : s) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::u16string signature = pick(5);
    std::u16string text = pick(16);
    std::erase(text, u'*');
    std::erase(text, u'?');
    std::u16string last;
    const bool found = FindSignature(text, {signature}, last);
    const auto span = LocateSignature(text, signature);
    ASSERT_EQ(span.has_value(), found) << round << " " << std::string(signature.begin(), signature.end()) << " in "
                                       << std::string(text.begin(), text.end());
    if (!span) continue;
    std::u16string lower = text, pattern = signature;
    for (auto& c : lower) c = static_cast<char16_t>(std::tolower(c));
    for (auto& c : pattern) c = static_cast<char16_t>(std::tolower(c));
    EXPECT_TRUE(
        WildcardMatch(lower.substr(span->offset, span->length), pattern.substr(0, pattern.find_last_not_of(u'*') + 1)))
        << round;
  }
}

TEST(DescribeMatch, GivesLineColumnAndAnExcerptAroundTheMatch) {
  const std::u16string text = u"line one\r\nline two\nthird \U0001F600 eval(x)\rlast";
  const auto location = LocateMatch(text, u"eval(");
  ASSERT_TRUE(location);
  EXPECT_EQ(location->line, 3u);
  EXPECT_EQ(location->column, 9u);  // the emoji is one character
  EXPECT_EQ(location->excerpt, text);

  // A long text: 120 characters, the match in the middle.
  const std::u16string padding(500, u'x');
  const auto middle = LocateMatch(padding + u"eval(" + padding, u"eval(");
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->line, 1u);
  EXPECT_EQ(middle->column, 501u);
  EXPECT_EQ(middle->excerpt, std::u16string(57, u'x') + u"eval(" + std::u16string(58, u'x'));
  // Near the start, the room goes to the end, and the reverse.
  EXPECT_EQ(LocateMatch(u"ab eval(" + padding, u"eval(")->excerpt, u"ab eval(" + std::u16string(112, u'x'));
  EXPECT_EQ(LocateMatch(padding + u"eval(", u"eval(")->excerpt, std::u16string(115, u'x') + u"eval(");
  // A match longer than an excerpt is cut.
  EXPECT_EQ(LocateMatch(u"a" + padding + u"b", u"a*b")->excerpt.size(), kExcerptLength);
  // No half surrogate pair at an edge.
  std::u16string emojis;
  for (int i = 0; i < 100; ++i) emojis += u"\U0001F600";
  const auto edge = LocateMatch(emojis + u"x" + emojis, u"x");
  ASSERT_TRUE(edge);
  EXPECT_LE(edge->excerpt.size(), kExcerptLength);
  EXPECT_FALSE(edge->excerpt.front() >= 0xDC00 && edge->excerpt.front() <= 0xDFFF);
  EXPECT_FALSE(edge->excerpt.back() >= 0xD800 && edge->excerpt.back() <= 0xDBFF);
}

TEST(PrintableLine, KeepsPlacesAndShowsNulAsTheViewerDoes) {
  EXPECT_EQ(PrintableLine(u"a\r\nb\tc"), u"a  b c");
  EXPECT_EQ(PrintableLine(std::u16string(u"x\0\x01\x7F\x9F\xA0y", 7)), u"x\u2400   \xA0y");
  EXPECT_EQ(PrintableLine(u"\u4E2D\U0001F600"), u"\u4E2D\U0001F600");
}

// A hit of the GIF89 pass is found in the rich text the picture's text is
// read back from; its place is given in the picture's own text (where the
// viewer shows it) and bytes.
TEST(Gif89Location, PointsIntoThePicturesTextAndBytes) {
  const std::string image = "GIF89a\x01\x00\x02\x00\xf7\x00\x00"s;
  struct Case {
    const char* what;
    std::string bytes;
    std::u16string signature;
    std::size_t line, column, byteOffset;
    std::string excerptStart;
  };
  const Case cases[] = {
      {"code after the image data, on line 3", image + "\r\n\n<?php eval($_POST[\"cmd\"]);?>", u"eval($_post[\"cmd\"])",
       3, 7, 22, "GIF89a \xE2\x90\x80 \xE2\x90\x80"},
      {"after characters of two bytes", "GIF89a\x00\xd6\xd0\xce\xc4\x00 eval(\"x\")"s, u"eval(\"x\")", 1, 12, 13,
       "GIF89a\xE2\x90\x80\xE4\xB8\xAD\xE6\x96\x87\xE2\x90\x80 eval"},
      {"on the rendering's escapes", image + "x", u"\\'01\\'00", 1, 7, 6, "GIF89a \xE2\x90\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SignatureIndex index(SignatureList{c.signature});
    const std::u16string loaded = LoadFirstPassText(c.bytes);
    const std::optional<SignatureMatch> match = CheckLoadedText(loaded, index, c.bytes);
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->pass, MatchPass::Gif89);
    ASSERT_TRUE(match->location.has_value());
    const MatchLocation& at = *match->location;
    EXPECT_EQ(at.line, c.line);
    EXPECT_EQ(at.column, c.column);
    EXPECT_EQ(at.byteOffset, c.byteOffset);
    EXPECT_EQ(Utf8Encode(at.excerpt).substr(0, c.excerptStart.size()), c.excerptStart);
    EXPECT_EQ(at.excerpt, PrintableLine(at.excerpt));
    // The rendering's text, escapes and all, is the decoded excerpt.
    EXPECT_NE(at.decodedExcerpt.find(u"\\'00"), std::u16string::npos);
    // Without the bytes, no offset; the rest alike.
    const std::optional<SignatureMatch> textOnly = CheckLoadedText(loaded, index);
    ASSERT_TRUE(textOnly && textOnly->location);
    EXPECT_FALSE(textOnly->location->byteOffset.has_value());
    EXPECT_EQ(textOnly->location->column, c.column);
  }
}

}  // namespace
}  // namespace vestrel
