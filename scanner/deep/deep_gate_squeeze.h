// The deep gate's squeeze, sixteen to sixty-four bytes at a time (x86-64
// with SSSE3, AVX2 or AVX-512): a file's bytes with blanks, quotes and
// backslashes dropped and ASCII letters lowered, and the places of the
// bytes that need a closer look (an escape, a comment or tag opener, %, "(",
// a concatenation operator). The per-file reader (deep_gate.cpp) squeezes a
// chunk at a time with the widest kernel the processor has and reads the
// places in order; elsewhere it goes byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vestrel::deep_gate_squeeze {

// A byte that needs a closer look, and how many squeezed bytes come before
// it.
struct Spot {
  std::uint32_t at;
  std::uint32_t squeezedBefore;
};

// Squeezes the whole blocks of s[0, n) (n a multiple of sixteen) to o, with
// the squeezed bytes before it at `before`, and lists the spots in order.
// Returns how many; o moves on (and may be written 64 bytes ahead); wide is
// set when a byte outside ASCII was met.
using Kernel = std::size_t (*)(const unsigned char* s, std::size_t n, char*& o, std::size_t before, Spot* spots,
                               bool& wide);

// The widest kernel this processor runs, or null (none: not x86-64, or no
// SSSE3).
Kernel BestKernel();

}  // namespace vestrel::deep_gate_squeeze
