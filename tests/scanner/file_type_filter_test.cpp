#include "scanner/file_type_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scanner/masks.h"
#include "scanner/text_codec.h"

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
  const std::u16string paths[] = {u"/w/a.php", u"/w/A.PHP", u"/w/a.Php", u"/w/php", u"/w/a.phpx", u"/w/x.asp",
                                  u"/w/y.jpg", u"/w/.php", u"/w/文件.中文", u"/w/a.é", u"/w/a.É", u"", u"/w/a.ph",
                                  u"/w/a.p", u"/w/[a].php"};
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

}  // namespace
}  // namespace vestrel
