#include "scanner/text/text_load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace vestrel {
namespace {

using namespace std::literals;

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::u16string text;
};

std::string PrintName(const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; }

// The rich-text control's plain-text read: marks, line breaks, NULs kept.
class DecodePlainTextTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodePlainTextTest, Decodes) { EXPECT_EQ(DecodePlainText(GetParam().bytes), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Marks, DecodePlainTextTest,
    testing::Values(DecodeCase{"Empty", "", u""}, DecodeCase{"AnsiGbk", "<%\xC4\xBE\xC2\xED%>", u"<%木马%>"},
                    DecodeCase{"Utf8Mark", "\xEF\xBB\xBF\xE6\x9C\xA8", u"木"},
                    DecodeCase{"Utf8MarkInvalid",
                               "\xEF\xBB\xBF"
                               "a\xFF",
                               u"a\uFFFD"},
                    DecodeCase{"Utf16LeMark",
                               "\xFF\xFE\x28\x67"
                               "a\0"s,
                               u"木a"},
                    DecodeCase{"Utf16BeMark", "\xFE\xFF\x67\x28\0a"s, u"木a"},
                    DecodeCase{"Utf16LeOddTail",
                               "\xFF\xFE"
                               "a\0b"s,
                               u"a"},
                    DecodeCase{"Utf16LeUnpairedSurrogate",
                               "\xFF\xFE\x00\xD8"
                               "a\0"s,
                               u"\xD800"
                               u"a"},
                    DecodeCase{"MarkOnly", "\xFF\xFE", u""},
                    // Without a mark, UTF-8 is read as code page 936 like any other bytes.
                    DecodeCase{"Utf8WithoutMark", "a\xE6\x9C\xA8", u"a\u93C8\uFFFD"},
                    DecodeCase{"LineBreaks", "a\rb\nc\r\nd\n\re\r", u"a\r\nb\r\nc\r\nd\r\n\r\ne\r\n"},
                    DecodeCase{"Utf16LineBreaks",
                               "\xFF\xFE"
                               "a\0\n\0b\0\r\0"s,
                               u"a\r\nb\r\n"},
                    DecodeCase{"NulKept", "GIF89a\0\0<?php"s, u"GIF89a\0\0<?php"s}),
    PrintName);

// The plain-text box of the second pass: same marks, other order, ends at NUL.
class ReadPlainBoxTextTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(ReadPlainBoxTextTest, Reads) { EXPECT_EQ(ReadPlainBoxText(GetParam().bytes), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Marks, ReadPlainBoxTextTest,
                         testing::Values(DecodeCase{"Empty", "", u""},
                                         DecodeCase{"AnsiGbk", "\xC4\xBE\xC2\xED", u"木马"},
                                         DecodeCase{"Utf8Mark", "\xEF\xBB\xBF\xE6\x9C\xA8", u"木"},
                                         DecodeCase{"Utf16LeMark", "\xFF\xFE\x28\x67", u"木"},
                                         DecodeCase{"Utf16BeMark", "\xFE\xFF\x67\x28", u"木"},
                                         DecodeCase{"LineBreaks", "a\rb\nc\r\nd", u"a\r\nb\r\nc\r\nd"},
                                         DecodeCase{"EndsAtNul", "GIF89a\0\0<?php eval"s, u"GIF89a"},
                                         DecodeCase{"EndsAtNulAfterLeadByte", "ab\x81\0cd"s, u"ab\uFFFD"},
                                         DecodeCase{"Utf8EndsAtNul",
                                                    "\xEF\xBB\xBF"
                                                    "a\0b"s,
                                                    u"a"},
                                         // A zero byte inside a UTF-16 character is no NUL character.
                                         DecodeCase{"Utf16KeepsZeroBytes",
                                                    "\xFF\xFE"
                                                    "a\0b\0\0\0c\0"s,
                                                    u"ab"},
                                         DecodeCase{"BreakBeforeNul", "a\n\0b"s, u"a\r\n"},
                                         // Rich text is not interpreted here: the box shows the source.
                                         DecodeCase{"RichTextSource", "{\\rtf1 a\\'00b}", u"{\\rtf1 a\\'00b}"}),
                         PrintName);

TEST(ReadPlainBoxText, SubstituteBeforeNulMatchesDecodingTheWholeText) {
  // Cutting at the NUL must not change how the bytes before it decode.
  const std::u16string whole = DecodePlainText("ab\x81\0cd"s);
  EXPECT_EQ(ReadPlainBoxText("ab\x81\0cd"s), whole.substr(0, 3));
}

TEST(LoadFirstPassText, RichTextWhenTheReaderAcceptsElsePlainText) {
  EXPECT_EQ(LoadFirstPassText("{\\rtf1\\ansi {\\fonttbl{\\f0 Arial;}}a\\par b}"), u"a\r\nb");
  EXPECT_EQ(LoadFirstPassText("{\\rtf1 \\'c4\\'be}"), u"木");
  // Anything else is plain text, read by its mark or as code page 936.
  EXPECT_EQ(LoadFirstPassText(" {\\rtf1 a}"), u" {\\rtf1 a}");
  EXPECT_EQ(LoadFirstPassText("{\\RTF1 a}"), u"{\\RTF1 a}");
  EXPECT_EQ(LoadFirstPassText("\xEF\xBB\xBF{\\rtf1 a}"), u"{\\rtf1 a}");
  EXPECT_EQ(LoadFirstPassText("GIF89a\0\n"s), u"GIF89a\0\r\n"s);
}

// The deep pass's text, built in one pass from the bytes, is the first pass's
// load of the whole file (plain ASCII taken as it is): code page characters
// split across the places where the fast path stops, lone and paired line
// breaks next to them, NULs, a lead byte at the very end, and texts dense
// in such bytes (decoded in one call) alike.
TEST(LoadDeepSourceText, IsTheFirstPassLoadOfTheWholeFile) {
  const std::string pieces[] = {"a",
                                "<?php eval(1); ?>",
                                "\r",
                                "\n",
                                "\r\n",
                                "\n\r",
                                std::string(1, '\0'),
                                "\xC4\xBE",
                                "\xB0\xA1",
                                "\x81",
                                "\x81\x40",
                                "\x81\x20",
                                "\x80",
                                "\xFF",
                                "\xE4\xBD\xA0",
                                "0123456789abcdef",
                                "{\\rtf1 x}",
                                "\xEF\xBB\xBF"};
  std::mt19937 random(14);
  UnitBuffer text, scratch;
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    const std::size_t count = random() % 40;
    for (std::size_t k = 0; k < count; ++k) bytes += pieces[random() % std::size(pieces)];
    if (random() % 8 == 0) bytes += "\xB0";  // a lead byte with nothing after it
    const bool ascii =
        std::all_of(bytes.begin(), bytes.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; });
    const std::u16string expected =
        ascii && !bytes.starts_with("{\\rtf") ? std::u16string(bytes.begin(), bytes.end()) : LoadFirstPassText(bytes);
    EXPECT_EQ(LoadDeepSourceText(bytes, text, scratch), expected) << round;
  }
}

}  // namespace
}  // namespace vestrel
