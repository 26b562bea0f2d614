// How a database file's content becomes the signature list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scanner/scanner.h"
#include "signatures/database_encoder.h"
#include "signatures/database_lines.h"

namespace vestrel {
namespace {

constexpr char kPassword[] = "plumbrowerz";

std::string LineFor(std::string_view plainBytes) { return EncryptHexLine(plainBytes, kPassword); }

// A database file of the given plain lines, each encrypted, joined by
// lineBreak and (when finalBreak) ended by one.
std::string Database(const std::vector<std::string>& plainLines, std::string_view lineBreak = "\r\n",
                     bool finalBreak = true) {
  std::string file;
  for (std::size_t i = 0; i < plainLines.size(); ++i) {
    file += LineFor(plainLines[i]);
    if (i + 1 < plainLines.size() || finalBreak) file += lineBreak;
  }
  return file;
}

// What loading does, both ways: the joined text split again, and the
// line-by-line list; they must always agree.
SignatureList Load(std::string_view file) {
  const SignatureList viaText = SplitSignatureText(DecryptDatabaseText(file, kPassword));
  const SignatureList direct = DecryptDatabaseSignatures(file, kPassword);
  EXPECT_EQ(viaText, direct);
  return direct;
}

const SignatureList kAbcXyz = {u"abc", u"xyz"};

TEST(LoadingRules, LineBreaksOfAnyKindAndAMissingFinalBreakGiveTheSameList) {
  EXPECT_EQ(Load(Database({"abc", "xyz"}, "\r\n")), kAbcXyz);
  EXPECT_EQ(Load(Database({"abc", "xyz"}, "\n")), kAbcXyz);
  EXPECT_EQ(Load(Database({"abc", "xyz"}, "\r")), kAbcXyz);
  EXPECT_EQ(Load(Database({"abc", "xyz"}, "\r\n", false)), kAbcXyz);
  EXPECT_TRUE(Load("").empty());
}

TEST(LoadingRules, EmptyAndUndecodableLinesBecomeEmptySignatures) {
  const std::string file = LineFor("abc") + "\r\n\r\n" + "not hex\r\n" + LineFor("xyz") + "\r\n\r\n";
  EXPECT_EQ(Load(file), (SignatureList{u"abc", u"", u"", u"xyz", u""}));
}

TEST(LoadingRules, ADecryptedLineBreakMakesSeveralItems) {
  EXPECT_EQ(Load(Database({"ab\r\ncd", "xyz"})), (SignatureList{u"ab", u"cd", u"xyz"}));
  EXPECT_EQ(Load(Database({"ab\ncd\ref"})), (SignatureList{u"ab", u"cd", u"ef"}));
  // A decrypted CR at the end meets the joining CR LF: an empty item follows.
  EXPECT_EQ(Load(Database({"ab\r", "xyz"})), (SignatureList{u"ab", u"", u"xyz"}));
  // A decrypted LF at the start ends the previous (empty) item.
  EXPECT_EQ(Load(Database({"abc", "\nxyz"})), (SignatureList{u"abc", u"", u"xyz"}));
}

TEST(LoadingRules, ANulInTheFileEndsItsText) {
  const std::string cut = LineFor("abc") + "\r\n" + std::string(1, '\0') + LineFor("xyz") + "\r\n";
  EXPECT_EQ(Load(cut), (SignatureList{u"abc"}));
  // A NUL inside a line leaves the start of that line, which is then a
  // shorter line of digits.
  const std::string twoBlocks = LineFor("abcdefghijk");
  const std::string inside = twoBlocks.substr(0, 16) + std::string(1, '\0') + twoBlocks.substr(16) + "\r\n";
  EXPECT_EQ(Load(inside), (SignatureList{u"abcdefgh"}));
}

std::string Utf16(std::u16string_view text, bool bigEndian) {
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}

TEST(LoadingRules, AByteOrderMarkSelectsUtf8OrUtf16) {
  const std::string plain = Database({"abc", "xyz"});
  std::u16string wide(plain.begin(), plain.end());
  EXPECT_EQ(Load("\xEF\xBB\xBF" + plain), kAbcXyz);
  EXPECT_EQ(Load(Utf16(wide, false)), kAbcXyz);
  EXPECT_EQ(Load(Utf16(wide, true)), kAbcXyz);
  // An odd last byte of a UTF-16 file is no character.
  EXPECT_EQ(Load(Utf16(wide, false) + "7"), kAbcXyz);
  // A NUL character ends a UTF-16 text too.
  std::u16string cut = wide;
  cut.insert(cut.find(u'\n') + 1, 1, u'\0');
  EXPECT_EQ(Load(Utf16(cut, false)), (SignatureList{u"abc"}));
  // The mark is no part of the first line: without it the first line would
  // start with non-digits and be an empty signature.
  EXPECT_EQ(Load("\xEF\xBB" + plain)[0], u"");
}

TEST(LoadingRules, SignatureBytesAreCodePage936) {
  const std::u16string trojan = u"\u6728\u9A6C";  // 木马
  const std::string bytes = AnsiEncode(trojan);
  ASSERT_EQ(bytes, "\xC4\xBE\xC2\xED");
  EXPECT_EQ(Load(Database({bytes, "abc"})), (SignatureList{trojan, u"abc"}));
}

TEST(LoadingRules, NonAsciiDigitsInTheFileAreNoDigits) {
  // Full-width digits and letters look like hexadecimal but are not.
  const std::string fullWidth = Utf8Encode(u"\uFF10\uFF11\uFF21\uFF22");
  EXPECT_EQ(Load("\xEF\xBB\xBF" + fullWidth + "\r\n" + LineFor("abc") + "\r\n"), (SignatureList{u"", u"abc"}));
  EXPECT_EQ(Load(AnsiEncode(u"\uFF10\uFF11") + "\r\n"), (SignatureList{u""}));
}

TEST(SplitSignatureText, SplitsAtEveryKindOfBreakAndStopsAtNul) {
  EXPECT_EQ(SplitSignatureText(u"a\r\nb\nc\rd"), (SignatureList{u"a", u"b", u"c", u"d"}));
  EXPECT_EQ(SplitSignatureText(u"a\r\n"), (SignatureList{u"a"}));
  EXPECT_EQ(SplitSignatureText(u"a\r\n\r\n"), (SignatureList{u"a", u""}));
  EXPECT_EQ(SplitSignatureText(u"a\n\rb"), (SignatureList{u"a", u"", u"b"}));
  EXPECT_EQ(SplitSignatureText(std::u16string(u"a\r\nb\0c\r\n", 8)), (SignatureList{u"a", u"b"}));
  EXPECT_TRUE(SplitSignatureText(u"").empty());
}

TEST(EncodeSignatureList, WritesUpperCaseHexLinesEndedByCrLfAndSkipsComments) {
  const EncodedDatabase encoded =
      EncodeSignatureList("\xEF\xBB\xBF# comment\r\nabc\r\n\r\n   \n#another\neval(base64_decode(\nxyz", kPassword);
  EXPECT_TRUE(encoded.problems.empty());
  EXPECT_EQ(encoded.signatureCount, 3u);
  EXPECT_EQ(encoded.fileBytes,
            LineFor("abc") + "\r\n" + LineFor("eval(base64_decode(") + "\r\n" + LineFor("xyz") + "\r\n");
  for (char c : encoded.fileBytes) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '\r' || c == '\n') << int(c);
  }
  EXPECT_EQ(Load(encoded.fileBytes), (SignatureList{u"abc", u"eval(base64_decode(", u"xyz"}));
}

TEST(EncodeSignatureList, ReportsLinesThatCodePage936CannotHold) {
  const EncodedDatabase encoded = EncodeSignatureList("abc\n\xF0\x9F\x98\x80 shell\nbad \xFF utf8\nxyz\n", kPassword);
  EXPECT_EQ(encoded.signatureCount, 2u);
  ASSERT_EQ(encoded.problems.size(), 2u);
  EXPECT_EQ(encoded.problems[0].lineNumber, 2u);
  EXPECT_EQ(encoded.problems[1].lineNumber, 3u);
  // Chinese text is fine.
  const EncodedDatabase chinese = EncodeSignatureList("\xE6\x9C\xA8\xE9\xA9\xAC\n", kPassword);
  EXPECT_TRUE(chinese.problems.empty());
  EXPECT_EQ(Load(chinese.fileBytes), (SignatureList{u"\u6728\u9A6C"}));
}

}  // namespace
}  // namespace vestrel
