// DES as FIPS 46-3 defines it. The tables below number bits from 1, bit 1
// being the most significant bit, exactly as the standard prints them. The
// S-boxes and the permutation P are folded into eight 64-entry tables once.
#include "signatures/des.h"

#include <bit>
#include <cstddef>

namespace vestrel {
namespace {

// Tables inverts this table to get the final permutation, so a changed entry alters both ends of
// the cipher together.
constexpr std::uint8_t kInitialPermutation[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                                  62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                                  57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                                  61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// Works on the eight S-box outputs joined into 32 bits. Entry 9 is 1, so the top bit of S-box 1's
// output ends up as bit 9.
constexpr std::uint8_t kPermutationP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// No multiple of 8 occurs here, which is how the parity bits drop out. The first 28 entries make
// half c of the key schedule, the last 28 half d.
constexpr std::uint8_t kPermutedChoice1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1, 58, 50, 42, 34, 26, 18, 10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22, 14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4};

// Picks from the 56 bits of c followed by d. The first 24 entries stay within 1 to 28, so c alone
// feeds S-boxes 1 to 4 and d the other four.
constexpr std::uint8_t kPermutedChoice2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                               26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                               51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Left rotations applied before each round key is drawn. They add up to 28, a full turn of a
// 28-bit half.
constexpr std::uint8_t kKeyShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr std::uint8_t kSBoxes[8][4][16] = {{{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
                                             {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
                                             {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
                                             {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
                                            {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
                                             {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
                                             {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
                                             {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
                                            {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
                                             {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
                                             {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
                                             {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
                                            {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
                                             {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
                                             {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
                                             {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
                                            {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
                                             {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
                                             {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
                                             {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
                                            {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
                                             {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
                                             {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
                                             {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
                                            {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
                                             {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
                                             {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
                                             {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
                                            {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
                                             {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
                                             {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
                                             {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// Output bit k (1-based, of an outBits-wide value) = input bit table[k-1]
// (1-based, of an inBits-wide value); bit 1 is the most significant.
std::uint64_t Permute(std::uint64_t in, const std::uint8_t* table, int inBits, int outBits) {
  std::uint64_t out = 0;
  for (int k = 0; k < outBits; ++k) {
    // Bit n sits inBits - n places above the lowest bit: entry 58 of a 64-bit input means a shift
    // by 6. Entries must lie in 1 to inBits.
    out = (out << 1) | ((in >> (inBits - table[k])) & 1u);
  }
  return out;
}

struct Tables {
  std::uint8_t finalPermutation[64];
  // spBox[i][v]: the output of S-box i+1 for the 6-bit input v, placed in
  // its four bit positions and sent through P.
  std::uint32_t spBox[8][64];

  Tables() {
    // Inverts the initial permutation: its first entry is 58, so finalPermutation[57] becomes 1
    // and bit 1 goes back to position 58.
    for (int k = 0; k < 64; ++k) finalPermutation[kInitialPermutation[k] - 1] = static_cast<std::uint8_t>(k + 1);
    for (int box = 0; box < 8; ++box) {
      for (unsigned v = 0; v < 64; ++v) {
        // The outer two of the six bits choose the row, the inner four the column. For v = 33
        // (binary 100001) that is row 3, column 0, which in S-box 1 holds 15.
        const unsigned row = ((v >> 4) & 2u) | (v & 1u);
        const unsigned column = (v >> 1) & 0xFu;
        // S-box 1 fills the top four bits (shift 28), S-box 8 the lowest four (shift 0). As no two
        // boxes share a bit, Crypt can XOR the permuted entries and get P of the whole word.
        const std::uint64_t placed = std::uint64_t{kSBoxes[box][row][column]} << (28 - 4 * box);
        spBox[box][v] = static_cast<std::uint32_t>(Permute(placed, kPermutationP, 32, 32));
      }
    }
  }
};

// The tables don't depend on the key, so all ciphers share one instance. It is built on the first
// call, and C++ guarantees that concurrent first calls build it once.
const Tables& SharedTables() {
  static const Tables tables;
  return tables;
}

std::uint64_t ToWord(const DesBlock& block) {
  std::uint64_t word = 0;
  for (std::uint8_t byte : block) word = (word << 8) | byte;
  return word;
}

DesBlock ToBlock(std::uint64_t word) {
  DesBlock block;
  for (int i = 7; i >= 0; --i) {
    block[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(word & 0xFFu);
    word >>= 8;
  }
  return block;
}

std::uint32_t Rotate28(std::uint32_t half, int count) {
  // Expects half below 2^28. The mask drops what moved past bit 28, after the right shift has
  // brought it in at the bottom: 0x8000001 rotated by 1 gives 0x0000003.
  return ((half << count) | (half >> (28 - count))) & 0x0FFFFFFFu;
}

}  // namespace

Des::Des(const std::array<std::uint8_t, 8>& key) {
  const std::uint64_t permuted = Permute(ToWord(key), kPermutedChoice1, 64, 56);
  std::uint32_t c = static_cast<std::uint32_t>(permuted >> 28) & 0x0FFFFFFFu;
  std::uint32_t d = static_cast<std::uint32_t>(permuted) & 0x0FFFFFFFu;
  for (int round = 0; round < 16; ++round) {
    // The rotations accumulate: each round goes on from the halves the previous one left, so the
    // round keys must be made in order.
    c = Rotate28(c, kKeyShifts[round]);
    d = Rotate28(d, kKeyShifts[round]);
    const std::uint64_t cd = (std::uint64_t{c} << 28) | d;
    const std::uint64_t roundKey = Permute(cd, kPermutedChoice2, 56, 48);
    for (int group = 0; group < 8; ++group) {
      // Group 0 is the top six bits (shift 42), group 7 the lowest six (shift 0), matching the
      // S-box order that Crypt indexes by.
      roundKeys_[static_cast<std::size_t>(round)][static_cast<std::size_t>(group)] =
          static_cast<std::uint8_t>((roundKey >> (42 - 6 * group)) & 0x3Fu);
    }
  }
}

// Runs the 16 Feistel rounds for both directions. A round changes one half by a value computed
// from the other, so the same steps with the round keys in reverse order undo it, and f itself
// never needs an inverse.
DesBlock Des::Crypt(const DesBlock& block, bool decrypt) const {
  const Tables& tables = SharedTables();
  const std::uint64_t permuted = Permute(ToWord(block), kInitialPermutation, 64, 64);
  std::uint32_t left = static_cast<std::uint32_t>(permuted >> 32);
  std::uint32_t right = static_cast<std::uint32_t>(permuted);
  for (int round = 0; round < 16; ++round) {
    const RoundKey& key = roundKeys_[static_cast<std::size_t>(decrypt ? 15 - round : round)];
    std::uint32_t f = 0;
    for (int group = 0; group < 8; ++group) {
      // The expansion E gives group i the bits 4i .. 4i+5 of R, wrapping
      // around (bit 0 being bit 32): a rotation brings them to the top.
      const unsigned expanded = std::rotl(right, (4 * group + 31) % 32) >> 26;
      // Group 0 rotates by 31, putting bit 32 on top followed by bits 1 to 5; group 1 rotates by
      // 3, so bit 4 leads. Both operands have six bits, which keeps the index below 64.
      f ^= tables.spBox[group][expanded ^ key[static_cast<std::size_t>(group)]];
    }
    // Computed before left is overwritten, since the new right half needs the old left one.
    const std::uint32_t next = left ^ f;
    left = right;
    right = next;
  }
  // The halves are joined in swapped order, cancelling the exchange at the end of round 16.
  // Without this, running the rounds with reversed keys would not decrypt.
  const std::uint64_t preOutput = (std::uint64_t{right} << 32) | left;
  return ToBlock(Permute(preOutput, tables.finalPermutation, 64, 64));
}

DesBlock Des::Encrypt(const DesBlock& block) const { return Crypt(block, false); }
DesBlock Des::Decrypt(const DesBlock& block) const { return Crypt(block, true); }

namespace {
template <typename BlockFunction>
void Ecb(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, BlockFunction crypt) {
  // Stops at the last block that fits both spans; leftover bytes of a length that is no multiple
  // of 8 are neither read nor written.
  for (std::size_t offset = 0; offset + 8 <= in.size() && offset + 8 <= out.size(); offset += 8) {
    DesBlock block;
    // The block is copied out before its result is written, which lets in and out be the same
    // buffer.
    for (std::size_t i = 0; i < 8; ++i) block[i] = in[offset + i];
    const DesBlock result = crypt(block);
    for (std::size_t i = 0; i < 8; ++i) out[offset + i] = result[i];
  }
}
}  // namespace

void Des::EncryptEcb(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const {
  Ecb(in, out, [this](const DesBlock& b) { return Encrypt(b); });
}

void Des::DecryptEcb(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const {
  Ecb(in, out, [this](const DesBlock& b) { return Decrypt(b); });
}

}  // namespace vestrel
