// Key derivation and the decryption of single database lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "signatures/database_encoder.h"
#include "signatures/des.h"
#include "signatures/hex_line.h"

namespace vestrel {
namespace {

TEST(DeriveDesKey, AddsPasswordBytesIntoKeyPositionsByIndexModuloEight) {
  struct Case {
    std::string password;
    DesKey key;
  };
  const Case cases[] = {
      {"", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"a", {0, 0x61, 0, 0, 0, 0, 0, 0}},
      // Shorter than eight: K0 stays zero.
      {"abcdefg", {0, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67}},
      // The eighth byte lands in K0.
      {"abcdefgh", {0x68, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67}},
      // The ninth byte is added to K1, which already holds the first.
      {"abcdefghi", {0x68, 0x61 + 0x69, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67}},
      // Sums wrap modulo 256.
      {std::string("\xFF"
                   "bcdefgh"
                   "\x02"),
       {0x68, 0x01, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67}},
      {"plumbrowerz", {0x77, 0xD5, 0xDE, 0xEF, 0x6D, 0x62, 0x72, 0x6F}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeriveDesKey(c.password), c.key) << "password \"" << c.password << "\"";
  }
}

constexpr char kPassword[] = "plumbrowerz";

// The hexadecimal line that holds exactly these plain bytes (padded with
// zero bytes to whole blocks).
std::string LineFor(std::string_view plainBytes) { return EncryptHexLine(plainBytes, kPassword); }

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

TEST(DecryptHexLine, CutsTheDecryptedBytesAtTheFirstZeroByte) {
  EXPECT_EQ(LineFor("abc").size(), 16u);
  EXPECT_EQ(DecryptHexLine(LineFor("abc"), kPassword), "abc");
  // Eight non-zero bytes: no zero byte, all eight kept.
  EXPECT_EQ(DecryptHexLine(LineFor("abcdefgh"), kPassword), "abcdefgh");
  // Bytes after a zero byte are dropped, even in later blocks.
  EXPECT_EQ(DecryptHexLine(LineFor(std::string("ab\0cdefghijk", 12)), kPassword), "ab");
  EXPECT_EQ(DecryptHexLine(LineFor("eval(base64_decode("), kPassword), "eval(base64_decode(");
}

TEST(DecryptHexLine, ParsesPairsLikeStrToIntOfDollarAndPair) {
  const std::string abc = LineFor("abc");
  struct Case {
    std::string name;
    std::string hex;
    std::string expected;
  };
  const Case cases[] = {
      {"upper case", abc, "abc"},
      {"lower case", Lower(abc), "abc"},
      {"mixed case", Lower(abc.substr(0, 8)) + abc.substr(8), "abc"},
      {"empty line", "", ""},
      {"space inside", abc.substr(0, 7) + " " + abc.substr(8), ""},
      {"leading space", " " + abc.substr(1), ""},
      {"plus sign", "+" + abc.substr(1), ""},
      {"minus sign", "-" + abc.substr(1), ""},
      {"not a digit", abc.substr(0, 15) + "G", ""},
      {"0x prefix", "0x" + abc.substr(2), ""},
      {"trailing blank", abc + " ", ""},
      {"trailing CR", abc + "\r", ""},
      {"non-ASCII byte", abc + "\xB0", ""},
      {"NUL byte", abc.substr(0, 4) + std::string(1, '\0') + abc.substr(5), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecryptHexLine(c.hex, kPassword), c.expected) << c.name;
  }
}

TEST(DecryptHexLine, AnOddLastDigitIsAByteOfItsOwnAndTheLastBlockIsZeroFilled) {
  // "...E" as a last single digit is the byte 0E, like "...0E".
  EXPECT_EQ(DecryptHexLine("0123456789ABCDE", kPassword), DecryptHexLine("0123456789ABCD0E", kPassword));
  // A short final block is filled with zero bytes.
  EXPECT_EQ(DecryptHexLine("0123456789AB", kPassword), DecryptHexLine("0123456789AB0000", kPassword));
  EXPECT_EQ(DecryptHexLine("7", kPassword), DecryptHexLine("0700000000000000", kPassword));
  // A whole block followed by a single digit: the second block is 0x0F, 0...
  const std::string abcdefgh = LineFor("abcdefgh");
  const std::string decrypted = DecryptHexLine(abcdefgh + "F", kPassword);
  EXPECT_EQ(decrypted.substr(0, 8), "abcdefgh");
  EXPECT_EQ(decrypted, DecryptHexLine(abcdefgh + "0F00000000000000", kPassword));
}

TEST(DecryptHexLine, UsesTheKeyOfThePassword) {
  const std::string line = LineFor("abc");
  EXPECT_NE(DecryptHexLine(line, "another password"), "abc");
  const Des des(DeriveDesKey(kPassword));
  const DesBlock cipher = des.Encrypt({'a', 'b', 'c', 0, 0, 0, 0, 0});
  std::string hex;
  for (std::uint8_t byte : cipher) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  EXPECT_EQ(hex, line);
}

}  // namespace
}  // namespace vestrel
