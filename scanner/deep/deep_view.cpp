#include "scanner/deep/deep_view.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "scanner/deep/deep_rules.h"
#include "scanner/deep/payload_decoders.h"
#include "scanner/deep/script_encoder.h"
#include "scanner/text/ascii.h"
#include "scanner/text/text_codec.h"
#include "scanner/text/unit_blocks.h"
#include "scanner/text/unit_buffer.h"

namespace vestrel {
namespace {

constexpr std::size_t npos = std::u16string_view::npos;

constexpr bool IsSpace(char16_t c) { return deep_rules::IsBlank(c); }

constexpr bool IsIdent(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// Letters folded as the first pass folds them.
char16_t Fold(char16_t c) {
  if (c < 0x80) return LowerAscii(c);
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  return AnsiLowerCaseUnit(c);
}

// True when text at `at` starts with the lower-case ASCII word, ignoring case.
bool StartsWithFolded(std::u16string_view text, std::size_t at, std::u16string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (LowerAscii(text[at + k]) != word[k]) return false;
  }
  return true;
}

using deep_rules::Decoder;

// Whether a name (ASCII, lower-case) is the rules' name.
constexpr bool SameName(std::u16string_view name, std::string_view rule) {
  if (name.size() != rule.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k) {
    if (name[k] != static_cast<char16_t>(rule[k])) return false;
  }
  return true;
}

Decoder DecoderNamed(std::u16string_view name) {
  for (const deep_rules::NamedDecoder& entry : deep_rules::kDecoders) {
    if (SameName(name, entry.name)) return entry.decoder;
  }
  return Decoder::None;
}

// Whether an identifier of this first letter and length may be a name that
// the view treats specially (a decoder, a character-code function, REM, "_"):
// all others are copied without a closer look.
constexpr auto kSpecialNames = [] {
  std::array<std::string_view, std::size(deep_rules::kDecoders) + std::size(deep_rules::kCharCodeFunctions) + 3>
      names{};
  std::size_t k = 0;
  for (const deep_rules::NamedDecoder& entry : deep_rules::kDecoders) names[k++] = entry.name;
  for (const std::string_view name : deep_rules::kCharCodeFunctions) names[k++] = name;
  names[k++] = deep_rules::kFromCharCode;
  names[k++] = deep_rules::kRem;
  names[k++] = deep_rules::kLineContinuation;
  return names;
}();
constexpr std::size_t kLongestSpecial = [] {
  std::size_t longest = 0;
  for (const std::string_view name : kSpecialNames) longest = std::max(longest, name.size());
  return longest;
}();
constexpr auto kMaySpecial = [] {
  // One more column, always false: the fast loop looks up longer names there.
  std::array<std::array<bool, kLongestSpecial + 2>, 128> table{};
  for (const std::string_view name : kSpecialNames) {
    table[name[0]][name.size()] = true;
    if (name[0] >= u'a' && name[0] <= u'z') table[name[0] - 32][name.size()] = true;
  }
  return table;
}();

// What a unit is to the fast loops: whitespace, part of an identifier,
// copied as it is (folded), a concatenation operator or VBScript's statement
// separator (copied, with their bookkeeping), the markup's double quote
// (dropped), ">" (which may close a script tag), a unit outside ASCII (folded
// through the table), or a unit that needs the careful steps. The first three
// are the common ones.
enum class UnitClass : std::uint8_t { kCopy, kSpace, kIdent, kConcat, kColon, kQuote, kClose, kWide, kStop };

constexpr std::array<UnitClass, 128> ClassTable(bool code) {
  std::array<UnitClass, 128> table{};
  for (int c = 0; c < 128; ++c) {
    const auto unit = static_cast<char16_t>(c);
    if (IsSpace(unit)) table[c] = UnitClass::kSpace;
    else if (IsIdent(unit)) table[c] = UnitClass::kIdent;
  }
  if (code) {
    for (const char c : std::string_view("\"'/#<?%")) table[static_cast<unsigned char>(c)] = UnitClass::kStop;
    for (const char c : deep_rules::kConcatOperators) table[static_cast<unsigned char>(c)] = UnitClass::kConcat;
    table[':'] = UnitClass::kColon;
  } else {
    table['"'] = UnitClass::kQuote;
    table['<'] = UnitClass::kStop;
    table['>'] = UnitClass::kClose;
  }
  return table;
}
constexpr auto kCodeClass = ClassTable(true);
constexpr auto kMarkupClass = ClassTable(false);

// How an ASCII unit reads in the view: letters folded, NUL as kDeepViewNul.
constexpr auto kViewUnit = [] {
  std::array<char16_t, 128> table{};
  for (int c = 0; c < 128; ++c) table[c] = c == 0 ? kDeepViewNul : LowerAscii(static_cast<char16_t>(c));
  return table;
}();

// Whether the identifier (ASCII, as in the text) is one of those names,
// ignoring case.
bool IsSpecialName(std::u16string_view identifier) {
  if (!kMaySpecial[identifier[0]][std::min(identifier.size(), kLongestSpecial + 1)]) return false;
  for (const std::string_view name : kSpecialNames) {
    if (name.size() != identifier.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) same = LowerAscii(identifier[k]) == name[k];
    if (same) return true;
  }
  return false;
}

bool IsCharCodeFunction(std::u16string_view name) {
  for (const std::string_view rule : deep_rules::kCharCodeFunctions) {
    if (SameName(name, rule)) return true;
  }
  return false;
}

using deep_rules::kQualifiers;

// The end of the identifier that goes on at `from` (before n), eight units at
// a time. Inlined: it runs for every identifier, most of them shorter than
// a block, where a call costs as much as the search.
[[gnu::always_inline]] inline std::size_t IdentifierEndFrom(const char16_t* s, std::size_t from, std::size_t n) {
  std::size_t k = from;
  if constexpr (std::endian::native == std::endian::little) {
    for (; n - k >= kBlockUnits; k += kBlockUnits) {
      UnitBlock v;
      std::memcpy(&v, s + k, sizeof v);
      const UnitBlock word = (v - std::uint16_t{'a'} < std::uint16_t{26}) |
                             (v - std::uint16_t{'A'} < std::uint16_t{26}) |
                             (v - std::uint16_t{'0'} < std::uint16_t{10}) | (v == std::uint16_t{'_'});
      std::uint64_t halves[2];
      static_assert(sizeof word == sizeof halves);
      std::memcpy(halves, &word, sizeof halves);
      if (~halves[0] != 0) return k + static_cast<std::size_t>(std::countr_zero(~halves[0])) / 16;
      if (~halves[1] != 0) return k + 4 + static_cast<std::size_t>(std::countr_zero(~halves[1])) / 16;
    }
  }
  while (k < n && IsIdent(s[k])) ++k;
  return k;
}

// The end of the run of ASCII blanks (space, tab, line breaks, vertical tab,
// form feed) that goes on at `from` (before n), eight units at a time;
// lineBreak tells whether the run holds a CR or LF.
std::size_t BlankRunEnd(const char16_t* s, std::size_t from, std::size_t n, bool& lineBreak) {
  std::size_t k = from;
  if constexpr (std::endian::native == std::endian::little) {
    for (; n - k >= kBlockUnits; k += kBlockUnits) {
      UnitBlock v;
      std::memcpy(&v, s + k, sizeof v);
      const UnitBlock blank = (v - std::uint16_t{'\t'} < std::uint16_t{5}) | (v == std::uint16_t{' '});
      const UnitBlock breaks = (v == std::uint16_t{'\n'}) | (v == std::uint16_t{'\r'});
      std::uint64_t blanks[2], lines[2];
      std::memcpy(blanks, &blank, sizeof blanks);
      std::memcpy(lines, &breaks, sizeof lines);
      if (~(blanks[0] & blanks[1]) == 0) {  // all eight are blanks
        lineBreak |= (lines[0] | lines[1]) != 0;
        continue;
      }
      // The blanks before the first other unit, and the breaks among them.
      if (~blanks[0] != 0) {
        const int run = std::countr_zero(~blanks[0]) / 16 * 16;  // in bits, below 64
        lineBreak |= (lines[0] & ((std::uint64_t{1} << run) - 1)) != 0;
        return k + static_cast<std::size_t>(run) / 16;
      }
      const int run = std::countr_zero(~blanks[1]) / 16 * 16;
      lineBreak |= lines[0] != 0 || (lines[1] & ((std::uint64_t{1} << run) - 1)) != 0;
      return k + 4 + static_cast<std::size_t>(run) / 16;
    }
  }
  for (; k < n && ((s[k] >= u'\t' && s[k] <= u'\r') || s[k] == u' '); ++k) {
    lineBreak |= s[k] == u'\n' || s[k] == u'\r';
  }
  return k;
}

// Whether the blank at i starts a run of ASCII blanks (of the class table's
// blanks), which BlankRunEnd then skips.
bool StartsBlankRun(const char16_t* s, std::size_t i, std::size_t n, const std::array<UnitClass, 128>& classOf) {
  return s[i] < 128 && i + 1 < n && s[i + 1] < 128 && classOf[s[i + 1]] == UnitClass::kSpace;
}

// Copies count ASCII units folded, eight at a time; through the end (most
// runs, identifiers, are shorter than eight) when the units up to the next
// multiple of eight may be read (before fromEnd) and written (before toEnd):
// the units written past count are not kept (the next ones overwrite them).
// Inlined, as IdentifierEndFrom.
[[gnu::always_inline]] inline void CopyFoldedAscii(const char16_t* from, std::size_t count, char16_t* to,
                                                   const char16_t* fromEnd, const char16_t* toEnd) {
  auto copyBlock = [](const char16_t* in, char16_t* out) {
    UnitBlock v;
    std::memcpy(&v, in, sizeof v);
    v += (v - std::uint16_t{'A'} < std::uint16_t{26}) & std::uint16_t{32};
    std::memcpy(out, &v, sizeof v);
  };
  const auto whole = static_cast<std::ptrdiff_t>((count + kBlockUnits - 1) / kBlockUnits * kBlockUnits);
  std::size_t k = 0;
  if (fromEnd - from >= whole && toEnd - to >= whole) {
    for (; k < count; k += kBlockUnits) copyBlock(from + k, to + k);
    return;
  }
  for (; count - k >= kBlockUnits; k += kBlockUnits) copyBlock(from + k, to + k);
  for (; k < count; ++k) to[k] = LowerAscii(from[k]);
}

struct Context {
  UnitBuffer& out;
  std::size_t limit;
  std::size_t decodeBudget;  // units that decoders may still produce
  ScriptFamily family;
  // Off for signatures: a signature that spells a character code or a payload
  // describes that spelling, which the view of a file no longer holds.
  bool decode = true;
  // Off for signatures too: "php://input" in a signature is no comment.
  bool comments = true;
  bool joined = false;  // literals were joined across a concatenation
  // Whitespace was skipped since the last unit written: it becomes one space
  // if it separated two word characters (so evalScore is no "eval score").
  bool spacePending = false;
  bool full = false;
  // A call was left undecoded by a bound (budget or depth), not by its text.
  bool refused = false;
  // Tracing (TraceDeepView): the text read unit by unit, and the origin of
  // each unit written at a place in [traceFrom, traceFrom + origins.size())
  // kept there (a unit written later at the same place replaces it, as in
  // the view).
  bool tracing = false;
  std::size_t origin = 0;  // where the unit being written comes from
  std::size_t traceFrom = 0;
  std::vector<std::size_t> origins{};
};

// One text (the file's, or a decoded payload's) read into the shared view.
class Normaliser {
 public:
  Normaliser(Context& context, std::u16string_view text, int depth)
      : c_(context), s_(text), n_(text.size()), depth_(depth), vb_(context.family == ScriptFamily::VbScript) {
    // A text without any opening tag is code throughout (a payload, a
    // signature); otherwise it starts as markup.
    inCode_ = !HasServerOrScriptTag();
  }

  void Run() {
    while (i_ < n_ && !c_.full) {
      At(i_);
      if (inCode_) {
        CodeStep();
      } else {
        MarkupStep();
      }
    }
  }

 private:
  // --- output ------------------------------------------------------------
  void Put(char16_t unit) {
    if (c_.spacePending) {
      c_.spacePending = false;
      if (IsIdent(unit) && !c_.out.empty() && IsIdent(c_.out.back())) Append(u' ');
    }
    Append(unit == 0 ? kDeepViewNul : unit);
  }
  void Append(char16_t unit) {
    if (c_.out.size() >= c_.limit) {
      c_.full = true;
      return;
    }
    if (c_.tracing) Trace();
    c_.out.push_back(unit);
  }
  void Trace() {
    const std::size_t at = c_.out.size() - c_.traceFrom;
    if (c_.out.size() >= c_.traceFrom && at < c_.origins.size()) c_.origins[at] = c_.origin;
  }
  // Tracing: the units written next come from this place of the text. A
  // decoded payload's units keep the place of the call that produced them.
  void At(std::size_t at) {
    if (depth_ == 0) c_.origin = at;
  }
  void PutFolded(char16_t unit) { Put(Fold(unit)); }
  // A unit of a literal's value: whitespace goes, letters fold.
  void PutLiteralUnit(char16_t unit) {
    if (IsSpace(unit)) {
      c_.spacePending = true;
    } else {
      PutFolded(unit);
    }
  }
  // Pieces of a literal value (literals, character codes, decoded payloads)
  // joined by concatenation operators read as one literal: in single quotes
  // when its first piece is single-quoted, else in none, whatever the later
  // pieces are ('ev'.chr(97).'l' reads 'eval', "ev".'al' reads eval).
  struct Piece {
    bool joins = false;   // joined to the run before it
    bool quoted = false;  // that run's closing quote was taken off, to follow this piece
  };
  // Called before a piece is written: a concatenation operator right after
  // the previous piece joins the two.
  Piece BeginPiece() {
    Piece piece;
    if (concatAt_ != npos && concatAt_ + 1 == c_.out.size()) {
      c_.out.pop_back();
      c_.joined = true;
      c_.spacePending = false;
      piece.joins = true;
      if (runQuoted_ && !c_.out.empty() && c_.out.back() == u'\'') {
        c_.out.pop_back();
        piece.quoted = true;
      }
    }
    concatAt_ = npos;
    return piece;
  }
  void EndPiece(bool closingQuote) {
    if (closingQuote) Put(u'\'');
    literalEnd_ = c_.out.size();
    runQuoted_ = closingQuote;
  }
  void DropQualifier() {
    UnitBuffer& out = c_.out;
    for (const std::u16string_view qualifier : kQualifiers) {
      if (out.view().ends_with(qualifier)) {
        out.SetSize(out.size() - qualifier.size());
        return;
      }
    }
  }

  // --- searching forward, with the answers kept (linear time) --------------
  struct Cached {
    std::size_t from = 0;
    std::size_t at = npos;
    bool valid = false;
  };
  std::size_t Find(Cached& cache, std::size_t from, std::u16string_view needle) {
    if (!cache.valid || from < cache.from || (cache.at != npos && cache.at < from)) {
      cache.at = FindText(from, needle);
      cache.from = from;
      cache.valid = true;
    }
    return cache.at;
  }
  // s_.find(needle, from), eight units at a time. The needles are comment
  // ends, found by their last unit: the "/" of "*/" is rare inside a block
  // comment, where its "*" starts every line.
  std::size_t FindText(std::size_t from, std::u16string_view needle) const {
    const std::size_t last = needle.size() - 1;
    for (std::size_t k = from + last; k < n_; ++k) {
      k = FindAnyOf(s_.data(), k, n_, needle[last]);
      if (k == n_) return npos;
      if (s_.substr(k - last, needle.size()) == needle) return k - last;
    }
    return npos;
  }
  std::size_t NextServerOpener(std::size_t from) {
    if (!openerCache_.valid || (openerCache_.at != npos && openerCache_.at < from) || from < openerCache_.from) {
      std::size_t at = from;
      for (; at + 1 < n_; ++at) {
        if (s_[at] == u'<' && (s_[at + 1] == u'?' || s_[at + 1] == u'%')) break;
      }
      openerCache_ = {from, at + 1 < n_ ? at : npos, true};
    }
    return openerCache_.at;
  }

  bool HasServerOrScriptTag() const {
    for (std::size_t at = s_.find(u'<'); at != npos && at + 1 < n_; at = s_.find(u'<', at + 1)) {
      if (s_[at + 1] == u'?' || s_[at + 1] == u'%' || StartsWithFolded(s_, at + 1, u"script")) return true;
    }
    return false;
  }

  // --- the common runs, in bulk ----------------------------------------------
  // The fast loops below write straight into the view, unit for unit as Put
  // would, through everything that needs no closer look (spaces, plain
  // punctuation, identifiers that name nothing special, characters outside
  // ASCII), and stop before anything else or when the view nears its limit;
  // the careful steps then take over. They return whether they moved.
  struct Writer {
    char16_t* begin;
    char16_t* o;
    char16_t* end;   // the limit, or the capacity if less
    char16_t* room;  // the capacity: units up to it may be written and not kept
    bool pending;
    // Put's rule for the space that whitespace before a unit leaves.
    void Settle(char16_t unit) {
      if (pending) {
        pending = false;
        if (IsIdent(unit) && o != begin && IsIdent(o[-1])) *o++ = u' ';
      }
    }
  };
  Writer StartWriting(std::size_t mostUnits) {
    UnitBuffer& out = c_.out;
    out.Reserve(std::min(c_.limit, out.size() + mostUnits) + 2);
    char16_t* const begin = out.data();
    return {begin, begin + out.size(), begin + std::min(out.capacity(), c_.limit), begin + out.capacity(),
            c_.spacePending};
  }
  void StopWriting(const Writer& w) {
    c_.out.SetSize(static_cast<std::size_t>(w.o - w.begin));
    c_.spacePending = w.pending;
  }

  // Code: whitespace, identifiers and plain punctuation. An identifier is
  // taken whole from its first unit (length, the look-up of special names
  // and the folded copy eight units at a time); the other common units go
  // branch-free, as they alternate unpredictably.
  bool FastCode() {
    if (c_.tracing) return false;
    Writer w = StartWriting(n_ - i_);
    const char16_t* const s = s_.data();
    std::size_t i = i_;
    bool stmt = statementStart_;
    bool lastIdent = w.o != w.begin && IsIdent(w.o[-1]);  // the view ends with a word character
    bool prevIdent = i > 0 && IsIdent(s[i - 1]);          // the unit before i is one
    while (i < n_ && w.end - w.o >= 2) {
      const char16_t ch = s[i];
      const UnitClass unitClass = ch < 128 ? kCodeClass[ch] : IsSpace(ch) ? UnitClass::kSpace : UnitClass::kWide;
      const bool isIdent = unitClass == UnitClass::kIdent;
      if (isIdent && !prevIdent) {
        const std::size_t end = IdentifierEndFrom(s, i + 1, n_);
        const std::size_t length = end - i;
        // A special name, or no room for it: the careful steps read it.
        if (IsSpecialName(s_.substr(i, length)) || static_cast<std::size_t>(w.end - w.o) < length + 1) {
          break;
        }
        w.Settle(ch);
        CopyFoldedAscii(s + i, length, w.o, s + n_, w.room);
        w.o += length;
        i = end;
        lastIdent = true;
        stmt = false;
        prevIdent = true;
        continue;
      }
      if (unitClass > UnitClass::kIdent) {
        if (unitClass == UnitClass::kStop) break;
        if (unitClass == UnitClass::kConcat && literalEnd_ != npos &&
            literalEnd_ == static_cast<std::size_t>(w.o - w.begin)) {
          concatAt_ = literalEnd_;
        }
        const char16_t unit = unitClass == UnitClass::kWide ? Fold(ch) : ch;
        w.Settle(unit);
        *w.o++ = unit;
        lastIdent = IsIdent(unit);
        stmt = unitClass == UnitClass::kColon && vb_;
        prevIdent = false;
        ++i;
        continue;
      }
      // Whitespace, a unit copied as it is, or the rest of an identifier met
      // midway (copied as it is, as the careful steps copy it).
      const bool isSpace = unitClass == UnitClass::kSpace;
      if (isSpace && StartsBlankRun(s, i, n_, kCodeClass)) {
        // A run of ASCII blanks (indentation): as the units one by one would.
        bool lineBreak = false;
        i = BlankRunEnd(s, i, n_, lineBreak);
        w.pending = true;
        stmt = stmt | lineBreak;
        prevIdent = false;
        continue;
      }
      const bool space = w.pending & isIdent & lastIdent;
      *w.o = u' ';
      w.o += space;
      *w.o = kViewUnit[ch & 127];
      w.o += !isSpace;
      lastIdent = isSpace ? lastIdent : isIdent;
      w.pending = isSpace;
      stmt = isSpace ? (stmt | (ch == u'\n') | (ch == u'\r')) : false;
      prevIdent = isIdent;
      ++i;
    }
    StopWriting(w);
    statementStart_ = stmt;
    const bool moved = i != i_;
    i_ = i;
    return moved;
  }

  // Markup: everything up to "<" (and the ">" of a script tag).
  bool FastMarkup() {
    if (c_.tracing) return false;
    Writer w = StartWriting(n_ - i_);
    const char16_t* const s = s_.data();
    std::size_t i = i_;
    bool lastIdent = w.o != w.begin && IsIdent(w.o[-1]);
    while (i < n_ && w.end - w.o >= 2) {
      const char16_t ch = s[i];
      const UnitClass unitClass = ch < 128 ? kMarkupClass[ch] : IsSpace(ch) ? UnitClass::kSpace : UnitClass::kWide;
      if (unitClass > UnitClass::kIdent && unitClass != UnitClass::kQuote) {
        if (unitClass == UnitClass::kStop || (unitClass == UnitClass::kClose && scriptTagOpen_)) break;
        const char16_t unit = unitClass == UnitClass::kWide ? Fold(ch) : kViewUnit[ch & 127];
        w.Settle(unit);
        *w.o++ = unit;
        lastIdent = IsIdent(unit);
        ++i;
        continue;
      }
      const bool isSpace = unitClass == UnitClass::kSpace;
      if (isSpace && StartsBlankRun(s, i, n_, kMarkupClass)) {
        bool lineBreak = false;  // a run of ASCII blanks, as the units one by one would
        i = BlankRunEnd(s, i, n_, lineBreak);
        w.pending = true;
        continue;
      }
      const bool dropped = isSpace | (unitClass == UnitClass::kQuote);
      const bool isIdent = unitClass == UnitClass::kIdent;
      const bool space = w.pending & isIdent & lastIdent;
      *w.o = u' ';
      w.o += space;
      *w.o = kViewUnit[ch & 127];
      w.o += !dropped;
      lastIdent = dropped ? lastIdent : isIdent;
      w.pending = isSpace | (w.pending & dropped);
      ++i;
    }
    StopWriting(w);
    const bool moved = i != i_;
    i_ = i;
    return moved;
  }

  // A literal's value: whitespace goes, letters fold (PutLiteralUnit for
  // each unit). positions: where each unit is in the text (tracing).
  void PutLiteralUnits(std::u16string_view units, const std::vector<std::size_t>* positions = nullptr) {
    if (c_.tracing) {
      for (std::size_t k = 0; k < units.size(); ++k) {
        if (positions != nullptr) At((*positions)[k]);
        PutLiteralUnit(units[k]);
      }
      return;
    }
    Writer w = StartWriting(units.size());
    bool lastIdent = w.o != w.begin && IsIdent(w.o[-1]);
    std::size_t k = 0;
    for (; k < units.size() && w.end - w.o >= 2; ++k) {
      const char16_t unit = units[k];
      if (unit >= 128) {
        if (IsSpace(unit)) {
          w.pending = true;
          continue;
        }
        const char16_t folded = Fold(unit);
        w.Settle(folded);
        *w.o++ = folded;
        lastIdent = IsIdent(folded);
        continue;
      }
      const UnitClass unitClass = kCodeClass[unit];
      const bool isSpace = unitClass == UnitClass::kSpace;
      const bool isIdent = unitClass == UnitClass::kIdent;
      if (isIdent) {  // a word, whole
        const std::size_t end = IdentifierEndFrom(units.data(), k + 1, units.size());
        if (static_cast<std::size_t>(w.end - w.o) > end - k) {
          w.Settle(unit);
          CopyFoldedAscii(units.data() + k, end - k, w.o, units.data() + units.size(), w.room);
          w.o += end - k;
          k = end - 1;
          lastIdent = true;
          continue;
        }
      }
      const bool space = w.pending & isIdent & lastIdent;
      *w.o = u' ';
      w.o += space;
      *w.o = kViewUnit[unit];
      w.o += !isSpace;
      lastIdent = isSpace ? lastIdent : isIdent;
      w.pending = isSpace;
    }
    StopWriting(w);
    for (; k < units.size(); ++k) PutLiteralUnit(units[k]);  // near the limit
  }

  void SkipSpaceRun() {
    while (i_ < n_ && IsSpace(s_[i_])) {
      if (s_[i_] == u'\n' || s_[i_] == u'\r') statementStart_ = true;
      ++i_;
    }
    c_.spacePending = true;
  }

  // --- markup ------------------------------------------------------------
  void MarkupStep() {
    if (FastMarkup()) return;
    const char16_t ch = s_[i_];
    if (ch == u'<') {
      if (StartsWithFolded(s_, i_, deep_rules::kMarkupComment.open.units)) {
        // An HTML comment hides nothing from the server: one holding a
        // server tag is read, not dropped.
        constexpr std::size_t kOpen = deep_rules::kMarkupComment.open.units.size();
        const std::size_t close = Find(htmlCloseCache_, i_ + kOpen, deep_rules::kMarkupComment.close.units);
        const std::size_t end = close == npos ? n_ : close + deep_rules::kMarkupComment.close.units.size();
        const std::size_t opener = NextServerOpener(i_ + kOpen);
        if (opener == npos || opener >= end) {
          i_ = end;
          return;
        }
      } else if (StartsWithFolded(s_, i_, deep_rules::kServerComment.open.units)) {
        const std::size_t close = Find(serverCommentCache_, i_ + deep_rules::kServerComment.open.units.size(),
                                       deep_rules::kServerComment.close.units);
        i_ = close == npos ? n_ : close + deep_rules::kServerComment.close.units.size();
        return;
      } else if (i_ + 1 < n_ && (s_[i_ + 1] == u'?' || s_[i_ + 1] == u'%')) {
        Put(u'<');
        At(i_ + 1);
        Put(s_[i_ + 1]);
        i_ += 2;
        EnterCode();
        return;
      } else if (StartsWithFolded(s_, i_, u"<script")) {
        scriptTagOpen_ = true;
      }
    } else if (ch == u'>' && scriptTagOpen_) {
      scriptTagOpen_ = false;
      Put(u'>');
      ++i_;
      EnterCode();
      return;
    }
    ++i_;
    if (IsSpace(ch)) {
      c_.spacePending = true;
      return;
    }
    if (ch == u'"') return;
    PutFolded(ch);
  }

  void EnterCode() {
    inCode_ = true;
    statementStart_ = true;
  }

  // --- code --------------------------------------------------------------
  void CodeStep() {
    if (FastCode()) return;
    const char16_t ch = s_[i_];
    if (IsSpace(ch)) {
      SkipSpaceRun();
      return;
    }
    const char16_t next = i_ + 1 < n_ ? s_[i_ + 1] : u'\0';
    if ((ch == u'?' || ch == u'%') && next == u'>') {
      Put(ch);
      At(i_ + 1);
      Put(u'>');
      i_ += 2;
      inCode_ = false;
      return;
    }
    if (ch == u'<' && next == u'/' && StartsWithFolded(s_, i_, u"</script")) {
      inCode_ = false;
      return;  // the markup step writes the tag
    }
    if (!c_.comments) {
      // Signatures: no comments to remove.
    } else if (!vb_) {
      if (ch == u'/' && next == u'*') {
        const std::size_t close = Find(blockCloseCache_, i_ + deep_rules::kBlockComment.open.units.size(),
                                       deep_rules::kBlockComment.close.units);
        i_ = close == npos ? n_ : close + deep_rules::kBlockComment.close.units.size();
        return;
      }
      if ((ch == u'/' && next == u'/') || (ch == u'#' && c_.family == ScriptFamily::Php && next != u'[')) {
        SkipLineComment();
        return;
      }
    } else if (ch == u'\'') {
      SkipLineComment();
      return;
    }
    if (ch == u'"' || (!vb_ && ch == u'\'')) {
      // Double quotes go, as the first pass removes them; single quotes stay
      // (signatures rely on them), one pair for a run of joined pieces.
      literal_.clear();
      literalAt_.clear();
      bool closed = false;
      i_ = ReadLiteral(i_, literal_, true, &closed, c_.tracing ? &literalAt_ : nullptr);
      const bool single = ch == u'\'';
      const Piece piece = BeginPiece();
      if (!piece.joins && single) Put(u'\'');
      PutLiteralUnits(literal_, &literalAt_);
      At(i_ - 1);  // the closing quote
      EndPiece((piece.joins ? piece.quoted : single) && closed);
      statementStart_ = false;
      return;
    }
    if (IsIdent(ch) && (i_ == 0 || !IsIdent(s_[i_ - 1]))) {
      Identifier();
      return;
    }
    if ((ch == u'.' || ch == u'+' || ch == u'&') && literalEnd_ == c_.out.size() && literalEnd_ != npos) {
      concatAt_ = c_.out.size();
    } else if (ch == u':' && vb_) {
      statementStart_ = true;
      PutFolded(ch);
      ++i_;
      return;
    }
    statementStart_ = false;
    PutFolded(ch);
    ++i_;
  }

  void SkipLineComment() {
    for (;;) {
      i_ = FindAnyOf(s_.data(), i_, n_, u'\n', u'\r', u'?', u'%');
      if (i_ == n_ || s_[i_] == u'\n' || s_[i_] == u'\r') return;
      if (i_ + 1 < n_ && s_[i_ + 1] == u'>') return;
      ++i_;
    }
  }

  std::size_t IdentifierEnd(std::size_t at) const {
    while (at < n_ && IsIdent(s_[at])) ++at;
    return at;
  }

  // An identifier lower-cased, without allocating: every name the view
  // looks for is short; a longer one reads as empty.
  static constexpr std::size_t kLongestName = 18;
  struct Word {
    char16_t units[kLongestName];
    std::size_t size = 0;
    std::u16string_view view() const { return {units, size}; }
  };
  Word FoldedWord(std::size_t from, std::size_t to) const {
    Word word;
    if (to - from > kLongestName) return word;
    for (std::size_t k = from; k < to; ++k) word.units[word.size++] = LowerAscii(s_[k]);
    return word;
  }

  void Identifier() {
    const std::size_t start = i_;
    const std::size_t end = IdentifierEnd(i_);
    if (end - start <= kLongestName && c_.decode) {
      const Word word = FoldedWord(start, end);
      const std::u16string_view name = word.view();
      if (vb_ && SameName(name, deep_rules::kRem) && statementStart_ && (end == n_ || IsSpace(s_[end]))) {
        i_ = end;
        SkipLineComment();
        return;
      }
      if (vb_ && SameName(name, deep_rules::kLineContinuation) && LineContinues(end)) {
        i_ = end;
        return;
      }
      std::optional<Parsed> call;
      if (IsCharCodeFunction(name)) {
        call = CharCodeCall(end, false);
      } else if (SameName(name, deep_rules::kFromCharCode)) {
        call = CharCodeCall(end, true);
      } else if (const Decoder decoder = DecoderNamed(name); decoder != Decoder::None) {
        if (decoder != Decoder::Base64 || name != u"decode" || QualifiedByDecoder()) {
          // A payload decoded at the deepest level is not decoded further
          // (the call is only read, as one nested too deep).
          call = DecoderCall(end, decoder, depth_ < kDeepViewMaxDepth ? 1 : kDeepViewMaxDepth + 1);
        }
      }
      if (call) {
        // The qualifier goes first: an operator before it joins the call.
        DropQualifier();
        const Piece piece = BeginPiece();
        i_ = call->end;
        if (IsCharCodeFunction(name) || SameName(name, deep_rules::kFromCharCode)) {
          PutLiteralUnits(call->value);
        } else {
          Normaliser(c_, call->value, depth_ + 1).Run();
        }
        EndPiece(piece.quoted);
        statementStart_ = false;
        return;
      }
    }
    statementStart_ = false;
    for (std::size_t k = start; k < end; ++k) {
      At(k);
      Put(LowerAscii(s_[k]));
    }
    i_ = end;
  }

  bool QualifiedByDecoder() const {
    const std::u16string_view out = c_.out.view();
    return out.ends_with(u"getdecoder().") || out.ends_with(u"getmimedecoder().") || out.ends_with(u"geturldecoder().");
  }

  // VBScript's "_" at the end of a line continues the statement.
  bool LineContinues(std::size_t at) const {
    while (at < n_ && (s_[at] == u' ' || s_[at] == u'\t')) ++at;
    return at == n_ || s_[at] == u'\r' || s_[at] == u'\n';
  }

  // --- literals ------------------------------------------------------------
  // Reads the literal whose opening quote is at `at` into value (escapes
  // decoded, and %XX unless it is a decoder's argument, which decodes it
  // itself); returns the position after it. Outside PHP a line break ends
  // an unclosed literal, so a stray quote cannot swallow the rest of the
  // file. (Backticks are no quotes here: in PHP they run a command, and the
  // view keeps them.)
  // positions (tracing): where each unit of value starts in the text.
  std::size_t ReadLiteral(std::size_t at, std::u16string& value, bool decodePercent = true, bool* closed = nullptr,
                          std::vector<std::size_t>* positions = nullptr) const {
    const char16_t quote = s_[at];
    const bool multiLine = c_.family == ScriptFamily::Php;
    std::size_t k = at + 1;
    std::size_t from = k;  // where the units appended since the last look start
    auto place = [&] {
      if (positions != nullptr) positions->resize(value.size(), from);
    };
    while (k < n_) {
      place();
      // The run of units that no rule concerns, in one append.
      const std::size_t run = FindAnyOf(s_.data(), k, n_, quote, u'\\', u'%', u'\n', u'\r');
      if (run != k) {
        value.append(s_.data() + k, run - k);
        if (positions != nullptr) {
          for (std::size_t j = k; j < run; ++j) positions->push_back(j);
        }
        k = run;
        if (k == n_) break;
      }
      from = k;
      const char16_t ch = s_[k];
      if (ch == quote) {
        if (vb_ && k + 1 < n_ && s_[k + 1] == quote) {  // "" inside a VBScript literal
          value.push_back(quote);
          k += 2;
          continue;
        }
        if (closed != nullptr) *closed = true;
        return k + 1;
      }
      if (!multiLine && (ch == u'\n' || ch == u'\r')) return k;
      if (ch == u'\\' && !vb_ && k + 1 < n_ && c_.decode) {
        k = ReadEscape(k + 1, value);
        continue;
      }
      if (ch == u'%' && decodePercent && c_.decode) {
        if (k + 1 < n_ && LowerAscii(s_[k + 1]) == u'u') {
          if (const long v = HexNumberAt(k + 2, 4); v >= 0) {
            value.push_back(static_cast<char16_t>(v));
            k += 6;
            continue;
          }
        }
        if (const long v = HexNumberAt(k + 1, 2); v >= 0) {
          value.push_back(static_cast<char16_t>(v));
          k += 3;
          continue;
        }
      }
      value.push_back(ch);
      ++k;
    }
    place();
    return k;
  }

  long HexNumberAt(std::size_t at, std::size_t count) const {
    if (at + count > n_) return -1;
    long value = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const int digit = vestrel::HexValue(s_[at + k]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  // k is just after a backslash.
  std::size_t ReadEscape(std::size_t k, std::u16string& value) const {
    const char16_t ch = s_[k];
    const char16_t lower = LowerAscii(ch);
    if (lower == u'x') {
      std::size_t digits = 0;
      long v = 0;
      while (digits < 2 && k + 1 + digits < n_ && vestrel::HexValue(s_[k + 1 + digits]) >= 0) {
        v = v * 16 + vestrel::HexValue(s_[k + 1 + digits]);
        ++digits;
      }
      if (digits > 0) {
        value.push_back(static_cast<char16_t>(v));
        return k + 1 + digits;
      }
    } else if (ch == u'u') {
      if (k + 1 < n_ && s_[k + 1] == u'{') {
        std::size_t e = k + 2;
        long v = 0;
        while (e < n_ && e < k + 8 && vestrel::HexValue(s_[e]) >= 0) v = v * 16 + vestrel::HexValue(s_[e++]);
        if (e > k + 2 && e < n_ && s_[e] == u'}' && v <= 0xFFFF) {
          value.push_back(static_cast<char16_t>(v));
          return e + 1;
        }
      } else if (const long v = HexNumberAt(k + 1, 4); v >= 0) {
        value.push_back(static_cast<char16_t>(v));
        return k + 5;
      }
    } else if (ch >= u'0' && ch <= u'7') {
      std::size_t e = k;
      long v = 0;
      while (e < n_ && e < k + 3 && s_[e] >= u'0' && s_[e] <= u'7') v = v * 8 + (s_[e++] - u'0');
      value.push_back(static_cast<char16_t>(v & 0xFF));
      return e;
    } else {
      switch (ch) {
        case u'n': value.push_back(u'\n'); return k + 1;
        case u't': value.push_back(u'\t'); return k + 1;
        case u'r': value.push_back(u'\r'); return k + 1;
        case u'\\':
        case u'\'':
        case u'"':
        case u'$': value.push_back(ch); return k + 1;
        default: break;
      }
    }
    value.push_back(u'\\');
    return k;
  }

  // --- calls with literal arguments ------------------------------------------
  struct Parsed {
    std::u16string value;
    std::size_t end;
  };

  std::size_t SkipSpace(std::size_t at) const {
    while (at < n_ && IsSpace(s_[at])) ++at;
    return at;
  }

  // A character code: decimal, &h/0x hexadecimal, or one step of arithmetic
  // on two of them (Chr(167-66)).
  std::optional<long> Number(std::size_t& at) const {
    auto one = [&](std::size_t& k) -> std::optional<long> {
      k = SkipSpace(k);
      long v = 0;
      std::size_t digits = 0;
      constexpr std::size_t kMaxDigits = 8;
      if (k + 1 < n_ &&
          ((s_[k] == u'&' && LowerAscii(s_[k + 1]) == u'h') || (s_[k] == u'0' && LowerAscii(s_[k + 1]) == u'x'))) {
        k += 2;
        while (k < n_ && digits < kMaxDigits && vestrel::HexValue(s_[k]) >= 0) {
          v = v * 16 + vestrel::HexValue(s_[k++]);
          ++digits;
        }
      } else {
        while (k < n_ && digits < kMaxDigits && s_[k] >= u'0' && s_[k] <= u'9') {
          v = v * 10 + (s_[k++] - u'0');
          ++digits;
        }
      }
      if (digits == 0 || (k < n_ && IsIdent(s_[k]))) return std::nullopt;
      return v;
    };
    std::size_t k = at;
    std::optional<long> left = one(k);
    if (!left) return std::nullopt;
    std::size_t after = SkipSpace(k);
    if (after < n_ && (s_[after] == u'+' || s_[after] == u'-' || s_[after] == u'*' || s_[after] == u'/')) {
      const char16_t op = s_[after];
      std::size_t r = after + 1;
      const std::optional<long> right = one(r);
      if (!right) return std::nullopt;
      switch (op) {
        case u'+': *left += *right; break;
        case u'-': *left -= *right; break;
        case u'*': *left *= *right; break;
        default:
          if (*right == 0) return std::nullopt;
          *left /= *right;
      }
      k = r;
    }
    at = k;
    return left;
  }

  // chr(N) and its kin (one code), or fromCharCode(N, N, ...).
  std::optional<Parsed> CharCodeCall(std::size_t at, bool list) const {
    std::size_t k = SkipSpace(at);
    if (k >= n_ || s_[k] != u'(') return std::nullopt;
    ++k;
    Parsed parsed{{}, 0};
    for (;;) {
      const std::optional<long> code = Number(k);
      if (!code || *code < 0 || *code > 0xFFFF) return std::nullopt;
      parsed.value.push_back(static_cast<char16_t>(*code));
      k = SkipSpace(k);
      if (k < n_ && s_[k] == u',' && list) {
        ++k;
        continue;
      }
      break;
    }
    if (k >= n_ || s_[k] != u')') return std::nullopt;
    parsed.end = k + 1;
    return parsed;
  }

  // A literal expression: literals, character codes and decoder calls with
  // literal arguments, joined by concatenation.
  std::optional<Parsed> LiteralExpression(std::size_t at, int depth) {
    Parsed result{{}, 0};
    std::size_t k = SkipSpace(at);
    for (;;) {
      std::optional<Parsed> term = Term(k, depth);
      if (!term) return std::nullopt;
      result.value += term->value;
      k = SkipSpace(term->end);
      if (k < n_ && (s_[k] == u'.' || s_[k] == u'+' || s_[k] == u'&')) {
        k = SkipSpace(k + 1);
        continue;
      }
      break;
    }
    result.end = k;
    return result;
  }

  std::optional<Parsed> Term(std::size_t at, int depth) {
    if (at >= n_) return std::nullopt;
    const char16_t ch = s_[at];
    if (ch == u'"' || (!vb_ && ch == u'\'')) {
      Parsed parsed{{}, 0};
      parsed.end = ReadLiteral(at, parsed.value, false);
      return parsed;
    }
    if (!IsIdent(ch)) return std::nullopt;
    // A qualified name (Convert.FromBase64String, Base64.getDecoder().decode,
    // new sun.misc.BASE64Decoder().decodeBuffer): the last name decides.
    std::size_t start = at;
    std::size_t end = IdentifierEnd(at);
    constexpr int kMaxQualifiers = 6;
    for (int parts = 0; parts < kMaxQualifiers; ++parts) {
      std::size_t k = end;
      if (FoldedWord(start, end).view() == u"new") k = SkipSpace(k);
      else if (k + 2 < n_ && s_[k] == u'(' && s_[k + 1] == u')' && s_[k + 2] == u'.') k += 3;
      else if (k + 1 < n_ && s_[k] == u'.') k += 1;
      else break;
      if (k >= n_ || !IsIdent(s_[k])) break;
      start = k;
      end = IdentifierEnd(k);
    }
    const Word word = FoldedWord(start, end);
    const std::u16string_view name = word.view();
    if (IsCharCodeFunction(name)) return CharCodeCall(end, false);
    if (SameName(name, deep_rules::kFromCharCode)) return CharCodeCall(end, true);
    const Decoder decoder = DecoderNamed(name);
    if (decoder == Decoder::None || depth > kDeepViewMaxDepth) return std::nullopt;
    return DecoderCall(end, decoder, depth + 1);
  }

  // The call's argument list from `at` (just after the name); decoded value.
  // depth: how many decoder calls enclose this one in the expression, itself
  // included (gzinflate(base64_decode(...)) is two); at most the limit.
  // Beyond it the call is only read: when its argument is literal without
  // further calls, it would have decoded, and the view is partial (a call in
  // the argument is met again as the view reads on, nearer the limit).
  std::optional<Parsed> DecoderCall(std::size_t at, Decoder decoder, int depth) {
    std::size_t k = SkipSpace(at);
    if (k >= n_ || s_[k] != u'(') return std::nullopt;
    if (decoder == Decoder::PackHex) {
      const std::optional<Parsed> format = LiteralExpression(k + 1, depth);
      if (!format || format->value != u"H*" || format->end >= n_ || s_[format->end] != u',') return std::nullopt;
      k = format->end;
    }
    std::optional<Parsed> argument = LiteralExpression(k + 1, depth);
    if (!argument) return std::nullopt;
    k = argument->end;
    if (k < n_ && s_[k] == u',') {  // a flag or length after the payload
      k = SkipSpace(k + 1);
      while (k < n_ && (IsIdent(s_[k]) || s_[k] == u'-')) ++k;
      k = SkipSpace(k);
    }
    if (k >= n_ || s_[k] != u')') return std::nullopt;
    if (depth > kDeepViewMaxDepth || c_.decodeBudget == 0) {  // a literal call that the bounds refuse
      c_.refused = true;
      return std::nullopt;
    }

    std::optional<std::u16string> decoded;
    const std::u16string& in = argument->value;
    const std::size_t cap = c_.decodeBudget;
    bool cut = false;  // an inflation went on past the cap
    switch (decoder) {
      case Decoder::Base64: decoded = DecodeBase64(in); break;
      case Decoder::Rot13: decoded = Rot13(in); break;
      case Decoder::Reverse: decoded = Reverse(in); break;
      case Decoder::Hex:
      case Decoder::PackHex: decoded = DecodeHex(in); break;
      case Decoder::UrlDecode: decoded = DecodePercent(in, true); break;
      case Decoder::RawUrlDecode: decoded = DecodePercent(in, false); break;
      case Decoder::Unescape: decoded = Unescape(in); break;
      case Decoder::GzInflate: decoded = Inflate(in, ZlibFormat::Raw, cap, &cut); break;
      case Decoder::GzUncompress: decoded = Inflate(in, ZlibFormat::Zlib, cap, &cut); break;
      case Decoder::GzDecode: decoded = Inflate(in, ZlibFormat::Gzip, cap, &cut); break;
      case Decoder::None: break;
    }
    // Not a payload of its kind: this call stays as written, and the others
    // decode as before.
    if (!decoded) return std::nullopt;
    if (cut || decoded->size() > c_.decodeBudget) {
      // More than what remains of the budget: this call stays as written too,
      // and the view is partial. The other decoders cost no more than their
      // argument, which was paid for; an inflation ran up to what remained,
      // and is charged half of it, so that refused inflations cost at most
      // twice the budget in all and later calls may still decode.
      c_.refused = true;
      if (cut) c_.decodeBudget -= (c_.decodeBudget + 1) / 2;
      return std::nullopt;
    }
    c_.decodeBudget -= decoded->size();
    return Parsed{std::move(*decoded), k + 1};
  }

  Context& c_;
  std::u16string_view s_;
  std::size_t n_;
  int depth_;
  bool vb_;
  std::size_t i_ = 0;
  bool inCode_ = true;
  bool scriptTagOpen_ = false;
  bool statementStart_ = true;
  std::size_t literalEnd_ = npos;       // view size right after the last literal
  std::size_t concatAt_ = npos;         // where a concatenation operator after it was written
  std::u16string literal_;              // the literal being read, reused
  std::vector<std::size_t> literalAt_;  // tracing: where each of its units is in the text
  bool runQuoted_ = false;              // the run of pieces ending at literalEnd_ ends with its closing quote
  Cached htmlCloseCache_, serverCommentCache_, blockCloseCache_, openerCache_;
};

}  // namespace

DeepViewBounds DeepViewBoundsFor(std::size_t textUnits) {
  const std::size_t decoded = 3 * textUnits + (std::size_t{4} << 20);
  // Each unit of the view comes from a unit of the text or of a decoded
  // payload: text and payloads together fill it at most.
  return {textUnits + decoded, decoded};
}

std::size_t DeepViewLimit(std::size_t textUnits) { return DeepViewBoundsFor(textUnits).viewUnits; }

ScriptFamily GuessScriptFamily(std::u16string_view text) {
  for (std::size_t at = text.find(u"<?"); at != npos; at = text.find(u"<?", at + 2)) {
    if (at + 2 >= text.size()) break;
    const char16_t next = text[at + 2];
    if (!IsIdent(next) || StartsWithFolded(text, at + 2, u"php")) return ScriptFamily::Php;
  }
  if (text.find(u"<%") == npos) return ScriptFamily::CLike;
  const std::size_t directive = text.find(u"<%@");
  if (directive == npos) return ScriptFamily::VbScript;
  constexpr std::size_t kDirectiveUnits = 200;
  std::u16string head(text.substr(directive + 3, kDirectiveUnits));
  head.resize(std::min(head.size(), head.find(u"%>")));
  for (char16_t& unit : head) unit = LowerAscii(unit);
  std::erase_if(head, IsSpace);
  if (const std::size_t language = head.find(u"language"); language != npos) {
    return head.find(u"vb", language) != npos ? ScriptFamily::VbScript : ScriptFamily::CLike;
  }
  if (head.starts_with(u"page") || head.starts_with(u"control") || head.starts_with(u"include") ||
      head.starts_with(u"taglib")) {
    return ScriptFamily::CLike;
  }
  return ScriptFamily::VbScript;
}

std::u16string_view BuildDeepView(std::u16string_view text, ScriptFamily family, DeepViewBounds bounds, UnitBuffer& out,
                                  bool* truncated) {
  out.clear();
  out.Reserve(std::min(bounds.viewUnits, text.size()) + 2);
  Context context{out, bounds.viewUnits, bounds.decodedUnits, family};
  Normaliser(context, text, 0).Run();
  if (truncated != nullptr) *truncated = context.refused || context.full;
  return out.view();
}

std::u16string BuildDeepView(std::u16string_view text, ScriptFamily family, DeepViewBounds bounds, bool* truncated) {
  UnitBuffer out;
  return std::u16string(BuildDeepView(text, family, bounds, out, truncated));
}

std::u16string BuildDeepView(std::u16string_view text, ScriptFamily family, std::size_t limit) {
  return BuildDeepView(text, family, DeepViewBounds{limit, limit});
}

std::optional<std::u16string> NormaliseSignaturePiece(std::u16string_view piece) {
  UnitBuffer buffer;
  Context context{buffer, DeepViewLimit(piece.size()), 0, ScriptFamily::CLike};
  context.decode = false;
  context.comments = false;
  Normaliser(context, piece, 0).Run();
  if (context.joined) return std::nullopt;
  std::u16string out(buffer.view());
  // A blank at either end next to a word character marks a word boundary
  // (" exec(" is no "shell_exec("), which the view keeps as one space.
  if (!out.empty() && !piece.empty()) {
    if (IsSpace(piece.front()) && IsIdent(out.front())) out.insert(out.begin(), u' ');
    if (IsSpace(piece.back()) && IsIdent(out.back())) out.push_back(u' ');
  }
  return out;
}

std::u16string_view BuildDeepView(std::u16string_view text, UnitBuffer& out, bool* truncated) {
  // Script-encoded blocks are read as the server runs them: decoded in place
  // (never longer than they were), then normalised like the rest.
  if (const std::optional<std::u16string> decoded = DecodeScriptEncodedBlocks(text)) {
    return BuildDeepView(*decoded, EncodedPageFamily(*decoded, GuessScriptFamily(*decoded)),
                         DeepViewBoundsFor(text.size()), out, truncated);
  }
  return BuildDeepView(text, GuessScriptFamily(text), DeepViewBoundsFor(text.size()), out, truncated);
}

std::u16string BuildDeepView(std::u16string_view text) {
  UnitBuffer out;
  return std::u16string(BuildDeepView(text, out));
}

TracedDeepView TraceDeepView(std::u16string_view text, std::size_t from, std::size_t count) {
  // Script-encoded blocks decoded in place as BuildDeepView decodes them,
  // with each block's place in both texts.
  struct Block {
    std::size_t decodedStart, decodedEnd, start, end;
  };
  std::vector<Block> blocks;
  std::u16string decoded;
  constexpr std::u16string_view kMarker = u"#@~^";
  std::size_t copied = 0;
  for (std::size_t at = text.find(kMarker); at != npos;) {
    std::size_t next = at + 1;
    if (const std::optional<DecodedScriptBlock> block = DecodeScriptEncodedBlock(text.substr(at))) {
      decoded.append(text.substr(copied, at - copied));
      const std::size_t decodedStart = decoded.size();
      decoded += block->text;
      blocks.push_back({decodedStart, decoded.size(), at, at + block->consumed});
      copied = next = at + block->consumed;
    }
    at = text.find(kMarker, next);
  }
  if (!blocks.empty()) decoded.append(text.substr(copied));
  const std::u16string_view source = blocks.empty() ? text : std::u16string_view(decoded);
  const ScriptFamily family =
      blocks.empty() ? GuessScriptFamily(text) : EncodedPageFamily(decoded, GuessScriptFamily(decoded));

  UnitBuffer out;
  const DeepViewBounds bounds = DeepViewBoundsFor(text.size());
  out.Reserve(std::min(bounds.viewUnits, source.size()) + 2);
  Context context{out, bounds.viewUnits, bounds.decodedUnits, family};
  context.tracing = true;
  context.traceFrom = from;
  context.origins.assign(count, 0);
  Normaliser(context, source, 0).Run();

  TracedDeepView traced{std::u16string(out.view()), std::move(context.origins)};
  if (!blocks.empty()) {
    for (std::size_t& origin : traced.origins) {
      // The last block that starts at or before it.
      auto after = std::upper_bound(blocks.begin(), blocks.end(), origin,
                                    [](std::size_t at, const Block& block) { return at < block.decodedStart; });
      if (after == blocks.begin()) continue;
      const Block& block = *(after - 1);
      origin = origin < block.decodedEnd ? block.start : origin - block.decodedEnd + block.end;
    }
  }
  return traced;
}

}  // namespace vestrel
