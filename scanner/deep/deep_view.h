// The deep view: a file's whole text de-obfuscated so that one signature
// catches every spelling of the same code. Pure functions over UTF-16 text.
//
// The view folds letters as the first pass does; removes comments (outside
// string literals) and double quotes (as the first pass does; single quotes
// stay, signatures rely on them); removes whitespace,
// but for one space where it separated two word characters (keeping
// "evalScore" apart from "eval Score" and "execute request" readable); joins
// literals across concatenation ('as'.'sert', "ex"&"ecute", "ev"+"al"; a
// joined run reads as one literal, in single quotes when its first piece is
// single-quoted);
// decodes character-code forms with literal arguments (chr(101), chrw(&h65),
// String.fromCharCode(...), "\x65", "\145", "\u0065", %65 in a literal) and
// literal payloads in place (base64_decode, str_rot13, strrev, hex2bin,
// pack('H*',...), urldecode, gzinflate..., Convert.FromBase64String, Java's
// base64 decoders, unescape), the decoded text normalised the same way.
// Nothing is ever run. NUL characters stay in the view (as U+2400), so
// nothing after them is lost.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/text/unit_buffer.h"

namespace vestrel {

// Decoding goes at most this deep, counted two ways: payloads decoded from
// decoded payloads, and decoder calls nested in one argument
// (gzinflate(base64_decode(...)) is two).
inline constexpr int kDeepViewMaxDepth = 8;
// How NUL characters read in the view.
inline constexpr char16_t kDeepViewNul = u'\u2400';

// The bounds of one view. Decoded payloads have a budget of their own, apart
// from the text's, so the whole text is always normalised however much its
// payloads would decode to.
struct DeepViewBounds {
  std::size_t viewUnits;     // the view holds at most this many units
  std::size_t decodedUnits;  // decoders produce at most this many units in all
};

// The bounds of the view of a text of this many units: decoders may produce
// three times the text plus 4 MiB, and the view holds the text and that,
// four times the text plus 4 MiB (DeepViewLimit), which it never reaches.
DeepViewBounds DeepViewBoundsFor(std::size_t textUnits);
std::size_t DeepViewLimit(std::size_t textUnits);

// Which comment and literal rules apply. VBScript uses ' and REM as comments
// and "" inside literals; the C family (PHP, JavaScript, JScript, C#, Java)
// uses //, /* */ (and # in PHP) and backslash escapes.
enum class ScriptFamily { CLike, Php, VbScript };

// Guesses the family from the text: PHP when it holds "<?"; VBScript when it
// holds "<%" and its first "<%@" directive names no other language (JSP's
// and ASP.NET's "<%@ page" without a language are not VBScript); else CLike.
ScriptFamily GuessScriptFamily(std::u16string_view text);

// The deep view of a whole file's text. Runs in time linear in the text and
// the view, whatever the text holds. A call that does not decode (not a
// payload of its kind) stays as written, and so does one that the bounds
// refuse (its output beyond what remains of the decoded budget, or nested
// deeper than kDeepViewMaxDepth); the latter, or a view cut at its limit,
// sets *truncated (when given): such a view is not the whole answer.
std::u16string BuildDeepView(std::u16string_view text);
// The same into a buffer reused from file to file; the view lives in it.
std::u16string_view BuildDeepView(std::u16string_view text, UnitBuffer& out, bool* truncated = nullptr);
// The same with a given family and bounds (tests and signatures); a limit
// alone bounds both the view and the decoded units.
std::u16string BuildDeepView(std::u16string_view text, ScriptFamily family, std::size_t limit);
std::u16string BuildDeepView(std::u16string_view text, ScriptFamily family, DeepViewBounds bounds,
                             bool* truncated = nullptr);
// The same into a reused buffer.
std::u16string_view BuildDeepView(std::u16string_view text, ScriptFamily family, DeepViewBounds bounds, UnitBuffer& out,
                                  bool* truncated = nullptr);

// The view of a whole file's text again, read unit by unit, with where each
// unit of its part [from, from + count) comes from in the text: the unit it
// was copied from; for a unit of a character code or a decoded payload, the
// start of the call that produced it (of the outermost call, for payloads
// within payloads); for a unit of a script-encoded block, the block's start.
// Slower than BuildDeepView: for the place of a match found there.
struct TracedDeepView {
  std::u16string view;               // as BuildDeepView(text) gives it
  std::vector<std::size_t> origins;  // origins[k]: where view[from + k] comes from
};
TracedDeepView TraceDeepView(std::u16string_view text, std::size_t from, std::size_t count);

// A run of a signature (between wildcards) as the deep view reads it:
// whitespace and quotes go and letters fold, but nothing is decoded and
// nothing is a comment. nullopt when literals had to be joined across a concatenation: such
// a signature describes the concatenation itself, which the view no longer
// holds, so it has no deep form.
std::optional<std::u16string> NormaliseSignaturePiece(std::u16string_view piece);

}  // namespace vestrel
