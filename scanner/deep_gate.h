// The deep pass's gate: decides from a file's bytes, before any decoding,
// whether the deep view of the file could hold one of the deep signatures.
// Building the view costs several times a literal search, and most files
// give the view nothing to undo; the gate lets only the others through.
//
// Why it is sound. Every deep signature has keys: the runs of at least three
// identifier characters ([a-z0-9_]) of its literal runs, and its backticks
// (a character that nothing but decoding puts into the view), so a view that
// holds the signature holds each key. A file passes when its bytes hold
// every key of some signature, or one of the triggers below. A character of
// the view comes either from the file's text, folded, or from something the
// view decoded. When nothing is
// decoded, the key's characters came from the text in order, and what lay
// between two of them produced nothing in the view. What can vanish between
// two identifier characters without leaving the one space that the view
// keeps between words is only: double quotes (a literal's delimiters, or
// markup's quotes), block and markup comments (/* */, <!-- -->, <%-- --%>),
// and literals joined across a concatenation (the only place where blanks
// and single quotes vanish without a trace). So a file whose view holds a
// key has, in its bytes (ASCII bytes stand for themselves in every text the
// view is built from, except as noted below), one of:
//   - the key itself, in any case;
//   - an identifier character, one or more double quotes, an identifier
//     character (a key split by quotes);
//   - a comment opener right after an identifier character or a double
//     quote, or a comment closer right before one (a key split by comments);
//   - a quote, then blanks, comments or line continuations, a concatenation
//     operator, the same again and a quote, with a word character, blank or
//     quote before the first and a word character or quote after the second
//     (literals joined where the join may fall inside a word);
//   - something the view decodes: a decoder or character-code function
//     named as a whole identifier; a backslash escape (\x, \u, octal) or a
//     %XX escape that spells an identifier character; a %uXXXX escape;
//   - a character that folds to an ASCII letter (U+0130, U+212A), in the
//     encodings that can hold it.
// Files whose text is not their bytes' ASCII (UTF-16 byte-order marks, rich
// text) always pass. A signature without an identifier run of at least
// kMinKeyUnits has no key, and makes every file pass: between characters
// that are not identifier characters the view removes blanks and comments
// of any length, so no byte pattern short of parsing the code bounds where
// they may come from. (The deep pass leaves such signatures out; see
// DeepSignatures.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "byte_key_matcher.h"
#include "signature_search.h"

namespace vestrel {

class DeepGate {
 public:
  // The shortest identifier run that serves as a key.
  static constexpr std::size_t kMinKeyUnits = 3;

  // deepSignatures: the normalised signatures (as NormaliseSignature gives
  // them).
  explicit DeepGate(const SignatureList& deepSignatures);

  // False only when the deep view of these bytes cannot hold any of the
  // signatures. Thread-safe. True whenever in doubt (the matcher could not
  // be built, or a scan failed).
  bool MayMatch(std::string_view fileBytes) const { return Reason(fileBytes) != ByteKeyMatcher::kNoMatch; }
  // Why MayMatch lets these bytes through (see ByteKeyMatcher::Reason).
  long Reason(std::string_view fileBytes) const;

  const ByteKeyMatcher& matcher() const { return matcher_; }

  // The keys of one normalised signature: its identifier runs of at least
  // kMinKeyUnits, each once.
  static std::vector<std::string> KeysOf(std::u16string_view normalisedSignature);

 private:
  static ByteKeyMatcher Build(const SignatureList& deepSignatures);
  ByteKeyMatcher matcher_;
};

}  // namespace vestrel
