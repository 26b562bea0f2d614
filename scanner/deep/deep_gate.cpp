#include "scanner/deep/deep_gate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "scanner/deep/deep_gate_bytes.h"
#include "scanner/deep/deep_gate_squeeze.h"
#include "scanner/deep/deep_rules.h"
#include "scanner/text/text_codec.h"

namespace vestrel {

// The gate's byte classes and the names it reads back, used throughout.
using namespace deep_gate_bytes;

// One file's squeeze and triggers.
class DeepGateScan {
 public:
  // made: one flag per key, all clear; madeList: empty. SqueezeAndTrigger()
  // fills both with the keys it finds made at gaps and decoded characters.
  DeepGateScan(const DeepGate& gate, std::string_view bytes, std::string& out, std::vector<std::uint8_t>& made,
               std::vector<std::uint32_t>& madeList)
      : g_(gate),
        s_(reinterpret_cast<const unsigned char*>(bytes.data())),
        n_(bytes.size()),
        out_(out),
        made_(made),
        madeList_(madeList),
        workLimit_(DeepGate::kWorkPerByte * bytes.size() + DeepGate::kWorkSlack) {
    php_ = Has("<?");
    vb_ = Has("<%");
  }

  std::string_view squeezed() const { return {out_.data(), outSize_}; }

  // Squeezes the file and reads it closer at each byte that may open a
  // comment, an escape, a decoder call or a join (the At... methods below,
  // each of which returns the trigger that lets the file through there, or
  // -1 to read on). Returns a trigger, or -1 when none fired (squeezed()
  // then holds the squeezed bytes).
  long SqueezeAndTrigger() {
    constexpr std::size_t kSlack = 64;  // blocks are written whole
    // Grown, never shrunk: resizing down and up again would clear it anew
    // for every file.
    if (out_.size() < n_ + kSlack) out_.resize(n_ + kSlack);
    char* o = out_.data();
    const char* const begin = o;
    unsigned char any = 0;
#if defined(__x86_64__)
    // VBScript makes more bytes special: one at a time there.
    // (Spots count in 32 bits.)
    static const deep_gate_squeeze::Kernel squeeze = deep_gate_squeeze::BestKernel();
    const bool blocks = squeeze != nullptr && !vb_ && n_ <= UINT32_MAX;
    bool wide = false;
#endif
    std::size_t i = 0;
#if defined(__x86_64__)
    // Blocks of sixteen, then what needs a closer look in each, in order
    // (each sees the squeezed bytes up to itself).
    std::size_t skip = 0;  // a backslash escaped by the one before
    // A chunk is squeezed whole before its spots are looked at: the
    // squeeze does not depend on them, and they read only the squeezed
    // bytes before themselves.
    constexpr std::size_t kChunk = 4096;
    thread_local std::array<deep_gate_squeeze::Spot, kChunk> spots;
    while (blocks && n_ - i >= 16) {
      const std::size_t length = std::min(kChunk, (n_ - i) & ~std::size_t{15});
      const std::size_t count = squeeze(s_ + i, length, o, static_cast<std::size_t>(o - begin), spots.data(), wide);
      const std::size_t chunk = i;
      i += length;
      for (std::size_t k = 0; k < count; ++k) {
        std::size_t at = chunk + spots[k].at;
        if (at < skip) continue;
        outSize_ = spots[k].squeezedBefore;
        long t = -1;
        if (s_[at] == '\\') {
          t = AtBackslash(at);
          skip = at + 1;
        } else {
          t = AtSpecialByte(at);
        }
        if (t >= 0) return t;
      }
    }
    i = std::max(i, skip);
#endif
    for (; i < n_; ++i) {
      const unsigned char b = s_[i];
      any |= b;
      if (IsIdentByte(b)) {
        if (vb_ && (b == '_' || b == 'r' || b == 'R')) {
          outSize_ = static_cast<std::size_t>(o - begin);
          if (const long t = AtVbWord(i); t >= 0) return t;
        }
        *o++ = static_cast<char>(Lower(b));
        continue;
      }
      if (IsSqueezed(b)) {
        if (b == '\\' || (b == '\'' && vb_)) {
          outSize_ = static_cast<std::size_t>(o - begin);
          const long t = b == '\\' ? AtBackslash(i) : AtGap(i, DeepGate::kCommentGap);
          if (t >= 0) return t;
        }
        continue;
      }
      switch (b) {
        case '/':
        case '#':
        case '%':
        case '(':
        case '<':
        case '.':
        case '+':
        case '&': {
          outSize_ = static_cast<std::size_t>(o - begin);
          if (const long t = AtSpecialByte(i); t >= 0) return t;
          break;
        }
        default: break;
      }
      *o++ = static_cast<char>(b);
    }
    outSize_ = static_cast<std::size_t>(o - begin);
#if defined(__x86_64__)
    if (wide) any |= 0x80;
#endif
    if (any >= 0x80) return FoldingTrigger();
    return -1;
  }

 private:
  struct Junction {
    std::uint32_t key;
    std::size_t start;         // the key's character to read on from (a wildcard, or after them)
    std::size_t wildcardsEnd;  // where the wildcards end
  };

  bool Has(std::string_view needle) const { return FindFrom(0, needle) != npos; }
  unsigned char At(std::size_t i) const { return i < n_ ? s_[i] : 0; }
  // The last squeezed byte so far, or 0.
  unsigned char Last() const { return outSize_ == 0 ? 0 : static_cast<unsigned char>(out_[outSize_ - 1]); }
  // A key the view may hold across a gap or with a decoded character: it
  // counts as occurring (the signatures still need their other keys).
  void MarkMade(std::uint32_t key) const {
    if (made_[key] != 0) return;
    made_[key] = 1;
    madeList_.push_back(key);
  }

  // What a decoded character (an escape's or a %XX's value) is to the
  // keys: the ASCII character the view makes of it (folded, as it folds
  // everything), kDecodedSqueezed for a blank or a squeezed character (which
  // the view may drop between two others), kDecodedOther for one that only a
  // wildcard reads, or kNotDecoded.
  static constexpr int kNotDecoded = -1;
  static constexpr int kDecodedSqueezed = -2;
  static constexpr int kDecodedOther = -3;
  int DecodedChar(long v) const {
    if (v < 0) return kNotDecoded;
    unsigned char c = 0;
    if (v < 128) {
      c = Lower(static_cast<unsigned char>(v));
    } else {
      if (v > 0xFFFF || (v >= 0xD800 && v <= 0xDFFF)) return kDecodedOther;
      const auto unit = static_cast<char16_t>(v);
      if (IsWideBlank(unit)) return kDecodedSqueezed;
      const char16_t folded = AnsiLowerCaseUnit(unit);
      if (folded >= 0x80) return kDecodedOther;
      c = static_cast<unsigned char>(folded);
    }
    if (IsSqueezed(c)) return kDecodedSqueezed;
    return g_.relevant_[c] ? c : kDecodedOther;
  }

  // Whether the file must pass for the character decoded from the escape or
  // %XX ending at `end` (else the keys it may make are MarkMade()), read as the
  // view decodes it, with x the last squeezed byte
  // the view keeps before it (the squeezed bytes so far end there, or a
  // gap that the view drops follows them). junctionsOpen: junctions_
  // holds the junctions open before it (JunctionOpen() was asked).
  bool DecodedMayCount(long value, std::size_t end, unsigned char x, bool junctionsOpen) {
    const int c = DecodedChar(value);
    if (c == kNotDecoded) return false;
    if (c == kDecodedSqueezed) return true;
    if (c == kDecodedOther) {
      if (junctionsOpen) JunctionFollowsDecoded(end);
      return false;
    }
    // A key's character: only where some key can take it. Past a number of
    // such characters in one file the gate stops telling (its cost per
    // character grows with the keys that hold it).
    if (++decodedKeyCharacters_ > DeepGate::kMostDecodedKeyCharacters || work_ > workLimit_) return true;
    KeyTakesDecoded(x, static_cast<unsigned char>(c), end, junctionsOpen);
    return false;
  }

  // The character decoded from the escape or %XX at i (ending at `end`):
  // a blank or squeezed one is read on as a blank escape is; any other
  // makes the keys that can take it.
  long AtDecoded(std::size_t i, long value, std::size_t end, long trigger) {
    if (value < 0) return -1;
    if (DecodedChar(value) == kDecodedSqueezed) return AtGap(i, trigger);
    return DecodedMayCount(value, end, Last(), JunctionOpen()) ? trigger : -1;
  }

  // Makes every key that holds character c here: right after its part that
  // ends the squeezed bytes so far (with x), after a junction's piece (a
  // wildcard before c, or c in a wildcard's place), or at its start; and
  // its rest can follow from `end`.
  void KeyTakesDecoded(unsigned char x, unsigned char c, std::size_t end, bool junctionsOpen) const {
    ForSpans(x & 127U, c, [&](std::uint32_t id, std::uint32_t split) {
      if (made_[id] == 0 && EndsWith(id, split + 1, outSize_) && Matches(id, split + 2, end)) MarkMade(id);
    });
    if (junctionsOpen) {
      for (const Junction& junction : junctions_) {
        if (made_[junction.key] != 0) continue;
        const DeepGate::KeyAutomaton& automaton = g_.forward_[junction.key];
        const std::uint64_t state = automaton.Step(automaton.Close(std::uint64_t{1} << junction.start), c, false);
        if (state != 0 && Matches(automaton, state, end, 0)) MarkMade(junction.key);
      }
    }
    for (const std::uint32_t id : g_.starts_[c]) {
      if (made_[id] == 0 && Matches(id, 1, end)) MarkMade(id);
    }
  }

  // The value of an escape whose letter is at k (after the backslash), as
  // the view's literals read it, or -1 (no such escape). Blank escapes (\n,
  // \t, \r) are not asked for here.
  long EscapeValue(std::size_t k) const {
    std::size_t end = 0;
    return EscapeValue(k, end);
  }
  // The same, with where the escape ends.
  long EscapeValue(std::size_t k, std::size_t& end) const {
    const unsigned char ch = At(k);
    if (Lower(ch) == 'x') {
      long v = -1;
      std::size_t d = 0;
      for (; d < 2 && HexValue(At(k + 1 + d)) >= 0; ++d) v = (v < 0 ? 0 : v * 16) + HexValue(At(k + 1 + d));
      end = k + 1 + d;
      return v;
    }
    if (ch == 'u') {
      if (At(k + 1) == '{') {
        long v = 0;
        std::size_t e = k + 2;
        while (e < n_ && e < k + 8 && HexValue(s_[e]) >= 0) v = v * 16 + HexValue(s_[e++]);
        end = e + 1;
        return e > k + 2 && At(e) == '}' && v <= 0xFFFF ? v : -1;
      }
      long v = 0;
      for (std::size_t d = 1; d <= 4; ++d) {
        if (HexValue(At(k + d)) < 0) return -1;
        v = v * 16 + HexValue(At(k + d));
      }
      end = k + 5;
      return v;
    }
    if (ch >= '0' && ch <= '7') {
      long v = 0;
      std::size_t e = k;
      for (; e < n_ && e < k + 3 && s_[e] >= '0' && s_[e] <= '7'; ++e) v = v * 8 + (s_[e] - '0');
      end = e;
      return v & 0xFF;
    }
    return -1;
  }

  // The value of a %XX or %uXXXX at k, as the view's literals read it, and
  // where it ends; or -1.
  long PercentValue(std::size_t k, std::size_t& end) const {
    const auto hex = [this](std::size_t at) { return HexValue(At(at)); };
    if (Lower(At(k + 1)) == 'u' && hex(k + 2) >= 0 && hex(k + 3) >= 0 && hex(k + 4) >= 0 && hex(k + 5) >= 0) {
      end = k + 6;
      return ((hex(k + 2) * 16 + hex(k + 3)) * 16 + hex(k + 4)) * 16 + hex(k + 5);
    }
    if (hex(k + 1) >= 0 && hex(k + 2) >= 0) {
      end = k + 3;
      return hex(k + 1) * 16 + hex(k + 2);
    }
    return -1;
  }

  long AtBackslash(std::size_t& i) {
    const unsigned char next = At(i + 1);
    if (next == '\\') {
      // An escaped backslash: neither starts an escape. (After a byte
      // outside ASCII this one may be a code-page trail byte instead: the
      // next is then looked at on its own.)
      if (i == 0 || s_[i - 1] < 0x80) ++i;
      return -1;
    }
    if (next == 'n' || next == 't' || next == 'r') return AtGap(i, DeepGate::kEscapeGap);
    std::size_t end = 0;
    const long value = EscapeValue(i + 1, end);
    return AtDecoded(i, value, end, DeepGate::kEscape);
  }

  long AtSpecialByte(std::size_t i) {
    const unsigned char b = s_[i];
    const unsigned char next = At(i + 1);
    switch (b) {
      case '/': return next == '*' || next == '/' ? AtGap(i, DeepGate::kCommentGap) : -1;
      case '#':
        if (next == '@' && At(i + 2) == '~' && At(i + 3) == '^') return DeepGate::kScriptEncoded;
        return php_ && next != '[' ? AtGap(i, DeepGate::kCommentGap) : -1;
      case '%': {
        std::size_t end = i;
        const long v = PercentValue(i, end);
        return AtDecoded(i, v, end, DeepGate::kPercent);
      }
      case '(': return AtCall(i);
      case '.':
      case '+':
      case '&': return MayJoin(i) ? AtGap(i, DeepGate::kJoinGap) : -1;
      case '<':
        if (next == '!' && At(i + 2) == '-' && At(i + 3) == '-') return AtGap(i, DeepGate::kCommentGap);
        if (next == '%' && At(i + 2) == '-' && At(i + 3) == '-') return AtGap(i, DeepGate::kCommentGap);
        return -1;
      default: return -1;
    }
  }

  // Whether the concatenation operator at i may join two literals: the view
  // drops it only right after a literal (or a decoded call, a trigger of its
  // own) and before one, with blanks and comments around.
  bool MayJoin(std::size_t i) const {
    std::size_t k = i;
    bool lineBreak = false;
    while (k > 0 && (IsBlank(s_[k - 1]) || s_[k - 1] >= 0x80)) {
      lineBreak |= s_[k - 1] == '\n' || s_[k - 1] == '\r';
      --k;
    }
    // A literal's quote, one left open at a line end, or a comment's end.
    const unsigned char before = k > 0 ? s_[k - 1] : 0;
    if (!(lineBreak || before == '"' || before == '\'' || before == '/' || before == '>')) return false;
    k = i + 1;
    while (k < n_ && (IsBlank(s_[k]) || s_[k] >= 0x80)) ++k;
    // A literal, or a comment first.
    const unsigned char after = At(k);
    return after == '"' || after == '\'' || after == '/' || after == '#' || after == '<' ||
           (vb_ && (Lower(after) == 'r' || after == '_'));
  }

  // VBScript: "_" continuing a line, REM starting a comment (only looked
  // at in files that may hold VBScript).
  long AtVbWord(std::size_t i) {
    const bool wordStart = i == 0 || !IsIdentByte(s_[i - 1]) || s_[i - 1] >= 0x80;
    // A byte outside ASCII before may be a lead byte that takes this one
    // in: the view's word may then start at the next byte.
    const bool maybeStart = wordStart || (i >= 2 && s_[i - 2] >= 0x80);
    if (s_[i] == '_' && maybeStart && !IsIdentByte(At(i + 1))) {
      std::size_t k = i + 1;
      while (k < n_ && (s_[k] == ' ' || s_[k] == '\t')) ++k;
      if (k == n_ || s_[k] == '\r' || s_[k] == '\n') return DeepGate::kLineContinuation;
    }
    if (Lower(s_[i]) == 'r' && maybeStart && Lower(At(i + 1)) == 'e' && Lower(At(i + 2)) == 'm' &&
        (i + 3 == n_ || !IsIdentByte(s_[i + 3]))) {
      // The view's REM is followed by a blank or the end; the comment starts
      // at the R (its bytes are still in the squeezed bytes).
      return AtGap(i, DeepGate::kCommentGap, true);
    }
    return -1;
  }

  // A call's name before the "(" at i: chr(65) and kin, decoders given a
  // literal.
  long AtCall(std::size_t i) {
    std::size_t j = i;
    constexpr std::size_t kMostBlanks = 64;
    while (j > 0 && i - j < kMostBlanks && (IsBlank(s_[j - 1]) || s_[j - 1] >= 0x80)) --j;
    if (j < 2 || !IsIdentByte(s_[j - 1]) || !kMayEndName[Lower(s_[j - 2]) & 127][Lower(s_[j - 1])]) return -1;
    const std::size_t end = j;
    std::size_t start = end;
    while (start > 0 && IsIdentByte(s_[start - 1]) && end - start <= kLongestName) --start;
    if (end - start > kLongestName + 1) return -1;
    NameKind kind = NameOf(start, end);
    // A byte outside ASCII before may take the name's first byte in.
    if (kind == NameKind::None && start > 0 && s_[start - 1] >= 0x80) kind = NameOf(start + 1, end);
    if (kind == NameKind::None) return -1;
    std::size_t k = i + 1;
    while (k < n_ && (IsBlank(s_[k]) || s_[k] >= 0x80)) ++k;
    const unsigned char a = At(k);
    switch (kind) {
      case NameKind::CharCode:
        // A decimal code (0x... starts with a digit) or &h...
        return (a >= '0' && a <= '9') || (a == '&' && Lower(At(k + 1)) == 'h') ? DeepGate::kCharCode : -1;
      case NameKind::Decoder:
        // A literal. (A call as the argument is decoded only when it is a
        // character code or decoder call with a literal argument itself,
        // whose own "(" the scan meets.)
        return a == '"' || a == '\'' ? DeepGate::kDecoder : -1;
      case NameKind::Pack:
        // Only pack('H*', ...) is decoded: the format starts with H, an
        // escape, or is an empty literal joined to more; or is a call.
        if (IsIdentByte(a)) return DeepGate::kDecoder;
        if (a == '"' || a == '\'') {
          const unsigned char f = At(k + 1);
          return f == 'H' || f == '\\' || f == a ? DeepGate::kDecoder : -1;
        }
        return -1;
      case NameKind::None: break;
    }
    return -1;
  }

  NameKind NameOf(std::size_t start, std::size_t end) const {
    if (end <= start || end - start > kLongestName) return NameKind::None;
    const unsigned char first = Lower(s_[start]);
    if (first < 'a' || first > 'z' || !kMayBeName[first - 'a'][end - start]) return NameKind::None;
    char name[kLongestName];
    for (std::size_t k = start; k < end; ++k) name[k - start] = static_cast<char>(Lower(s_[k]));
    return KindOf(std::string_view(name, end - start));
  }

  // --- gaps ----------------------------------------------------------------
  // Where things end after `from`, remembered so that many gaps in one file
  // cost linear time.
  struct Found {
    std::size_t from = 0;
    std::size_t at = 0;
    bool valid = false;
  };
  std::size_t FindCached(Found& cache, std::size_t from, std::string_view needle) const {
    if (!cache.valid || from < cache.from || (cache.at != npos && cache.at < from)) {
      cache.at = FindFrom(from, needle);
      cache.from = from;
      cache.valid = true;
    }
    return cache.at;
  }
  // Where needle occurs first from `from`, found by its rarest byte: the
  // "/" of "*/" (a docblock's lines all start with "*"), the "?" of "?>"
  // and the "%" of "%>" and "--%>" (">" ends every "->" and tag).
  std::size_t FindFrom(std::size_t from, std::string_view needle) const {
    const std::size_t by = needle == "?>" || needle == "%>" ? 0 : needle == "--%>" ? 2 : needle.size() - 1;
    const auto byte = static_cast<unsigned char>(needle[by]);
    for (std::size_t k = from + by; k < n_;) {
      const void* found = std::memchr(s_ + k, byte, n_ - k);
      if (found == nullptr) return npos;
      k = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - s_);
      const std::size_t start = k - by;
      if (start + needle.size() <= n_ && std::memcmp(s_ + start, needle.data(), needle.size()) == 0) return start;
      ++k;
    }
    return npos;
  }
  // The end of a line comment starting at `from`: its line break, or a
  // "?>" or "%>", or the end.
  std::size_t LineCommentEnd(std::size_t from) const {
    const std::size_t lf = FindCached(lf_, from, "\n");
    const std::size_t cr = FindCached(cr_, from, "\r");
    const std::size_t php = FindCached(phpClose_, from, "?>");
    const std::size_t asp = FindCached(aspClose_, from, "%>");
    return std::min({lf, cr, php, asp, n_});
  }
  // After the comment closer found from `from` (or the end).
  std::size_t After(Found& cache, std::size_t from, std::string_view closer) const {
    const std::size_t at = FindCached(cache, from, closer);
    return at == npos ? n_ : at + closer.size();
  }

  // A gap (comment, blank escape) starts at i. Passes (returns the trigger)
  // when a key could run across it: some key holds the last squeezed byte x
  // followed by a byte that may be the next one the view keeps.
  long AtGap(std::size_t i, long trigger, bool rem = false) {
    const bool junction = JunctionOpen();
    const unsigned char x = Last();
    if (!junction && (x == 0 || x >= 128 || !g_.precedes_[x])) return -1;
    const auto& follows = g_.follows_[x < 128 ? x : 0];
    const bool xWord = IsIdentByte(x);
    bool blank = false;   // a blank that leaves a space between two words
    bool joined = false;  // a quote or concatenation, which may cancel that space
    // Makes the keys that run across from x to the byte at `at`, taken as
    // the next one the view keeps.
    const auto test = [&](std::size_t at) {
      if (junction) JunctionFollows(at);
      const unsigned char y = Lower(s_[at]);
      if (y >= 128 || !follows[y]) return;
      if (blank && !joined && xWord && IsIdentByte(y)) return;
      KeyRunsAcross(x, at);
    };
    constexpr int kMostSteps = 256;
    std::size_t k = i;
    // A decoded blank or squeezed character after the gap: kept, only a
    // wildcard reads it; dropped, the gate reads on (whether the view
    // leaves a space there is not told: as if joined).
    const auto readsOn = [&](long value, std::size_t end) {
      if (DecodedChar(value) != kDecodedSqueezed) return false;
      if (junction) JunctionFollowsDecoded(end);
      joined = true;
      k = end;
      return true;
    };
    for (int steps = 0; k < n_; ++steps) {
      if (steps > kMostSteps || ++work_ > workLimit_) return trigger;
      const unsigned char b = s_[k];
      const unsigned char next = At(k + 1);
      if (IsBlank(b)) {  // a run of blanks is one step (indentation)
        blank = true;
        while (k < n_ && IsBlank(s_[k])) ++k;
        continue;
      }
      if (b >= 0x80) {  // maybe a blank outside ASCII, maybe not: both ways
        ++k;
        continue;
      }
      if (b == '"' || (b == '\'' && !vb_)) {
        joined = true;
        ++k;
        continue;
      }
      if (IsConcat(b)) {  // kept, or dropped between two literals
        if (k != i) test(k);
        joined = true;
        ++k;
        continue;
      }
      if (b == '\\') {
        if (next == '\\') {
          k += k > 0 && s_[k - 1] >= 0x80 ? 1 : 2;
          continue;
        }
        if (next == 'n' || next == 't' || next == 'r') {
          if (k != i) test(k + 1);  // no escape: the letter stays
          blank = true;
          k += 2;
          continue;
        }
        if (Lower(next) == 'x' || next == 'u' || (next >= '0' && next <= '7')) {
          if (k != i) test(k + 1);
          std::size_t end = 0;
          const long value = EscapeValue(k + 1, end);
          if (readsOn(value, end)) continue;
          return DecodedMayCount(value, end, x, junction) ? trigger : -1;
        }
        ++k;  // the backslash goes, the next byte stays
        continue;
      }
      if (b == '/' && next == '*') {
        if (k != i) test(k);
        k = After(blockClose_, k + 2, deep_rules::kBlockComment.close.bytes);
        continue;
      }
      if ((b == '/' && next == '/') || (b == '#' && php_ && next != '[')) {
        if (k != i) test(k);
        k = LineCommentEnd(k + 2);
        continue;
      }
      if (b == '<' && next == '!' && At(k + 2) == '-' && At(k + 3) == '-') {
        if (k != i) test(k);
        k = After(htmlClose_, k + 4, deep_rules::kMarkupComment.close.bytes);
        continue;
      }
      if (b == '<' && next == '%' && At(k + 2) == '-' && At(k + 3) == '-') {
        if (k != i) test(k);
        k = After(serverClose_, k + 4, deep_rules::kServerComment.close.bytes);
        continue;
      }
      if (vb_ && (b == '\'' || b == '_' || Lower(b) == 'r')) {
        if (k == i && rem) {  // the REM that opened this gap
          k = LineCommentEnd(k + 3);
          continue;
        }
        if (k == i && b == '\'') {
          k = LineCommentEnd(k + 1);
          continue;
        }
        // Another comment or continuation, or none: not worth telling.
        if (b == '\'') return trigger;
        test(k);
      }
      if (b == '%') {
        std::size_t end = 0;
        const long value = PercentValue(k, end);
        if (value >= 0) {  // as it is, or decoded (as an escape above)
          test(k);
          if (readsOn(value, end)) continue;
          return DecodedMayCount(value, end, x, junction) ? trigger : -1;
        }
      }
      test(k);
      return -1;
    }
    return -1;  // nothing after the gap
  }

  // Whether the squeezed bytes so far end with a key's part up to a piece
  // that wildcards follow, and at most that many bytes after it: a gap or a
  // decoded character here may be one of those wildcards' characters.
  // (Fills junctions_ with how each such key must go on.)
  bool JunctionOpen() {
    junctions_.clear();
    for (std::size_t d = 0; d <= g_.mostWildcards_ && d < outSize_; ++d) {
      const auto c = static_cast<unsigned char>(out_[outSize_ - 1 - d]);
      if (d >= g_.junctionReach_[c & 127U]) continue;  // no piece ends in c with that many wildcards after it
      const auto before = d + 1 < outSize_ ? static_cast<unsigned char>(out_[outSize_ - 2 - d]) : 0;
      // Pieces of one character by it, longer ones by their last two;
      // each list with the most wildcards first.
      const std::size_t one = c & 127U;
      const std::size_t two = 128 + ((static_cast<std::size_t>(before & 127U) << 7) | one);
      for (const std::size_t list : {one, two}) {
        if (d >= g_.tailReach_[list]) continue;  // (no list, or too few wildcards: no look at it)
        for (const DeepGate::Tail& tail : g_.tails_[list]) {
          if (d > tail.wildcards) break;
          ++work_;
          if (!EndsWith(tail.key, tail.pieceEnd, outSize_ - d)) continue;
          junctions_.push_back({tail.key, tail.pieceEnd + d, tail.pieceEnd + tail.wildcards});
        }
      }
    }
    return !junctions_.empty();
  }
  // Makes each open junction's key that can go on from the byte at `at` (a
  // byte the view keeps after the gap).
  void JunctionFollows(std::size_t at) const {
    for (const Junction& junction : junctions_) {
      if (made_[junction.key] == 0 && Matches(junction, at)) MarkMade(junction.key);
    }
  }
  // The same after a character decoded from an escape that ends at `end`,
  // which takes a wildcard's place.
  void JunctionFollowsDecoded(std::size_t end) const {
    for (Junction junction : junctions_) {
      if (junction.start >= junction.wildcardsEnd || made_[junction.key] != 0) continue;
      ++junction.start;
      if (Matches(junction, end)) MarkMade(junction.key);
    }
  }
  bool Matches(const Junction& junction, std::size_t at) const { return Matches(junction.key, junction.start, at); }

  // Makes every key that holds x followed by the byte at `at` such that its
  // part up to x ends the squeezed bytes so far, and its part after that
  // byte can follow from there.
  void KeyRunsAcross(unsigned char x, std::size_t at) const {
    ForSpans(x, Lower(s_[at]), [&](std::uint32_t id, std::uint32_t split) {
      ++work_;
      if (made_[id] != 0 || !EndsWith(id, split + 1, outSize_)) return;
      if (Matches(id, split + 2, at + 1)) MarkMade(id);
    });
  }
  // Calls visit(key, k) for every place where a key holds x at k and y at
  // k + 1 and its character before k (if any, and not a wildcard) is the
  // squeezed byte before x (x and y ASCII).
  template <typename Visit>
  void ForSpans(unsigned char x, unsigned char y, Visit visit) const {
    const std::uint32_t pair = DeepGate::SpanPair(x, y);
    for (const auto& [id, split] : g_.spans_[pair]) visit(id, split);
    if (outSize_ < 2) return;
    const auto w = static_cast<unsigned char>(out_[outSize_ - 2]);
    if (w >= 128) return;
    const auto after = g_.spansAfter_[pair];
    auto it = std::lower_bound(after.begin(), after.end(), w,
                               [](const DeepGate::SpanAfter& span, unsigned char c) { return span.before < c; });
    for (; it != after.end() && it->before == w; ++it) visit(it->key, it->split);
  }

  // Whether the squeezed bytes before `end` end with the key's first
  // `length` characters.
  bool EndsWith(std::uint32_t key, std::size_t length, std::size_t end) const {
    // Back to the key's last wildcard before `length`, its characters are
    // the squeezed bytes themselves: compared as they are (most calls end
    // at the first byte), the automaton only for the rest.
    const std::string& text = g_.keys_[key];
    while (length > 0 && text[length - 1] != kWildcard) {
      if (end == 0 || out_[end - 1] != text[length - 1]) return false;
      --length;
      --end;
    }
    if (length == 0) return true;
    const DeepGate::KeyAutomaton& automaton = g_.reverse_[key];
    std::uint64_t state = automaton.Close(std::uint64_t{1} << (automaton.length - length));
    for (std::size_t k = end; k > 0 && (state & automaton.accept) == 0;) {
      ++work_;
      state = automaton.Step(state, static_cast<unsigned char>(out_[--k]), false);
      if (state == 0) return false;
    }
    return (state & automaton.accept) != 0;
  }

  // Whether the key can be read on from its character `from` at byte k, as
  // the squeezed bytes would show it. Where a comment or escape comes, both
  // readings are followed: as the view drops or decodes it, and as it is
  // (it may sit in a literal); deeper than a few such places, or VBScript's
  // comments and continuations, answer yes.
  bool Matches(std::uint32_t key, std::size_t from, std::size_t k) const {
    // Up to the key's next wildcard, plain bytes are compared as they are;
    // the automaton takes over at the first byte that may open a comment,
    // an escape or a join.
    const std::string& text = g_.keys_[key];
    for (; from < text.size() && text[from] != kWildcard; ++k) {
      if (++work_ > workLimit_) return true;  // (the file passes: see Gap)
      while (k < n_ && IsSqueezed(s_[k]) && s_[k] != '\\') ++k;
      if (k >= n_) return false;
      const unsigned char b = s_[k];
      if (kMayOpen[b] || (vb_ && (b == '\'' || b == '_' || Lower(b) == 'r'))) break;
      if (static_cast<char>(Lower(b)) != text[from]) return false;
      ++from;
    }
    if (from >= text.size()) return true;
    const DeepGate::KeyAutomaton& automaton = g_.forward_[key];
    return Matches(automaton, automaton.Close(std::uint64_t{1} << from), k, 0);
  }
  bool Matches(const DeepGate::KeyAutomaton& automaton, std::uint64_t state, std::size_t k, int depth) const {
    constexpr int kMostBranches = 6;
    for (; (state & automaton.accept) == 0; ++k) {
      if (++work_ > workLimit_) return true;  // (the file passes: see Gap)
      while (k < n_ && IsSqueezed(s_[k]) && s_[k] != '\\') ++k;
      if (k >= n_) return false;
      const unsigned char b = s_[k];
      const unsigned char next = At(k + 1);
      std::size_t dropped = npos;  // where the view reads on when it drops a comment here
      if (b == '/' && next == '*') dropped = After(blockClose_, k + 2, deep_rules::kBlockComment.close.bytes);
      else if ((b == '/' && next == '/') || (b == '#' && php_ && next != '[')) dropped = LineCommentEnd(k + 2);
      else if (b == '<' && next == '!' && At(k + 2) == '-' && At(k + 3) == '-')
        dropped = After(htmlClose_, k + 4, deep_rules::kMarkupComment.close.bytes);
      else if (b == '<' && next == '%' && At(k + 2) == '-' && At(k + 3) == '-')
        dropped = After(serverClose_, k + 4, deep_rules::kServerComment.close.bytes);
      else if (vb_ && (b == '\'' || b == '_' || Lower(b) == 'r')) return true;
      if (dropped != npos) {
        if (depth >= kMostBranches || Matches(automaton, state, dropped, depth + 1)) return true;
      } else if (b == '\\') {
        // Read as an escape: a blank (dropped), or a character decoded.
        // Read as it is, the backslash is squeezed.
        if (depth >= kMostBranches) return true;
        if (next == 'n' || next == 't' || next == 'r') {
          if (Matches(automaton, state, k + 2, depth + 1)) return true;
        } else {
          std::size_t end = 0;
          const long value = EscapeValue(k + 1, end);
          if (MatchesDecoded(automaton, state, value, end, depth)) return true;
        }
        continue;
      } else if (std::size_t end = 0; b == '%') {
        // Decoded in a literal, or as it is.
        const long value = PercentValue(k, end);
        if (value >= 0 && (depth >= kMostBranches || MatchesDecoded(automaton, state, value, end, depth))) return true;
      }
      state = automaton.Step(state, Lower(b), IsConcat(b));
      if (state == 0) return false;
    }
    return true;
  }

  // Matches() on from `end` after a decoded character: the key's character
  // (or a wildcard's), a wildcard's only, or a blank or squeezed character,
  // which the view may drop or keep.
  bool MatchesDecoded(const DeepGate::KeyAutomaton& automaton, std::uint64_t state, long value, std::size_t end,
                      int depth) const {
    const int c = DecodedChar(value);
    if (c == kNotDecoded) return false;
    if (c == kDecodedSqueezed && Matches(automaton, state, end, depth + 1)) return true;
    const unsigned char read = c >= 0 ? static_cast<unsigned char>(c) : 0;
    const std::uint64_t next = automaton.Step(state, read, false);
    return next != 0 && Matches(automaton, next, end, depth + 1);
  }

  long FoldingTrigger() const {
    const bool utf8 = n_ >= 3 && s_[0] == 0xEF && s_[1] == 0xBB && s_[2] == 0xBF;
    const std::string_view bytes(reinterpret_cast<const char*>(s_), n_);
    for (const std::string& sequence : utf8 ? g_.utf8Folding_ : g_.codePageFolding_) {
      if (bytes.find(sequence) != npos) return DeepGate::kFolding;
    }
    return -1;
  }

  const DeepGate& g_;
  const unsigned char* s_;
  std::size_t n_;
  std::string& out_;
  std::size_t outSize_ = 0;
  bool php_ = false;
  bool vb_ = false;
  mutable Found lf_, cr_, phpClose_, aspClose_, blockClose_, htmlClose_, serverClose_;
  std::vector<Junction> junctions_;
  std::size_t decodedKeyCharacters_ = 0;
  std::vector<std::uint8_t>& made_;
  std::vector<std::uint32_t>& madeList_;
  // The reading on at gaps and decoded characters is bounded for the whole
  // file, not only per gap: past this much work the file passes (the view
  // is linear in the file; a file built to make the gate read on and on
  // costs no more than that).
  mutable std::size_t work_ = 0;
  std::size_t workLimit_ = 0;
};

DeepGate::KeyAutomaton::KeyAutomaton(std::string_view key)
    : length(std::min(key.size(), kMaxKeyLength)), accept(std::uint64_t{1} << length) {
  text.fill(0xFF);
  for (std::size_t m = 0; m < length; ++m) {
    if (key[m] == kWildcard) {
      wildcards |= std::uint64_t{1} << m;
    } else {
      text[m] = static_cast<unsigned char>(key[m]);
    }
  }
}

std::uint64_t DeepGate::KeyAutomaton::MaskOf(unsigned char b) const {
#if defined(__SSE2__)
  // Sixteen characters a compare, as many as the key has.
  const __m128i probe = _mm_set1_epi8(static_cast<char>(b));
  std::uint64_t mask = 0;
  for (std::size_t k = 0; k < length; k += 16) {
    const __m128i characters = _mm_load_si128(reinterpret_cast<const __m128i*>(text.data() + k));
    const auto equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(characters, probe)));
    mask |= static_cast<std::uint64_t>(equal) << k;
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (std::size_t m = 0; m < length; ++m) {
    if (text[m] == b) mask |= std::uint64_t{1} << m;
  }
  return mask;
#endif
}

FilterVerdict DeepGate::Why(std::string_view bytes) const {
  if (bytes.starts_with("\xff\xfe") || bytes.starts_with("\xfe\xff") || bytes.starts_with("{\\rtf")) {
    return FilterVerdict::Trigger(kNotCodePageText);
  }
  if (matcher_.passesEverything()) return FilterVerdict::Always();
  thread_local std::string squeezed;
  thread_local std::vector<std::uint8_t> made;  // by key, all clear between files
  thread_local std::vector<std::uint32_t> madeList;
  made.resize(keys_.size());
  madeList.clear();
  DeepGateScan scan(*this, bytes, squeezed, made, madeList);
  const long trigger = scan.SqueezeAndTrigger();
  for (const std::uint32_t key : madeList) made[key] = 0;
  if (trigger >= 0) return FilterVerdict::Trigger(static_cast<std::size_t>(trigger));
  thread_local std::vector<std::uint32_t> present;
  present.clear();
  for (const std::uint32_t key : madeList) {
    if (matcherKeys_[key] == kNoMatcherKey) return FilterVerdict::Always();  // (every key has its place: not expected)
    present.push_back(matcherKeys_[key]);
  }
  return matcher_.Why(scan.squeezed(), present);
}

}  // namespace vestrel
