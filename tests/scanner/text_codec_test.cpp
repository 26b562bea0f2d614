/*
 * Checks the conversions between bytes and UTF-16 text, and the two ways of lowering case, against
 * fixed expected values. Parameterised tables cover text that survives a round trip and the wider
 * case mapping, while single tests cover malformed input, unmappable characters and the fallback
 * for unknown code pages. The ANSI functions are expected to behave as code page 936 whatever the
 * machine's locale. A last test runs them from several threads at once.
 */
#include "scanner/text/text_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vestrel {
namespace {

using namespace std::literals;

struct AnsiCase {
  std::u16string text;
  std::string bytes;
};

class AnsiRoundTrip : public testing::TestWithParam<AnsiCase> {};

// Each row is checked in both directions, so only text with an exact form in the code page belongs
// in the table; lossy input is tested separately below.
TEST_P(AnsiRoundTrip, DecodesAndEncodes) {
  EXPECT_EQ(AnsiDecode(GetParam().bytes), GetParam().text);
  EXPECT_EQ(AnsiEncode(GetParam().text), GetParam().bytes);
  EXPECT_TRUE(AnsiCanEncode(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Gbk, AnsiRoundTrip,
                         testing::Values(AnsiCase{u"", ""}, AnsiCase{u"eval(", "eval("},
                                         AnsiCase{u"木马", "\xC4\xBE\xC2\xED"},
                                         AnsiCase{u"一句话木马 asp", "\xD2\xBB\xBE\xE4\xBB\xB0\xC4\xBE\xC2\xED asp"},
                                         // The Windows flavour of the code page: 0x80 is the euro sign.
                                         AnsiCase{u"€", "\x80"}, AnsiCase{u"a\0b"s, "a\0b"s}));

TEST(AnsiDecode, InvalidBytesBecomeSubstitutesAndNulStays) {
  // A lead byte with nothing after it, or followed by a byte that cannot
  // trail, becomes one substitute; the byte after it is kept.
  const std::u16string truncated = AnsiDecode("ab\x81");
  ASSERT_EQ(truncated.size(), 3u);
  EXPECT_EQ(truncated.substr(0, 2), u"ab");
  EXPECT_NE(truncated[2], u'\0');

  // The sv suffix keeps the zero byte; a plain literal would end there. The three bytes give a
  // substitute, a NUL and z.
  const std::u16string before_nul = AnsiDecode("\x81\0z"sv);
  ASSERT_EQ(before_nul.size(), 3u);
  EXPECT_EQ(before_nul.substr(1), u"\0z"s);

  const std::u16string before_newline = AnsiDecode("\x81\nz");
  ASSERT_EQ(before_newline.size(), 3u);
  EXPECT_EQ(before_newline.substr(1), u"\nz");
}

TEST(AnsiEncode, UnmappableCharactersBecomeQuestionMarks) {
  // Arabic and Hangul letters have no form in code page 936.
  EXPECT_EQ(AnsiEncode(u"a\u0628b\uD55C"), "a?b?");
  EXPECT_FALSE(AnsiCanEncode(u"\u0628"));
  EXPECT_FALSE(AnsiCanEncode(u"木\uD55C"));
  // A lone high surrogate is not a character, so it cannot be encoded either.
  EXPECT_FALSE(AnsiCanEncode(u"\xD800"));
}

TEST(DecodeCodePage, NamedCodePagesAndUnknownOnes) {
  EXPECT_EQ(DecodeCodePage("caf\xE9", 1252), u"café");
  EXPECT_EQ(DecodeCodePage("\x82\xA0", 932), u"あ");
  EXPECT_EQ(DecodeCodePage("\xC4\xBE", 936), u"木");
  EXPECT_EQ(DecodeCodePage("caf\xE9", 28591), u"café");
  // Six bytes give two units: C4 BE is a two-byte character, 81 30 81 30 a four-byte one.
  EXPECT_EQ(DecodeCodePage("\xC4\xBE\x81\x30\x81\x30", 54936), u"木\u0080");
  // Numbers that name no code page for text (37 is EBCDIC, 1200 UTF-16) fall
  // back to the ANSI code page.
  for (int code_page : {-1, 0, 37, 1200, 12345, 65001}) {
    // 65001 falls back too: read as UTF-8, these bytes would give U+013E instead.
    EXPECT_EQ(DecodeCodePage("\xC4\xBE", code_page), u"木") << code_page;
  }
}

TEST(Utf8, DecodesEncodesAndSubstitutes) {
  EXPECT_EQ(Utf8Decode("\xE6\x9C\xA8\xE9\xA9\xAC"), u"木马");
  EXPECT_EQ(Utf8Encode(u"木马"), "\xE6\x9C\xA8\xE9\xA9\xAC");
  EXPECT_EQ(Utf8Decode("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(Utf8Encode(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8Decode("a\0b"sv), u"a\0b"s);
  // The literal is split because b is a hex digit and would otherwise be taken into the escape.
  EXPECT_EQ(Utf8Decode("a\xFF"
                       "b"),
            u"a\uFFFDb");
  EXPECT_EQ(Utf8Decode("a\xC3"), u"a\uFFFD");
  EXPECT_EQ(Utf8Encode(u"a\xD800"), "a\xEF\xBF\xBD");
}

TEST(LowerCase, OnlyAsciiLetters) {
  EXPECT_EQ(LowerCase(u"C:\\WWW\\Index.ASP"), u"c:\\www\\index.asp");
  // @ and [ sit directly beside A to Z, so they catch a range that is one too wide.
  EXPECT_EQ(LowerCase(u"ÄÉΣ[@]"), u"ÄÉΣ[@]");
}

struct LowerCaseCase {
  std::u16string text;
  std::u16string lower;
};

class AnsiLowerCaseTest : public testing::TestWithParam<LowerCaseCase> {};

TEST_P(AnsiLowerCaseTest, MapsEachCodePointKeepingLength) {
  const std::u16string lower = AnsiLowerCase(GetParam().text);
  EXPECT_EQ(lower, GetParam().lower);
  // Equal length keeps every offset in the lowered text valid in the original.
  EXPECT_EQ(lower.size(), GetParam().text.size());

  std::u16string in_place = GetParam().text;
  AnsiLowerCaseInPlace(in_place);
  EXPECT_EQ(in_place, GetParam().lower);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, AnsiLowerCaseTest,
    testing::Values(LowerCaseCase{u"", u""}, LowerCaseCase{u"EVAL(Request(\"X\"))@[`]{", u"eval(request(\"x\"))@[`]{"},
                    LowerCaseCase{u"ÀÉÎÕÜÞ ß ×", u"àéîõüþ ß ×"}, LowerCaseCase{u"ΑΒΓΔ ΣΣ", u"αβγδ σσ"},
                    LowerCaseCase{u"ПРИВЕТ Ёж", u"привет ёж"}, LowerCaseCase{u"木马 ＡＢＣ", u"木马 ａｂｃ"},
                    // Simple mappings only: the dotted capital I becomes a plain i.
                    LowerCaseCase{u"\u0130X", u"ix"},
                    // Supplementary letters (Deseret) are mapped as pairs.
                    LowerCaseCase{u"\U00010400A", u"\U00010428a"},
                    // Unpaired surrogates are kept.
                    LowerCaseCase{u"\xD800"
                                  u"A\xDC00"
                                  u"B",
                                  u"\xD800"
                                  u"a\xDC00"
                                  u"b"},
                    LowerCaseCase{u"A\0B"s, u"a\0b"s}));

TEST(AnsiDecode, WorksFromSeveralThreadsAtOnce) {
  const std::string bytes = "\xC4\xBE\xC2\xED eval \xC4\xBE";
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the vector never grows, so the counters need no
  // lock.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (AnsiDecode(bytes) != u"木马 eval 木") ++mismatches[t];
        if (AnsiEncode(u"木马") != "\xC4\xBE\xC2\xED") ++mismatches[t];
      }
    });
  }
  // Joining comes before the counters are read and before the locals the threads refer to are
  // destroyed.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vestrel
