// Databases that nobody wrote on purpose: huge lines and binary junk load
// without failing, and give what the line rules say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "scanner/scanner.h"
#include "signatures/database_encoder.h"
#include "signatures/database_lines.h"
#include "signatures/loading.h"

namespace vestrel {
namespace {

constexpr char kPassword[] = "plumbrowerz";

TEST(HostileDatabase, AHugeLineOfDigitsIsOneSignature) {
  // 8 MiB of digits: half a million blocks in one line.
  const std::string huge(8u << 20, 'A');
  const SignatureList list = DecryptDatabaseSignatures(huge + "\r\n" + EncryptHexLine("abc", kPassword), kPassword);
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list.back(), u"abc");
  // Every block decrypts alike; the text is the block's bytes up to a zero
  // byte, repeated, so it is never longer than the line's bytes.
  EXPECT_LE(list.front().size(), huge.size() / 2);
}

TEST(HostileDatabase, AHugeLineOfJunkIsOneEmptySignature) {
  std::string junk(8u << 20, 'x');
  EXPECT_EQ(DecryptDatabaseSignatures(junk, kPassword), (SignatureList{u""}));
  junk.back() = '\xFF';  // and a byte that is no character
  EXPECT_EQ(DecryptDatabaseSignatures("\xFF\xFE" + junk, kPassword), (SignatureList{u""}));
}

TEST(HostileDatabase, BinaryJunkGivesAtMostOneSignaturePerLineBreak) {
  std::string junk(4u << 20, '\0');
  std::uint32_t state = 12345;
  for (char& c : junk) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
    if (c == '\0') c = '\x01';  // a NUL would end the text early
  }
  const auto breaks =
      static_cast<std::size_t>(std::count(junk.begin(), junk.end(), '\n') + std::count(junk.begin(), junk.end(), '\r'));
  for (const std::string& file : {junk, "\xEF\xBB\xBF" + junk, "\xFE\xFF" + junk}) {
    const SignatureList list = DecryptDatabaseSignatures(file, kPassword);
    EXPECT_LE(list.size(), breaks + 2);
  }
}

TEST(HostileDatabase, TheListCanBeBoundedEvenWhenDecryptedLineBreaksMultiplyIt) {
  const std::string breaks = EncryptHexLine("\n\n\n\n\n\n\n\n", kPassword) + "\r\n";  // 9 items
  EXPECT_EQ(DecryptDatabaseSignaturesUpTo(breaks, kPassword, 9)->size(), 9u);
  EXPECT_FALSE(DecryptDatabaseSignaturesUpTo(breaks + breaks, kPassword, 17).has_value());
  EXPECT_EQ(DecryptDatabaseSignatures(breaks + breaks, kPassword).size(), 18u);
}

TEST(HostileDatabase, NoCharacterBeyondAsciiEncodesAsHexadecimalDigits) {
  // Lines with such characters are taken as undecodable without converting
  // them; this holds because code page 936 writes each of them with at least
  // one byte that is no hexadecimal digit.
  auto hexDigit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (char32_t c = 0x80; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string bytes = AnsiEncode(std::u16string(1, static_cast<char16_t>(c)));
    ASSERT_FALSE(!bytes.empty() && std::all_of(bytes.begin(), bytes.end(), hexDigit)) << std::hex << unsigned(c);
  }
  for (std::u16string odd :
       {std::u16string(u"\U0001F600"), std::u16string(1, u'\xD800'), std::u16string(1, u'\xDC00')}) {
    const std::string bytes = AnsiEncode(odd);
    EXPECT_FALSE(!bytes.empty() && std::all_of(bytes.begin(), bytes.end(), hexDigit));
  }
}

// Found by fuzzing: a UTF-16 line of U+FEFF (a second byte-order mark) and
// hexadecimal digits. Its code page 936 form must keep a mark in place of
// the U+FEFF, as it does for every character the code page lacks, so the line
// stays undecodable (an empty signature) however it is read.
TEST(HostileDatabase, AnInvisibleCharacterBeforeDigitsKeepsTheLineUndecodable) {
  const std::string file = std::string(
      "\xFF\xFE\xFF\xFE"
      "1\0"
      "4\0",
      8);
  EXPECT_EQ(DecryptDatabaseSignatures(file, ""), SignatureList{u""});
  for (const char16_t invisible : {u'\uFEFF', u'\u200B', u'\u00AD', u'\u2060'}) {
    EXPECT_EQ(AnsiEncode(std::u16string(1, invisible) + u"14"), "?14") << std::hex << unsigned(invisible);
  }
}

}  // namespace
}  // namespace vestrel
