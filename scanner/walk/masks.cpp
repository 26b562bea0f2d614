/*
 * Parses file-type masks into a flat list of elements and tests names against that list. ParseMask
 * folds A-Z in the mask and MaskElement::Matches folds the name's character, so both sides meet in
 * lower case. MatchesMask parses on every call, while CompiledMask parses once and holds back a
 * parse error until Matches is called. ExtractStrings is separate: it cuts a text into pieces and
 * does not parse them as masks.
 */
#include "scanner/walk/masks.h"

#include <bitset>
#include <cstddef>

#include "scanner/text/text_codec.h"

namespace vestrel {
namespace {

// Counts AnyRun elements, not "*" characters: "***" is one group, and the star that opens the 31st
// group throws.
constexpr int kMaxStarGroups = 30;

std::string MaskErrorText(const std::u16string& mask, int position) {
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on "'" + string.
  std::string text = "'";
  text += Utf8Encode(mask);
  text += "' is an invalid mask at (";
  text += std::to_string(position);
  text += ")";
  return text;
}

// Folds A-Z only, so a letter such as U+00C9 compares exactly.
char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

}  // namespace

// One element of a parsed mask.
struct MaskElement {
  enum class Kind { Literal, AnyOne, AnyRun, Set };
  explicit MaskElement(Kind k) : kind(k) {}

  Kind kind;
  // Must hold a folded character, because Matches folds only the name's side.
  char16_t literal = 0;
  std::bitset<256> members;  // Set: members up to U+00FF, already case-folded
  bool negated = false;

  bool Matches(char16_t c) const {
    switch (kind) {
      case Kind::Literal: return FoldAscii(c) == literal;
      case Kind::AnyOne: return true;
      case Kind::Set: {
        // The range check comes first because test() throws beyond 255. A character above U+00FF
        // is thus never a member: "[a]" refuses it and "[!a]" accepts it.
        const bool in = c <= 0xFF && members.test(FoldAscii(c));
        return in != negated;
      }
      // MatchElements takes a run itself and never passes one here.
      case Kind::AnyRun: break;
    }
    return false;
  }
};

namespace {

// Parses "[...]" starting at mask[open]; returns the index after "]".
std::size_t ParseSet(const std::u16string& mask, std::size_t open, MaskElement& set) {
  std::size_t i = open + 1;
  set.kind = MaskElement::Kind::Set;
  if (i < mask.size() && mask[i] == u'!') {
    set.negated = true;
    ++i;
  }
  // Set after a "!", so "[!]" and "[!-a]" are refused just like "[]" and "[-a]".
  const std::size_t first = i;
  while (true) {
    if (i >= mask.size()) throw MaskError(mask, static_cast<int>(mask.size()) + 1);
    const char16_t c = mask[i];
    if (c == u']') {
      if (i == first) throw MaskError(mask, static_cast<int>(i) + 1);
      return i + 1;
    }
    if (c == u'-' && i == first) throw MaskError(mask, static_cast<int>(i) + 1);
    char16_t low = c, high = c;
    // A "-" makes a range only when a character other than "]" follows: "[a-c]" gives a, b and c,
    // while "[a-]" gives "a" and "-".
    if (i + 2 < mask.size() && mask[i + 1] == u'-' && mask[i + 2] != u']') {
      high = mask[i + 2];
      i += 3;
    } else {
      ++i;
    }
    // A reversed range such as "[z-a]" adds nothing and raises no error.
    for (char32_t m = low; m <= high && m <= 0xFF; ++m) {
      set.members.set(FoldAscii(static_cast<char16_t>(m)));
    }
  }
}

std::vector<MaskElement> ParseMask(const std::u16string& mask) {
  std::vector<MaskElement> elements;
  int starGroups = 0;
  for (std::size_t i = 0; i < mask.size();) {
    const char16_t c = mask[i];
    const bool afterStar = !elements.empty() && elements.back().kind == MaskElement::Kind::AnyRun;
    if (c == u'*') {
      if (!afterStar) {
        if (++starGroups > kMaxStarGroups) throw MaskError(mask, static_cast<int>(i) + 1);
        elements.emplace_back(MaskElement::Kind::AnyRun);
      }
      ++i;
    } else if (c == u'?') {
      // A "?" right after a "*" adds nothing.
      if (!(afterStar && mask[i - 1] == u'*')) elements.emplace_back(MaskElement::Kind::AnyOne);
      ++i;
    } else if (c == u'[') {
      MaskElement set(MaskElement::Kind::Set);
      i = ParseSet(mask, i, set);
      elements.push_back(set);
    } else {
      MaskElement literal(MaskElement::Kind::Literal);
      literal.literal = FoldAscii(c);
      elements.push_back(literal);
      ++i;
    }
  }
  return elements;
}

// Every element but AnyRun consumes exactly one character, so backtracking to
// the most recent run decides the match (linear memory, no recursion).
bool MatchElements(std::u16string_view name, const std::vector<MaskElement>& elements) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t s = 0, e = 0, starE = kNone, starS = 0;
  while (s < name.size()) {
    if (e < elements.size()) {
      if (elements[e].kind == MaskElement::Kind::AnyRun) {
        // The run starts out taking no characters; starE and starS remember where to resume.
        starE = e++;
        starS = s;
        continue;
      }
      if (elements[e].Matches(name[s])) {
        ++s;
        ++e;
        continue;
      }
    }
    if (starE == kNone) return false;
    // The latest run takes one more character and the elements after it start again. With "*.c" on
    // "a.b.c", the first "." fits but "b" is not "c", so the run grows until the second "." fits.
    e = starE + 1;
    s = ++starS;
  }
  while (e < elements.size() && elements[e].kind == MaskElement::Kind::AnyRun) ++e;
  // The name is used up; trailing runs may match nothing, but any other element left over means no
  // match.
  return e == elements.size();
}

}  // namespace

// The base class is built before mask_, so the text is made before mask is moved away.
MaskError::MaskError(std::u16string mask, int position)
    : std::runtime_error(MaskErrorText(mask, position)), mask_(std::move(mask)), position_(position) {}

std::vector<std::u16string> ExtractStrings(std::u16string_view text) {
  std::vector<std::u16string> pieces;
  const auto isBreak = [](char16_t c) { return c == u'\r' || c == u'\n'; };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBreak(text[i])) ++i;
    const std::size_t start = i;
    // An unclosed quote takes the rest of the text, line breaks included.
    while (i < text.size() && text[i] != u';' && !isBreak(text[i])) {
      const char16_t c = text[i++];
      if (c == u'"' || c == u'\'') {
        while (i < text.size() && text[i] != c) ++i;
        if (i < text.size()) ++i;  // the closing mark stays in the piece
      }
    }
    if (i > start) pieces.emplace_back(text.substr(start, i - start));
    if (i < text.size() && text[i] == u';') ++i;
  }
  return pieces;
}

bool MatchesMask(std::u16string_view name, std::u16string_view mask) {
  return MatchElements(name, ParseMask(std::u16string(mask)));
}

void CheckMask(std::u16string_view mask) { ParseMask(LowerCase(mask)); }

CompiledMask::CompiledMask(std::u16string_view mask) {
  try {
    elements_ = ParseMask(std::u16string(mask));
  } catch (const MaskError& error) {
    error_ = error;
  }
}

// These members are defined here because the vector needs the complete MaskElement, which the
// header only declares.
CompiledMask::~CompiledMask() = default;
CompiledMask::CompiledMask(const CompiledMask&) = default;
CompiledMask::CompiledMask(CompiledMask&&) noexcept = default;
CompiledMask& CompiledMask::operator=(const CompiledMask&) = default;
CompiledMask& CompiledMask::operator=(CompiledMask&&) noexcept = default;

bool CompiledMask::Matches(std::u16string_view name) const {
  // Throws a copy, so the stored error remains for the next call.
  if (error_) throw *error_;
  return MatchElements(name, elements_);
}

// Masks are parsed one by one as they are reached, so an early match returns before a malformed
// later mask can throw.
bool MatchesFileTypes(std::u16string_view path, const std::vector<std::u16string>& masks) {
  const std::u16string lowerPath = LowerCase(path);
  for (const auto& mask : masks) {
    if (MatchesMask(lowerPath, LowerCase(mask))) return true;
  }
  return false;
}

}  // namespace vestrel
