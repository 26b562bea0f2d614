/*
 * Checks the DES cipher against published vectors and against itself. Keys and texts are written
 * as 64-bit numbers and turned into byte blocks by one helper, so a wrong byte order there would
 * break the published answers too. Other tests cover whole buffers, the key's parity bits, and
 * round trips over generated data.
 */
#include "signatures/des.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vestrel {
namespace {

// Stores the most significant byte first by peeling low bytes off into falling indexes:
// 0x0123456789ABCDEF gives block[0] = 0x01 and block[7] = 0xEF.
DesBlock Block(std::uint64_t value) {
  DesBlock block;
  for (int i = 7; i >= 0; --i) {
    block[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  return block;
}

struct KnownAnswer {
  std::uint64_t key, plain, cipher;
};

// Published DES test vectors: the standard's worked example, the
// variable-plaintext, variable-key, permutation and substitution tables of
// the validation suite, and the classic "Now is t" example.
const KnownAnswer kKnownAnswers[] = {
    {0x133457799BBCDFF1, 0x0123456789ABCDEF, 0x85E813540F0AB405},
    {0x0123456789ABCDEF, 0x4E6F772069732074, 0x3FA40E8A984D4815},
    {0x0101010101010101, 0x8000000000000000, 0x95F8A5E5DD31D900},
    {0x0101010101010101, 0x4000000000000000, 0xDD7F121CA5015619},
    {0x0101010101010101, 0x0000000000000001, 0x166B40B44ABA4BD6},
    {0x8001010101010101, 0x0000000000000000, 0x95A8D72813DAA94D},
    {0x4001010101010101, 0x0000000000000000, 0x0EEC1487DD8C26D5},
    {0x1046913489980131, 0x0000000000000000, 0x88D55E54F54C97B4},
    {0x7CA110454A1A6E57, 0x01A1D6D039776742, 0x690F5B0D9A26939B},
    {0x0131D9619DC1376E, 0x5CD54CA83DEF57DA, 0x7A389D10354BD271},
};

TEST(Des, PublishedKnownAnswersBothDirections) {
  for (const KnownAnswer& answer : kKnownAnswers) {
    SCOPED_TRACE(testing::Message() << std::hex << "key " << answer.key << " plain " << answer.plain);
    const Des des(Block(answer.key));
    EXPECT_EQ(des.Encrypt(Block(answer.plain)), Block(answer.cipher));
    EXPECT_EQ(des.Decrypt(Block(answer.cipher)), Block(answer.plain));
  }
}

TEST(Des, EcbEncryptsEachBlockOnItsOwn) {
  // "Now is the time for all " under 0123456789ABCDEF.
  const std::string text = "Now is the time for all ";
  std::vector<std::uint8_t> data(text.begin(), text.end());
  const Des des(Block(0x0123456789ABCDEF));
  // Input and output are the same buffer, so this also covers working in place. The 24 bytes make
  // three blocks; the first, "Now is t", must give the second known answer, 3FA40E8A984D4815.
  des.EncryptEcb(data, data);
  const std::vector<std::uint8_t> expected = {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15, 0x6A, 0x27, 0x17, 0x87,
                                              0xAB, 0x88, 0x83, 0xF9, 0x89, 0x3D, 0x51, 0xEC, 0x4B, 0x56, 0x3B, 0x53};
  EXPECT_EQ(data, expected);
  des.DecryptEcb(data, data);
  EXPECT_EQ(std::string(data.begin(), data.end()), text);
}

TEST(Des, ParityBitsOfTheKeyAreIgnored) {
  const Des withParity(Block(0x133457799BBCDFF1));
  // The mask clears the lowest bit of each key byte: 0x13 becomes 0x12, while 0x34 is already
  // even.
  const Des withoutParity(Block(0x133457799BBCDFF1 & 0xFEFEFEFEFEFEFEFE));
  EXPECT_EQ(withoutParity.Encrypt(Block(0x0123456789ABCDEF)), Block(0x85E813540F0AB405));
  EXPECT_EQ(withParity.Encrypt(Block(0x1122334455667788)), withoutParity.Encrypt(Block(0x1122334455667788)));
}

TEST(Des, DecryptUndoesEncryptForManyKeysAndBlocks) {
  // The fixed seed repeats the same keys and blocks on each run. It must not be zero, because
  // shifts and XORs would keep it zero.
  std::uint64_t state = 0x9E3779B97F4A7C15;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 200; ++i) {
    const Des des(Block(next()));
    const DesBlock plain = Block(next());
    const DesBlock cipher = des.Encrypt(plain);
    EXPECT_NE(cipher, plain);
    EXPECT_EQ(des.Decrypt(cipher), plain);
  }
}

}  // namespace
}  // namespace vestrel
