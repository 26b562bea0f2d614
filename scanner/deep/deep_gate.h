// The deep pass's gate: decides from a file's raw bytes, before any
// decoding, whether the deep view of the file could hold one of the deep
// signatures. Building the view costs several times a literal search, and
// most site code gives the view nothing to undo; only the other files get it.
//
// The squeezed bytes. The gate searches the file's bytes lower-cased (ASCII)
// with every byte taken out that the view may drop between two characters it
// keeps whatever surrounds it: ASCII blanks, every byte outside ASCII,
// quotes ("), apostrophes (') and backslashes. A signature's keys are its
// runs between "*" squeezed the same way, each "?" and each character
// outside ASCII a wildcard: one character of the view, which is one
// squeezed byte or none. A file passes when every key of some signature
// occurs in its squeezed bytes (searched as expressions, a wildcard ".?")
// or is made at a gap, or at a trigger below.
//
// Why it is sound. A character of the view is copied from the text (an ASCII
// character from the same ASCII byte: the code page and UTF-8 make no ASCII
// character out of other bytes), or made by the view: the space it keeps
// between two words and the apostrophe it puts back after joined literals
// (both squeezed out of keys), or decoded (escapes, %XX, character codes,
// payloads, script-encoded pages), or folded to ASCII from a character
// outside it. Character codes, payloads, script-encoded pages and folding are
// triggers. (A decoder's call whose argument is another call is decoded only
// when that one is: a character code, or a decoder given a literal, each a
// trigger at its own "(".) An escape or %XX that decodes to a blank or a
// squeezed character is read as a gap (below). One that decodes to a
// character some key holds is a trigger only where a key can take that
// character: right after the key's part that ends the squeezed bytes so far
// (or reached across a gap), after a junction (below), or at the key's start;
// and the key's rest can follow, read on as at gaps with later escapes
// decoded. So a key's characters decoded from escapes are all found at the
// first of them in its place. What else they decode to only a wildcard can
// read: see junctions below. Past kMostDecodedKeyCharacters of them a file
// passes. Take a key's characters as the view holds them, copied from bytes
// p1 < p2 < ... (the view keeps the text's order where it decodes nothing);
// each byte is kept in the squeezed bytes. Every byte between two of them
// made no view character but squeezed ones (or, at a wildcard, at most one
// other). A kept byte makes none only inside:
//   - a comment (/* */, //, # in PHP, ' and REM in VBScript, <!-- -->,
//     <%-- --%>): the view drops it whole;
//   - a \n, \t or \r escape, which the view reads as a blank (whose letter
//     the squeezed bytes keep, as the view keeps it outside literals), or
//     another escape or %XX that decodes to a blank or a squeezed character;
//   - a concatenation operator (. + &) between two literals, which the view
//     drops with the quotes around it;
//   - VBScript's "_" that continues a line (a trigger);
//   - a character outside ASCII that the view drops as a blank and whose
//     code-page bytes hold an ASCII byte (a trigger);
// The first three are "gaps". At the first gap inside a key's place (the
// key's part before it is then exactly the end of the squeezed bytes so
// far), the gate reads on as the view could: every place where the next
// kept byte may be (after the whole run of gaps, or at any opener or escape
// in it, in case that was none: the gate cannot tell literals from code),
// and from there every comment and escape both ways, dropped and kept. A
// key is "made" there when its part up to the gap ends the squeezed bytes so
// far and its part after it can follow; also when its part followed by
// wildcards ends them with at most that many bytes after it (a junction:
// the gap, or a decoded character, may stand for a wildcard) and its rest
// can follow. A made key counts as occurring: the file passes when every
// key of some signature occurs in the squeezed bytes or is made. A run of
// blanks alone between two word characters leaves a space, which no key
// crosses. So when no trigger fires and a key is not made, the bytes
// between p_i and p_i+1 are all squeezed (or, at a wildcard, at most one is
// kept), and the key occurs in the squeezed bytes.
//
// The reading on is bounded: a few hundred steps at each gap, and
// kWorkPerByte steps per byte of the file in all; past either the file
// passes.
//
// Files whose text is not their bytes (UTF-16 byte-order marks, rich text)
// always pass. A signature whose keys all have fewer than kMinKeyBytes word
// characters keeps its best one; so no signature is left out. One without
// any ASCII character has no key and makes every file pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scanner/bytefilter/byte_key_matcher.h"
#include "scanner/pattern/flat_lists.h"
#include "scanner/search/signature_search.h"

namespace vestrel {

class DeepGate {
 public:
  static constexpr std::size_t kMinKeyBytes = 3;
  // A key with fewer word characters is kept when it has this many
  // characters (wildcards aside).
  static constexpr std::size_t kMinPunctuationBytes = 5;
  // Longer keys are cut in parts (each must occur).
  static constexpr std::size_t kMaxKeyLength = 60;
  // Keys are cut at runs of this many wildcards after a piece of one character.
  static constexpr std::size_t kCutWildcards = 3;
  // Longer runs of wildcards cut a key whatever comes before them.
  static constexpr std::size_t kLongestWildcardRun = 8;
  // A file with more escapes or %XX that decode to a key's character passes
  // (each costs a look at every key that holds the character).
  static constexpr std::size_t kMostDecodedKeyCharacters = 256;
  // The reading on at gaps and decoded characters may take this many steps
  // per byte of the file (and kWorkSlack more) before the file passes.
  static constexpr std::size_t kWorkPerByte = 2;
  static constexpr std::size_t kWorkSlack = 1 << 16;

  // Why a file passes without its keys being looked up.
  static constexpr long kNotCodePageText = 0;   // UTF-16 byte-order mark or rich text
  static constexpr long kEscape = 1;            // \x, \u or octal escape of a character that matters
  static constexpr long kPercent = 2;           // %XX or %uXXXX of a character that matters
  static constexpr long kCharCode = 3;          // chr(...) and kin, fromCharCode(...) with a literal code
  static constexpr long kDecoder = 4;           // a payload decoder given a literal
  static constexpr long kCommentGap = 5;        // a comment not read across (a long run of gaps, VBScript)
  static constexpr long kEscapeGap = 6;         // a blank escape not read across (as above)
  static constexpr long kLineContinuation = 7;  // VBScript's "_" at a line end
  static constexpr long kScriptEncoded = 8;     // a script-encoded block (#@~^)
  static constexpr long kFolding = 9;           // a character outside ASCII that folds to ASCII or hides an ASCII byte
  static constexpr long kJoinGap = 10;          // a concatenation not read across (as above)
  static constexpr long kTriggerCount = 11;
  static const char* TriggerName(std::size_t trigger);
  // A verdict in words ("trigger: escape", "keys of signature 12", ...).
  static std::string VerdictText(const FilterVerdict& verdict);

  // deepSignatures: the normalised signatures (as NormaliseSignature gives
  // them). cacheFolder: where the compiled matcher is kept between scans.
  explicit DeepGate(const SignatureList& deepSignatures, const std::string& cacheFolder = {});

  // False only when the deep view of these bytes cannot hold any of the
  // signatures. Thread-safe. True whenever in doubt.
  bool MayMatch(std::string_view fileBytes) const { return Why(fileBytes).passes(); }
  // Why MayMatch lets these bytes through: one of the triggers above, a
  // signature (by its position) whose keys all occur or are made, or every
  // file passes (a signature without keys, or no matcher); or that it rules
  // them out.
  FilterVerdict Why(std::string_view fileBytes) const;

  // The keys of one normalised signature (see above), each once.
  static std::vector<std::string> KeysOf(std::u16string_view normalisedSignature);
  // A key as the expression searched in the squeezed bytes: each wildcard
  // (one character of the view) any one byte or none.
  static std::string KeyExpression(std::string_view key);
  // The bytes squeezed as the gate searches them (tests).
  static std::string Squeeze(std::string_view bytes);

  const ByteKeyMatcher& matcher() const { return matcher_; }

 private:
  ByteKeyMatcher Build(const SignatureList& deepSignatures, const std::string& cacheFolder);

  // follows_[x] holds y when some key holds x followed by y (ASCII).
  std::array<std::array<bool, 128>, 128> follows_{};
  std::array<bool, 128> precedes_{};  // some key holds x followed by anything
  std::vector<std::string> keys_;     // every key once (wildcards as kWildcard)
  // Every piece of a key (between wildcards) that wildcards follow: key,
  // piece start and end, how many wildcards; in tails_[c] when the piece is
  // the one character c, in tails_[128 + (b << 7 | c)] when it ends in bc;
  // most wildcards first.
  struct Tail {
    std::uint32_t key, pieceStart, pieceEnd, wildcards;
  };
  FlatLists<Tail> tails_;
  std::vector<std::uint8_t> tailReach_;            // per list: its most wildcards + 1 (at most 255), 0 when empty
  FlatLists<std::uint32_t> starts_;                // by character: the keys that start with it
  std::array<std::uint8_t, 128> junctionReach_{};  // per last character: the most tailReach_ of its lists
  std::size_t mostWildcards_ = 0;
  // By SpanPair(x, y): (key, k) for every place where keys_[key] holds x at
  // k and y at k + 1; in spans_ when k is its start or follows a wildcard,
  // else in spansAfter_ with the character before, ordered by it.
  static constexpr std::uint32_t SpanPair(unsigned char x, unsigned char y) {
    return static_cast<std::uint32_t>(x) << 7 | y;
  }
  struct SpanAfter {
    unsigned char before;
    std::uint32_t key, split;
  };
  FlatLists<std::pair<std::uint32_t, std::uint32_t>> spans_;
  FlatLists<SpanAfter> spansAfter_;
  // Each key as an automaton (bit m: its first m characters read), each
  // wildcard reading one byte or none; forward_ reads a key from its start,
  // reverse_ from its end backwards.
  struct KeyAutomaton {
    explicit KeyAutomaton(std::string_view key);
    // The key's characters, and a byte no step reads (0xFF) at its
    // wildcards and after its end: a step compares the byte it reads with
    // all of them at once, which needs no table of masks per key.
    alignas(16) std::array<unsigned char, 64> text;
    std::uint64_t wildcards = 0;
    std::size_t length;
    std::uint64_t accept;
    // Bit m set where the key's character m is b (ASCII).
    std::uint64_t MaskOf(unsigned char b) const;
    // Adds every place reached by wildcards reading nothing: from a place
    // in a run of wildcards, every later place of the run and the one after
    // it. Adding the run's bits to the state's bits in it carries from the
    // lowest through the run's end; the bits that change are those places.
    std::uint64_t Close(std::uint64_t state) const { return state | ((wildcards + (state & wildcards)) ^ wildcards); }
    // One byte read (as its ASCII part); an optional one (a concatenation
    // operator, which the view may drop) may also be passed over.
    std::uint64_t Step(std::uint64_t state, unsigned char b, bool optional) const {
      std::uint64_t next = (state & (MaskOf(b & 127) | wildcards)) << 1;
      if (optional) next |= state;
      return Close(next);
    }
  };
  static_assert(kMaxKeyLength <= 64);
  std::vector<KeyAutomaton> forward_, reverse_;
  // Characters whose making by a decoder could matter: key characters,
  // squeezed ones and blanks (see Relevant()).
  std::array<bool, 128> relevant_{};
  // Byte sequences of characters outside ASCII that fold to ASCII or hide an
  // ASCII byte, in the code page and in UTF-8.
  std::vector<std::string> codePageFolding_, utf8Folding_;
  ByteKeyMatcher matcher_;
  // matcherKeys_[k]: the place of keys_[k] among the matcher's keys.
  static constexpr std::uint32_t kNoMatcherKey = UINT32_MAX;
  std::vector<std::uint32_t> matcherKeys_;

  friend class DeepGateScan;
};

}  // namespace vestrel
