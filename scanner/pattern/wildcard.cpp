#include "scanner/pattern/wildcard.h"

#include <cstddef>

namespace vestrel {
namespace {

std::u16string_view UpToNul(std::u16string_view text) {
  const auto nul = text.find(u'\0');
  return nul == std::u16string_view::npos ? text : text.substr(0, nul);
}

}  // namespace

// The matcher is defined recursively (see the tests for a literal version):
// a star tries "match nothing" first, then "swallow one more character"; when
// the subject is used up only an empty pattern or a pattern of exactly one
// "*" is accepted. Apart from that last rule this is the ordinary glob, which
// a single backtrack point at the most recent star decides exactly. The last
// rule only changes a trailing run of two or more stars: such a run needs at
// least one more subject character, i.e. it behaves like "?*".
bool WildcardMatch(std::u16string_view subject, std::u16string_view pattern) {
  subject = UpToNul(subject);
  pattern = UpToNul(pattern);

  std::size_t trailingStars = 0;
  while (trailingStars < pattern.size() && pattern[pattern.size() - 1 - trailingStars] == u'*') {
    ++trailingStars;
  }
  const std::u16string_view body = pattern.substr(0, pattern.size() - trailingStars);
  // The pattern is body followed by a tail: "", "*" (anything) or "?*" (one or more).
  const bool tailAnything = trailingStars == 1;
  const bool tailOneOrMore = trailingStars >= 2;

  // Pattern positions past the body address the tail: for "?*" position
  // body.size() is the "?" and body.size() + 1 the "*".
  const std::size_t tailLength = tailAnything ? 1 : (tailOneOrMore ? 2 : 0);
  const std::size_t patternLength = body.size() + tailLength;
  auto at = [&](std::size_t j) -> char16_t {
    if (j < body.size()) return body[j];
    if (tailAnything) return u'*';
    return j == body.size() ? u'?' : u'*';
  };

  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t s = 0, p = 0, starP = kNone, starS = 0;
  while (s < subject.size()) {
    if (p < patternLength) {
      const char16_t c = at(p);
      if (c == u'*') {
        starP = p++;
        starS = s;
        continue;
      }
      if (c == u'?' || c == subject[s]) {
        ++s;
        ++p;
        continue;
      }
    }
    if (starP == kNone) return false;
    p = starP + 1;
    s = ++starS;
  }
  while (p < patternLength && at(p) == u'*') ++p;
  return p == patternLength;
}

}  // namespace vestrel
