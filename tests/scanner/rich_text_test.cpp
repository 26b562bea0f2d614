/*
 * Checks both directions of the rich-text conversion and the chain a scanned file takes through
 * them. One table feeds rich text to ReadRichText and compares the plain text it returns; a second
 * renders text with RenderRichText, compares the body that BodyOf cuts out, and reads the result
 * back. Further tests cover refused input, very deep nesting and a round trip of nearly all 16-bit
 * values. The last one passes raw bytes through LoadFirstPassText, RenderRichText and
 * ReadPlainBoxText in that order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scanner/text/rich_text.h"
#include "scanner/text/text_load.h"

namespace vestrel {
namespace {

using namespace std::literals;

struct ReadCase {
  // Becomes part of the test's name through PrintName, so it must be unique in its table and hold
  // only letters, digits or underscores.
  const char* name;
  std::string rtf;
  std::u16string text;
};

std::string PrintName(const testing::TestParamInfo<ReadCase>& info) { return info.param.name; }

class ReadRichTextTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadRichTextTest, ExtractsPlainText) {
  const std::optional<std::u16string> text = ReadRichText(GetParam().rtf);
  // Must be fatal: the next line dereferences the optional, which is undefined when it is empty.
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ReadRichTextTest,
    testing::Values(
        ReadCase{"Plain", "{\\rtf1\\ansi hello world}", u"hello world"},
        ReadCase{"Breaks", "{\\rtf1 a\\par b\\line c\\tab d\\par\r\n}", u"a\r\nb\r\nc\td\r\n"},
        ReadCase{"SourceLineBreaksIgnored", "{\\rtf1 a\r\nb\nc}", u"abc"},
        ReadCase{"EscapedSymbols", "{\\rtf1 \\\\x\\{y\\}}", u"\\x{y}"},
        ReadCase{"SpecialSymbols", "{\\rtf1 a\\~b\\_c\\emdash\\lquote x\\rquote}",
                 u"a\u00A0b\u2011c\u2014\u2018x\u2019"},
        ReadCase{"ParametersAndDelimiters", "{\\rtf1\\fs-24 x\\b0y\\b  z\\i1\\i0 w}", u"xy zw"},
        ReadCase{"FormattingGroups", "{\\rtf1 a{\\b b{\\i c}d}e}", u"abcde"},
        ReadCase{"Destinations",
                 "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fnil\\fcharset134 SimSun;}}"
                 "{\\colortbl ;\\red255\\green0\\blue0;}"
                 "{\\stylesheet{\\s0 Normal;}}{\\info{\\title T}{\\author A}}"
                 "{\\*\\generator Riched20 10.0;}\\viewkind4\\uc1\\pard\\f0\\fs18 "
                 "<%eval%>{\\pict\\pngblip 89504e47}{\\*\\unknown hidden}\\par}",
                 u"<%eval%>\r\n"},
        ReadCase{"FieldShowsResultOnly", "{\\rtf1 {\\field{\\*\\fldinst HYPERLINK \"x\"}{\\fldrslt link}}}", u"link"},
        ReadCase{"BinaryDataSkipped", "{\\rtf1 a{\\pict\\bin5 }{\\x}}b\\bin2 \\\\c}", u"abc"},
        ReadCase{"GbkByDefault", "{\\rtf1 \\'c4\\'be\\'c2\\'ed}", u"木马"},
        ReadCase{"GbkNamed", "{\\rtf1\\ansi\\ansicpg936 \\'c4\\'be\\'c2\\'ed}", u"木马"},
        ReadCase{"GbkRawBytes", "{\\rtf1 \xC4\xBE\\'c2\\'ed}", u"木马"},
        ReadCase{"OtherDocumentCodePage", "{\\rtf1\\ansi\\ansicpg1252 caf\\'e9}", u"café"},
        ReadCase{"FontCharsets",
                 "{\\rtf1\\ansi\\ansicpg936{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}"
                 "{\\f1\\fnil\\fcharset134 SimSun;}}\\f0 caf\\'e9 \\f1\\'c4\\'be{\\f0\\'e9}\\'c2\\'ed}",
                 u"café 木é马"},
        ReadCase{"NulByte", "{\\rtf1 GIF89a\\'00\\'01x}", u"GIF89a\0\x01x"s},
        ReadCase{"Unicode", "{\\rtf1\\uc1 \\u26408?\\u39532?}", u"木马"},
        ReadCase{"UnicodeNegative", "{\\rtf1 \\u-1?\\u-10179?\\u-8704?}", u"\uFFFF\U0001F600"},
        ReadCase{"UnicodeFallbackBytes", "{\\rtf1\\uc2 \\u26408\\'c4\\'be x}", u"木 x"},
        ReadCase{"UnicodeFallbackSymbol", "{\\rtf1\\uc2 \\u26408\\{\\'3fx}", u"木x"},
        ReadCase{"UnicodeNoFallback", "{\\rtf1\\uc0 \\u26408 x}", u"木x"},
        ReadCase{"UnicodeFallbackEndsAtGroup", "{\\rtf1\\uc3 {\\u26408 ?}x}", u"木x"},
        ReadCase{"UnicodeCountScopedToGroup", "{\\rtf1{\\uc2 \\u26408??}\\u39532?x}", u"木马x"},
        ReadCase{"TextAfterDocumentIgnored", "{\\rtf1 a}b", u"a"},
        ReadCase{"Truncated", "{\\rtf1 abc{\\b def", u"abcdef"}, ReadCase{"TruncatedControl", "{\\rtf1 ab\\", u"ab"},
        ReadCase{"TruncatedHex", "{\\rtf1 ab\\'", u"ab"}, ReadCase{"TruncatedBinary", "{\\rtf1 ab\\bin999 xyz", u"ab"},
        ReadCase{"TruncatedDoubleByte", "{\\rtf1 ab\\'c4", u"ab\uFFFD"},
        ReadCase{"HugeParameters", "{\\rtf1\\uc99999999999999999999 \\u99999999999999999999 abc}x\\u65 }", u"\uFFFF"},
        ReadCase{"LongControlWord", "{\\rtf1 \\" + std::string(1000, 'x') + " a}", u"a"}),
    PrintName);

// The input must begin with exactly {\rtf: a shorter start, a leading space or byte order mark,
// capitals or a missing brace each give no value, which differs from an empty text.
TEST(ReadRichText, RejectsWhatIsNotRichText) {
  for (const std::string& bytes :
       {""s, "{\\rt"s, "{ \\rtf1 a}"s, "{\\RTF1 a}"s, "\xEF\xBB\xBF{\\rtf1 a}"s, "\\rtf1 a}"s}) {
    EXPECT_FALSE(ReadRichText(bytes).has_value()) << bytes;
  }
  // The five bytes alone are enough, with no version digit, content or closing brace.
  EXPECT_TRUE(ReadRichText("{\\rtf").has_value());
}

// A reader that called itself once per group could run out of stack at this depth.
TEST(ReadRichText, SurvivesAMillionNestedGroups) {
  const std::string open(1'000'000, '{');
  const std::string close(1'000'000, '}');
  EXPECT_EQ(ReadRichText("{\\rtf1 a" + open + "b" + close + "c}"), u"abc");
  // Never closed: what was read is kept.
  EXPECT_EQ(ReadRichText("{\\rtf1 a" + open + "b"), u"ab");
  // Hidden destinations deep down still end where their group ends.
  std::string nested = "{\\rtf1 a";
  // Each level opens another hidden destination, so b may show only after all 10,000 are closed.
  for (int i = 0; i < 10'000; ++i) nested += "{\\info x";
  for (int i = 0; i < 10'000; ++i) nested += "}";
  EXPECT_EQ(ReadRichText(nested + "b}"), u"ab");
}

// What the rich-text control saves for a text.
struct RenderCase {
  const char* name;
  std::u16string text;
  std::string body;  // what follows the header, before the closing "}"
};

std::string PrintRenderName(const testing::TestParamInfo<RenderCase>& info) { return info.param.name; }

class RenderRichTextTest : public testing::TestWithParam<RenderCase> {};

// Returns what lies between the first "\fs18 " (six characters, the space being the delimiter) and
// the last "}" with its line break. If either is absent, the placeholder makes the comparison fail
// visibly.
std::string BodyOf(const std::string& rtf) {
  const std::size_t start = rtf.find("\\fs18 ");
  const std::size_t end = rtf.rfind("}\r\n");
  if (start == std::string::npos || end == std::string::npos) return "<no body>";
  return rtf.substr(start + 6, end - start - 6);
}

TEST_P(RenderRichTextTest, RendersAndReadsBack) {
  const std::string rtf = RenderRichText(GetParam().text);
  EXPECT_TRUE(rtf.starts_with("{\\rtf1\\ansi\\ansicpg936"));
  EXPECT_TRUE(rtf.ends_with("}\r\n"));
  EXPECT_EQ(BodyOf(rtf), GetParam().body);
  // A raw NUL would end the text when the plain box reads this output, so NUL has to appear as
  // \'00.
  EXPECT_EQ(rtf.find('\0'), std::string::npos);
  EXPECT_EQ(ReadRichText(rtf), GetParam().text);
}

// Units outside the code page are written as signed 16-bit numbers: 0xFFFF becomes -1, and the
// lone surrogate 0xD800 becomes 55296 - 65536 = -10240. The "?" after each is its fallback, which
// the reader drops; in the last case the second "?" is therefore the text's own.
INSTANTIATE_TEST_SUITE_P(
    Texts, RenderRichTextTest,
    testing::Values(RenderCase{"Empty", u"", ""},
                    RenderCase{"Ascii", u"<?php eval($_POST['x']);?>", "<?php eval($_POST['x']);?>"},
                    RenderCase{"Escapes", u"a\\b{c}", "a\\\\b\\{c\\}"},
                    RenderCase{"LineBreaksAndTabs", u"a\r\nb\tc\r\n", "a\\par\r\nb\\tab c\\par\r\n"},
                    RenderCase{"Gbk", u"木马", "\\'c4\\'be\\'c2\\'ed"}, RenderCase{"Euro", u"€", "\\'80"},
                    RenderCase{"ControlCharacters", u"\0\x01\x1F"s, "\\'00\\'01\\'1f"},
                    RenderCase{"NotInCodePage", u"\u0628\uFFFF", "\\u1576?\\u-1?"},
                    RenderCase{"Surrogates", u"\U0001F600\xD800", "\\u-10179?\\u-8704?\\u-10240?"},
                    RenderCase{"UnicodeBeforeQuestionMark", u"\u0628?", "\\u1576??"}),
    PrintRenderName);

TEST(RenderRichText, EveryCodeUnitReadsBack) {
  std::u16string all;
  // The counter is wider than 16 bits because a char16_t could never exceed 0xFFFF and the loop
  // would not end.
  for (char32_t c = 0; c <= 0xFFFF; ++c) {
    // CR and LF are left out since a lone one is rendered as a paragraph and reads back as the
    // pair CR LF.
    if (c != u'\r' && c != u'\n') all.push_back(static_cast<char16_t>(c));
  }
  const std::string rtf = RenderRichText(all);
  EXPECT_EQ(rtf.find('\0'), std::string::npos);
  EXPECT_EQ(ReadRichText(rtf), all);
}

TEST(RenderRichText, LoneLineBreaksBecomeParagraphs) {
  EXPECT_EQ(BodyOf(RenderRichText(u"a\rb\nc")), "a\\par\r\nb\\par\r\nc");
}

// The second pass: a GIF89 file with script after its binary header. The
// plain-text box read of the raw bytes stops at the first NUL; read from the
// saved rich text it sees the script.
TEST(SecondPass, ScriptAfterBinaryHeaderStaysVisible) {
  const std::string script = "<?php @eval($_POST[\"cmd\"]);?>";
  // The s suffix keeps the bytes after the first NUL, which a plain literal would lose on
  // conversion to a string.
  const std::string file = "GIF89a\x01\x00\x01\x00\x80\x00\x00\xFF\xFF\xFF\x00\x00\x00!\xF9\x04"s + script + "\r\n\x3B";
  EXPECT_EQ(ReadPlainBoxText(file), u"GIF89a\x01");

  const std::u16string first_pass = LoadFirstPassText(file);
  // The first pass keeps the NUL as the eighth character, so the renderer still receives
  // everything behind it.
  ASSERT_EQ(first_pass.substr(0, 8), u"GIF89a\x01\0"s);
  const std::u16string second_pass = ReadPlainBoxText(RenderRichText(first_pass));
  // The script can be searched for verbatim because it has no backslash or brace, which the
  // renderer would escape.
  EXPECT_NE(second_pass.find(u"<?php @eval($_POST[\"cmd\"]);?>"), std::u16string::npos)
      << "second pass text lost the script";
  // The plain box shows the rich text's source and does not interpret it, so header and escapes
  // are part of what is searched.
  EXPECT_TRUE(second_pass.starts_with(u"{\\rtf1"));
  EXPECT_NE(second_pass.find(u"GIF89a\\'01\\'00\\'01"), std::u16string::npos);
}

}  // namespace
}  // namespace vestrel
