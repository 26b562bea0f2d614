#include "scanner/walk/masks.h"

#include <gtest/gtest.h>

namespace vestrel {
namespace {

TEST(ExtractStrings, SplitsTheMaskText) {
  struct Case {
    std::u16string text;
    std::vector<std::u16string> pieces;
  };
  const Case cases[] = {
      {u"*.asp;*.php", {u"*.asp", u"*.php"}},
      {u"", {}},
      {u";;*.asp;;", {u"*.asp"}},                        // empty pieces are dropped
      {u"*.asp; *.php", {u"*.asp", u" *.php"}},          // a space stays part of the piece
      {u"*.asp\r\n*.php", {u"*.asp", u"*.php"}},         // CR and LF end a piece too
      {u"\n\n*.asp", {u"*.asp"}},                        // and are skipped before one
      {u"\"*.a;sp\";*.php", {u"\"*.a;sp\"", u"*.php"}},  // quotes protect ";" and stay
      {u"'x;y'z;w", {u"'x;y'z", u"w"}},
      {u"\"open;end", {u"\"open;end"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractStrings(c.text), c.pieces);
}

TEST(MatchesMask, Wildcards) {
  struct Case {
    std::u16string name, mask;
    bool expected;
  };
  const Case cases[] = {
      {u"/www/a.php", u"*.php", true},
      {u"/www/a.php", u"*.asp", false},
      {u"/www/a.PHP", u"*.php", true},   // a-z compare without regard to case
      {u"/www/a.php", u"a.php", false},  // a bare name never matches a whole path
      {u"/www/a.php", u"*/a.php", true},
      {u"/www/ab.php", u"*/a?.php", true},
      {u"/www/a.php", u"*/a?.php", false},
      {u"/www/a.php", u"*?.php", true},  // a "?" right after "*" adds nothing
      {u"a", u"*?", true},
      {u"", u"*?", true},
      {u"ab", u"*??", true},
      {u"", u"*??", false},
      {u"/w/x.php", u"*.[ap]hp", true},
      {u"/w/x.bhp", u"*.[ap]hp", false},
      {u"/w/x.bhp", u"*.[!ap]hp", true},
      {u"/w/x.php", u"*.[!ap]hp", false},
      {u"/w/x.m", u"*.[a-z]", true},
      {u"/w/x.M", u"*.[a-z]", true},
      {u"/w/x.5", u"*.[a-z]", false},
      {u"/w/x.-", u"*.[a-]", true},
      {u"/w/x.é", u"*.[é]", true},
      {u"/w/x.木", u"*.[木]", false},  // only characters up to U+00FF are members
      {u"/w/x.木", u"*.[!a]", true},
      {u"\"/w/a.php\"", u"\"*.php\"", true},
      {u"/w/a.php", u"\"*.php\"", false},  // quotation marks stay part of the mask
      {u"/w/a.php", u" *.php", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesMask(c.name, c.mask), c.expected) << std::string(c.mask.begin(), c.mask.end());
  }
}

TEST(MatchesMask, MalformedMasksRaiseTheMaskError) {
  struct Case {
    std::u16string mask;
    int position;
  };
  std::u16string thirtyOne;
  for (int i = 0; i < 31; ++i) thirtyOne += u"*a";
  const Case cases[] = {
      {u"*.[ph", 6},                    // unclosed bracket: the mask's length plus one
      {u"[", 2},       {u"*.[]", 4},    // empty set
      {u"*.[!]", 5},   {u"*.[-a]", 4},  // a set that begins with "-"
      {thirtyOne, 61},                  // the 31st "*" group
  };
  for (const auto& c : cases) {
    try {
      MatchesMask(u"/x/y.php", c.mask);
      ADD_FAILURE() << "no error for a malformed mask";
    } catch (const MaskError& error) {
      EXPECT_EQ(error.position(), c.position);
      EXPECT_EQ(error.mask(), c.mask);
    }
  }
  std::u16string thirty;
  for (int i = 0; i < 30; ++i) thirty += u"**a";
  EXPECT_NO_THROW(MatchesMask(u"x", thirty));
}

TEST(MatchesFileTypes, TriesMasksInOrderAndRaisesOnlyWhenReached) {
  const std::vector<std::u16string> masks = {u"*.ASP", u"*.[ph"};
  EXPECT_TRUE(MatchesFileTypes(u"/www/A.asp", masks));
  try {
    MatchesFileTypes(u"/www/a.php", masks);
    ADD_FAILURE() << "no error";
  } catch (const MaskError& error) {
    EXPECT_STREQ(error.what(), "'*.[ph' is an invalid mask at (6)");
  }
  EXPECT_FALSE(MatchesFileTypes(u"/www/a.php", {}));
}

}  // namespace
}  // namespace vestrel
