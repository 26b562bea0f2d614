#include "scanner/walk/file_type_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scanner/text/text_codec.h"
#include "scanner/walk/masks.h"

namespace vestrel {
namespace {

// The shortcut for lists of "*" + ending masks gives MatchesFileTypes' answer
// for every path (and its error), and leaves every other list to it.
TEST(FileTypeFilter, AgreesWithMatchesFileTypes) {
  const std::vector<std::vector<std::u16string>> lists = {
      {u"*.jpg", u"*.gif", u"*.PHP", u"*.asp"},
      {u"*"},
      {u"*.php", u"*"},
      {u"*.Ph", u"*p"},
      {u"*.php", u"*.[ph"},  // malformed: raised only when a path reaches it
      {u"*.php", u"*.p?p"},
      {u"*.php", u"a*.php"},
      {u"\"*.php\"", u"*.asp"},
      {u" *.php"},
      {u"*.中文", u"*.É"},
      {},
  };
  const std::u16string paths[] = {u"/w/a.php", u"/w/A.PHP", u"/w/a.Php", u"/w/php",       u"/w/a.phpx",
                                  u"/w/x.asp", u"/w/y.jpg", u"/w/.php",  u"/w/文件.中文", u"/w/a.é",
                                  u"/w/a.É",   u"",         u"/w/a.ph",  u"/w/a.p",       u"/w/[a].php"};
  for (const auto& masks : lists) {
    const FileTypeFilter test(masks);
    for (const auto& path : paths) {
      bool expected = false;
      bool expectedThrows = false;
      try {
        expected = MatchesFileTypes(path, masks);
      } catch (const MaskError&) {
        expectedThrows = true;
      }
      if (expectedThrows) {
        EXPECT_THROW(test.Matches(path), MaskError) << Utf8Encode(path);
      } else {
        EXPECT_EQ(test.Matches(path), expected) << Utf8Encode(path) << " with " << masks.size() << " masks";
      }
    }
  }
}

// Parsed before the walk: the first malformed mask is known at once, and
// still raised only when a path reaches it (the window's rule).
TEST(FileTypeFilter, ParseReportsTheFirstMalformedMaskBeforeAnyPath) {
  struct Case {
    std::u16string text;
    const char* firstError;  // nullptr: well-formed
  };
  const Case cases[] = {
      {u"*.php;*.asp", nullptr},
      {u"", nullptr},
      {u"*.php;*.[", "'*.[' is an invalid mask at (4)"},
      {u"*.[A;*.[b", "'*.[a' is an invalid mask at (5)"},
  };
  for (const Case& c : cases) {
    const FileTypeFilter filter = FileTypeFilter::Parse(c.text);
    if (c.firstError == nullptr) {
      EXPECT_EQ(filter.FirstError(), nullptr) << Utf8Encode(c.text);
    } else {
      ASSERT_NE(filter.FirstError(), nullptr) << Utf8Encode(c.text);
      EXPECT_STREQ(filter.FirstError()->what(), c.firstError);
    }
  }
  const FileTypeFilter reachedLate = FileTypeFilter::Parse(u"*.php;*.[");
  EXPECT_TRUE(reachedLate.Matches(u"/w/a.php"));
  EXPECT_THROW(reachedLate.Matches(u"/w/a.asp"), MaskError);
}

TEST(CompiledMask, AnswersAsMatchesMaskAndKeepsItsError) {
  for (const std::u16string mask : {u"*.php", u"cache/*", u"a?[bc]*", u"[!x]*"}) {
    const CompiledMask compiled(mask);
    EXPECT_EQ(compiled.error(), nullptr);
    for (const std::u16string name : {u"a.php", u"cache/x", u"abz", u"xyz", u"Cache/X.PHP"}) {
      EXPECT_EQ(compiled.Matches(name), MatchesMask(name, mask)) << Utf8Encode(mask) << " " << Utf8Encode(name);
    }
  }
  const CompiledMask broken(u"[abc");
  ASSERT_NE(broken.error(), nullptr);
  EXPECT_EQ(broken.error()->position(), 5);
  EXPECT_THROW(broken.Matches(u"a"), MaskError);
}

}  // namespace
}  // namespace vestrel
