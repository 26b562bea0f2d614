#include "scanner/deep/deep_gate_squeeze.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <array>
#include <bit>
#include <cstring>
#endif

#include "scanner/deep/deep_gate_bytes.h"

namespace vestrel::deep_gate_squeeze {

#if defined(__x86_64__)
namespace {

using namespace deep_gate_bytes;

// For each mask of eight bytes, the positions of its set bits, in order
// (the rest 0x80, which pshufb reads as zero).
constexpr auto kCompactShuffles = [] {
  std::array<std::array<std::uint8_t, 8>, 256> table{};
  for (int mask = 0; mask < 256; ++mask) {
    int k = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if ((mask >> bit & 1) != 0) table[mask][k++] = static_cast<std::uint8_t>(bit);
    }
    for (; k < 8; ++k) table[mask][k] = 0x80;
  }
  return table;
}();

const bool kHaveSsse3 = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
const bool kHaveAvx2 = kHaveSsse3 && __builtin_cpu_supports("avx2");

// The bytes of ASCII that SqueezeBlock takes out or looks at, as bits of a
// nibble lookup: a byte is in a class when its low nibble's entry and its
// high nibble's entry share the class's bit. (Bytes outside ASCII are
// squeezed by their sign bit; no class uses their high nibbles.)
constexpr std::uint8_t kBlankBit = 1;       // \t to \r (high nibble 0)
constexpr std::uint8_t kQuoteBit = 2;       // space, " and ' (high nibble 2)
constexpr std::uint8_t kPunctBit = 4;       // # % & ( + . / (high nibble 2)
constexpr std::uint8_t kTagBit = 8;         // < (high nibble 3)
constexpr std::uint8_t kBackslashBit = 16;  // \ (high nibble 5)
constexpr std::uint8_t kSqueezedBits = kBlankBit | kQuoteBit | kBackslashBit;
constexpr std::uint8_t kSpecialBits = kPunctBit | kTagBit | kBackslashBit;
struct NibbleTables {
  std::array<std::uint8_t, 16> low{}, high{};
};
constexpr NibbleTables kNibbles = [] {
  NibbleTables t;
  const auto add = [&t](unsigned char b, std::uint8_t bit) {
    t.low[b & 15] |= bit;
    t.high[b >> 4] |= bit;
  };
  for (unsigned char b = '\t'; b <= '\r'; ++b) add(b, kBlankBit);
  for (const unsigned char b : {' ', '"', '\''}) add(b, kQuoteBit);
  for (const unsigned char b : {'#', '%', '&', '(', '+', '.', '/'}) add(b, kPunctBit);
  add('<', kTagBit);
  add('\\', kBackslashBit);
  return t;
}();
// Each class lives in one high nibble, so no byte outside a class can
// borrow its bits from two different members.
static_assert([] {
  for (int b = 0; b < 128; ++b) {
    const auto c = static_cast<unsigned char>(b);
    const std::uint8_t bits = kNibbles.low[c & 15] & kNibbles.high[c >> 4];
    const bool squeezed = IsBlank(c) || c == '"' || c == '\'' || c == '\\';
    const bool special =
        c == '\\' || c == '/' || c == '#' || c == '%' || c == '(' || c == '<' || c == '.' || c == '+' || c == '&';
    if (((bits & kSqueezedBits) != 0) != squeezed || ((bits & kSpecialBits) != 0) != special) return false;
  }
  return true;
}());

// Squeezes one block of sixteen bytes into o (all sixteen may be written;
// o moves on past the kept ones). keep: the bytes kept; special: the bytes
// that need a closer look (a backslash, comment or tag opener, %, "(", or a
// concatenation operator); wide is set when a byte outside ASCII was met.
__attribute__((target("ssse3,popcnt"), always_inline)) inline void SqueezeBlock(const unsigned char* s, char*& o,
                                                                                unsigned& keep, unsigned& specials,
                                                                                bool& wide) {
  const auto all = [](char c) { return _mm_set1_epi8(c); };
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i lowTable = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.low.data()));
  const __m128i highTable = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.high.data()));
  const __m128i nibble = all(0x0F);
  // Bytes outside ASCII have high nibbles that no class uses.
  const __m128i classes = _mm_and_si128(_mm_shuffle_epi8(lowTable, _mm_and_si128(v, nibble)),
                                        _mm_shuffle_epi8(highTable, _mm_and_si128(_mm_srli_epi16(v, 4), nibble)));
  const __m128i zero = _mm_setzero_si128();
  const auto outside = static_cast<unsigned>(_mm_movemask_epi8(v));
  specials =
      ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(classes, all(kSpecialBits)), zero))) &
      0xFFFF;
  wide |= outside != 0;
  keep = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(classes, all(kSqueezedBits)), zero))) &
         ~outside & 0xFFFF;
  const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, all('A' - 1)), _mm_cmplt_epi8(v, all('Z' + 1)));
  const __m128i lowered = _mm_add_epi8(v, _mm_and_si128(upper, all(0x20)));
  if (keep == 0xFFFF) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), lowered);
    o += 16;
    return;
  }
  const unsigned low = keep & 0xFF, hi = keep >> 8;
  std::uint64_t lowIndex, highIndex;
  std::memcpy(&lowIndex, kCompactShuffles[low].data(), 8);
  std::memcpy(&highIndex, kCompactShuffles[hi].data(), 8);
  // The high half's positions point into the high half.
  highIndex |= 0x0808080808080808ULL & ~((highIndex & 0x8080808080808080ULL) >> 4);
  const __m128i index = _mm_set_epi64x(static_cast<long long>(highIndex), static_cast<long long>(lowIndex));
  const __m128i packed = _mm_shuffle_epi8(lowered, index);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o), packed);
  o += std::popcount(low);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_srli_si128(packed, 8));
  o += std::popcount(hi);
}

// Squeezes the whole blocks of s[0, n) (n a multiple of sixteen) to o, with
// the squeezed bytes before it at `before`, and lists the spots in order.
// Returns how many; o moves on.
__attribute__((target("ssse3,popcnt"))) std::size_t SqueezeBlocks(const unsigned char* s, std::size_t n, char*& o,
                                                                  std::size_t before, Spot* spots, bool& wide) {
  std::size_t count = 0;
  const char* const start = o;
  for (std::size_t i = 0; i < n; i += 16) {
    const auto blockBefore = static_cast<std::uint32_t>(before + static_cast<std::size_t>(o - start));
    unsigned keep = 0, specials = 0;
    SqueezeBlock(s + i, o, keep, specials, wide);
    for (; specials != 0; specials &= specials - 1) {
      const auto position = static_cast<unsigned>(std::countr_zero(specials));
      spots[count++] = {static_cast<std::uint32_t>(i + position),
                        blockBefore + static_cast<std::uint32_t>(std::popcount(keep & ((1U << position) - 1)))};
    }
  }
  return count;
}

// The same, thirty-two bytes at a time.
__attribute__((target("avx2,popcnt"))) std::size_t SqueezeBlocksWide(const unsigned char* s, std::size_t n, char*& o,
                                                                     std::size_t before, Spot* spots, bool& wide) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i specialBits = _mm256_set1_epi8(static_cast<char>(kSpecialBits));
  const __m256i squeezedBits = _mm256_set1_epi8(static_cast<char>(kSqueezedBits));
  const __m256i beforeA = _mm256_set1_epi8('A' - 1);
  const __m256i afterZ = _mm256_set1_epi8('Z' + 1);
  const __m256i caseBit = _mm256_set1_epi8(0x20);
  const __m256i lowTable =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.low.data())));
  const __m256i highTable =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.high.data())));
  const __m256i zero = _mm256_setzero_si256();
  std::size_t count = 0;
  const char* const start = o;
  std::size_t i = 0;
  for (; n - i >= 32; i += 32) {
    const auto blockBefore = static_cast<std::uint32_t>(before + static_cast<std::size_t>(o - start));
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i classes =
        _mm256_and_si256(_mm256_shuffle_epi8(lowTable, _mm256_and_si256(v, nibble)),
                         _mm256_shuffle_epi8(highTable, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
    const auto outside = static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
    auto specials = ~static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(classes, specialBits), zero)));
    const std::uint32_t keep = static_cast<std::uint32_t>(_mm256_movemask_epi8(
                                   _mm256_cmpeq_epi8(_mm256_and_si256(classes, squeezedBits), zero))) &
                               ~outside;
    wide |= outside != 0;
    const __m256i upper = _mm256_and_si256(_mm256_cmpgt_epi8(v, beforeA), _mm256_cmpgt_epi8(afterZ, v));
    const __m256i lowered = _mm256_add_epi8(v, _mm256_and_si256(upper, caseBit));
    for (; specials != 0; specials &= specials - 1) {
      const auto position = static_cast<unsigned>(std::countr_zero(specials));
      const std::uint64_t before64 = (std::uint64_t{1} << position) - 1;
      spots[count++] = {static_cast<std::uint32_t>(i + position),
                        blockBefore + static_cast<std::uint32_t>(std::popcount(keep & before64))};
    }
    if (keep == 0xFFFFFFFFU) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), lowered);
      o += 32;
      continue;
    }
    const __m128i halves[2] = {_mm256_castsi256_si128(lowered), _mm256_extracti128_si256(lowered, 1)};
    for (unsigned group = 0; group < 4; ++group) {
      const unsigned mask = (keep >> (8 * group)) & 0xFF;
      std::uint64_t index;
      std::memcpy(&index, kCompactShuffles[mask].data(), 8);
      // The odd group's positions point into the high half of its lane.
      if ((group & 1) != 0) index |= 0x0808080808080808ULL & ~((index & 0x8080808080808080ULL) >> 4);
      const __m128i packed = _mm_shuffle_epi8(halves[group >> 1], _mm_cvtsi64_si128(static_cast<long long>(index)));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), packed);
      o += std::popcount(mask);
    }
  }
  if (i < n) {  // a last block of sixteen
    const std::size_t rest =
        SqueezeBlocks(s + i, n - i, o, before + static_cast<std::size_t>(o - start), spots + count, wide);
    for (std::size_t k = count; k < count + rest; ++k) spots[k].at += static_cast<std::uint32_t>(i);
    count += rest;
  }
  return count;
}

// The nibble tables once in each 128-bit lane (vpshufb looks up within its
// lane).
struct WideNibbleTables {
  alignas(64) std::array<std::uint8_t, 64> low{};
  alignas(64) std::array<std::uint8_t, 64> high{};
};
constexpr WideNibbleTables kWideNibbles = [] {
  WideNibbleTables t;
  for (std::size_t k = 0; k < 64; ++k) {
    t.low[k] = kNibbles.low[k % 16];
    t.high[k] = kNibbles.high[k % 16];
  }
  return t;
}();

const bool kHaveAvx512 = kHaveAvx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                         __builtin_cpu_supports("avx512vbmi2");

// The same, sixty-four bytes at a time, kept bytes packed by one
// compress (o may be written 64 bytes ahead).
__attribute__((target("avx512f,avx512bw,avx512vbmi2,avx2,popcnt"))) std::size_t SqueezeBlocksWidest(
    const unsigned char* s, std::size_t n, char*& o, std::size_t before, Spot* spots, bool& wide) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i specialBits = _mm512_set1_epi8(static_cast<char>(kSpecialBits));
  const __m512i squeezedBits = _mm512_set1_epi8(static_cast<char>(kSqueezedBits));
  const __m512i caseBit = _mm512_set1_epi8(0x20);
  const __m512i upperA = _mm512_set1_epi8('A');
  const __m512i letters = _mm512_set1_epi8(26);
  const __m512i lowTable = _mm512_load_si512(kWideNibbles.low.data());
  const __m512i highTable = _mm512_load_si512(kWideNibbles.high.data());
  std::size_t count = 0;
  const char* const start = o;
  std::size_t i = 0;
  for (; n - i >= 64; i += 64) {
    const auto blockBefore = static_cast<std::uint32_t>(before + static_cast<std::size_t>(o - start));
    const __m512i v = _mm512_loadu_si512(s + i);
    const __m512i classes =
        _mm512_and_si512(_mm512_shuffle_epi8(lowTable, _mm512_and_si512(v, nibble)),
                         _mm512_shuffle_epi8(highTable, _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble)));
    const std::uint64_t outside = _mm512_movepi8_mask(v);
    std::uint64_t specials = _mm512_test_epi8_mask(classes, specialBits);
    const std::uint64_t keep = _mm512_testn_epi8_mask(classes, squeezedBits) & ~outside;
    wide |= outside != 0;
    const __mmask64 upper = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, upperA), letters);
    const __m512i lowered = _mm512_mask_add_epi8(v, upper, v, caseBit);
    for (; specials != 0; specials &= specials - 1) {
      const auto position = static_cast<unsigned>(std::countr_zero(specials));
      const std::uint64_t before64 = (std::uint64_t{1} << position) - 1;
      spots[count++] = {static_cast<std::uint32_t>(i + position),
                        blockBefore + static_cast<std::uint32_t>(std::popcount(keep & before64))};
    }
    _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep, lowered));
    o += std::popcount(keep);
  }
  if (i < n) {  // a last block of sixteen to forty-eight
    const std::size_t rest =
        SqueezeBlocksWide(s + i, n - i, o, before + static_cast<std::size_t>(o - start), spots + count, wide);
    for (std::size_t k = count; k < count + rest; ++k) spots[k].at += static_cast<std::uint32_t>(i);
    count += rest;
  }
  return count;
}

}  // namespace

Kernel BestKernel() {
  if (!kHaveSsse3) return nullptr;
  return kHaveAvx512 ? SqueezeBlocksWidest : kHaveAvx2 ? SqueezeBlocksWide : SqueezeBlocks;
}
#else
Kernel BestKernel() { return nullptr; }
#endif

}  // namespace vestrel::deep_gate_squeeze
