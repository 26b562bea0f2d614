/*
 * Checks WildcardMatch against a slow recursive reference that spells out the matching rules. A
 * hand-written table of edge cases runs through both matchers, so the reference is itself tested,
 * since it then judges the random pairs. The last test gives long texts to WildcardMatch alone, as
 * the reference could not cope with them. Throughout, a text counts only up to its first NUL.
 */
#include "scanner/pattern/wildcard.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace std::string_literals;

namespace vestrel {
namespace {

// The matcher's definition, transcribed literally (exponential; test use only).
bool ReferenceMatch(const std::u16string& s, std::size_t i, const std::u16string& p, std::size_t j) {
  const auto sc = [&](std::size_t k) { return k < s.size() ? s[k] : u'\0'; };
  const auto pc = [&](std::size_t k) { return k < p.size() ? p[k] : u'\0'; };
  // Must come before the end-of-text check: an empty text against "*" is accepted here, while
  // against "**" it reaches the next line and is refused because pattern is left over.
  if (pc(j) == u'*' && pc(j + 1) == u'\0') return true;
  if (sc(i) == u'\0') return pc(j) == u'\0';
  // The star either takes nothing and the pattern moves on, or takes one character and stays;
  // trying both makes the cost exponential.
  if (pc(j) == u'*') return ReferenceMatch(s, i, p, j + 1) || ReferenceMatch(s, i + 1, p, j);
  if (pc(j) == u'?') return ReferenceMatch(s, i + 1, p, j + 1);
  if (pc(j) == sc(i)) return ReferenceMatch(s, i + 1, p, j + 1);
  return false;
}

bool Reference(std::u16string s, std::u16string p) {
  // The fixed buffers end both texts at their first NUL.
  if (auto n = s.find(u'\0'); n != std::u16string::npos) s.resize(n);
  if (auto n = p.find(u'\0'); n != std::u16string::npos) p.resize(n);
  return ReferenceMatch(s, 0, p, 0);
}

struct Case {
  std::u16string subject;
  std::u16string pattern;
  bool expected;
};

TEST(WildcardMatch, RulesOfTheDefinition) {
  const Case cases[] = {
      {u"abc", u"*abc*", true},  // the final single "*" accepts the empty rest
      {u"abcx", u"*abc*", true},
      {u"xabcx", u"*abc*", true},
      {u"abx", u"*ab**", true},
      {u"ab", u"*ab**", false},
      {u"ab", u"ab*", true},  // a single trailing "*" accepts the empty rest
      {u"abc", u"*a?c*x", false},
      {u"abcx", u"*a?c*", true},
      {u"ac", u"*a?c*", false},
      {u"acx", u"*a*c*", true},
      {u"abbbcx", u"*a*c*", true},
      {u"x", u"**", true},  // the empty signature matches any non-empty text
      {u"", u"**", false},
      {u"", u"*", true},
      {u"", u"", true},
      {u"a", u"", false},
      {u"", u"?", false},
      {u"a*b", u"a*b", true},
      {u"ab", u"a\0zzz"s, false},
      {u"a\0bcx"s, u"*bc*", false},  // text after a NUL is never searched
      {u"xb\0cx"s, u"*bc*", false},
      {u"xbcy\0"s, u"*bc*", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WildcardMatch(c.subject, c.pattern), c.expected)
        << "subject size " << c.subject.size() << ", pattern size " << c.pattern.size();
    EXPECT_EQ(Reference(c.subject, c.pattern), c.expected);
  }
}

TEST(WildcardMatch, AgreesWithTheDefinitionOnGeneratedCases) {
  std::mt19937 random(20141201);
  // The s suffix keeps the NUL as a fifth letter; a plain literal would end before it.
  const std::u16string alphabet = u"ab*?\0"s;
  auto draw = [&](std::size_t maxLength, std::u16string_view letters) {
    std::u16string text(random() % (maxLength + 1), u' ');
    for (auto& c : text) c = letters[random() % letters.size()];
    return text;
  };
  // The fixed seed gives the same sequence on each run, so a reported case number can be
  // reproduced.
  for (int n = 0; n < 200000; ++n) {
    const std::u16string subject = draw(9, n % 7 == 0 ? u"ab*?\0"s : u"ab");
    const std::u16string pattern = draw(7, n % 5 == 0 ? alphabet : u"ab*?");
    ASSERT_EQ(WildcardMatch(subject, pattern), Reference(subject, pattern)) << "case " << n;
  }
}

TEST(WildcardMatch, LongInputsNeitherRecurseDeeplyNorBacktrackExponentially) {
  const std::u16string subject(50000, u'a');
  EXPECT_FALSE(WildcardMatch(subject, u"*a*a*a*a*a*a*a*a*a*a*b*"));
  EXPECT_TRUE(WildcardMatch(subject + u"b", u"*a*a*a*a*a*a*a*a*a*a*b"));
  // The literal run is two characters shorter than the text, so the two stars must absorb exactly
  // two.
  EXPECT_TRUE(WildcardMatch(subject, u"*" + std::u16string(49998, u'a') + u"*"));
}

}  // namespace
}  // namespace vestrel
