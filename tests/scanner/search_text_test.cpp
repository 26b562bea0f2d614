// The fast text path (the search text built straight from a file's leading
// bytes, and the candidate check built on it) against the general path that
// loads the whole file: the same text, the same verdict.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "scanner/search/content_check.h"
#include "scanner/text/text_codec.h"
#include "scanner/text/text_load.h"
#include "scanner/walk/candidate_file.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

using namespace std::string_literals;

// What the first pass searches, the general way: the whole file loaded,
// lower-cased, quotes and ampersands removed, cut to limit units and then
// at the first NUL (where every search ends).
std::u16string ReferenceSearchText(std::string_view bytes, std::size_t limit) {
  std::u16string text = AnsiLowerCase(LoadFirstPassText(bytes));
  std::erase(text, u'"');
  std::erase(text, u'&');
  text.resize(std::min(text.size(), limit));
  text.resize(std::min(text.size(), text.find(u'\0')));
  return text;
}

// Bytes that test the decoder's corners: ASCII that the path changes (case,
// quotes, line breaks, NUL), code-page lead and trail bytes (some trails are
// ASCII), bytes that are neither, UTF-8 sequences, and the euro byte.
std::string RandomBytes(std::mt19937& random, std::size_t maxLength) {
  static const std::string pieces[] = {"a", "Z", "q", "\"", "&", "\r", "\n", "\r\n", "\0"s, " ", "?", "\x81", "\xb0",
                                       "\xd6", "\xfe", "\x40", "\x7e", "\x7f", "\x80", "\xa1", "\xff", "\x30",
                                       "\xc3\xa9", "\xe4\xb8\xad", "\xd6\xd0", "\x81\x30\x81\x30", "GIF89a", "{\\rtf",
                                       // long runs of plain ASCII, taken sixteen bytes at a time
                                       "Hello World_ABC xyz {}[]()\t<?php $Q", "\tIF (Zz) { RETURN 1; } ELSE {"};
  std::string bytes;
  const auto length = std::uniform_int_distribution<std::size_t>(0, maxLength)(random);
  while (bytes.size() < length)
    bytes += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(random)];
  return bytes;
}

bool StartsWithMark(std::string_view bytes) {
  return bytes.starts_with("\xff\xfe") || bytes.starts_with("\xfe\xff") || bytes.starts_with("\xef\xbb\xbf") ||
         bytes.starts_with("{\\rtf");
}

TEST(AnsiSearchText, EqualsTheGeneralPathOnGeneratedBytes) {
  std::mt19937 random(20261216);
  std::u16string buffer;
  for (int round = 0; round < 20000; ++round) {
    const std::string bytes = RandomBytes(random, 120);
    const std::size_t limit = std::uniform_int_distribution<std::size_t>(1, 150)(random);
    const SearchText built = BuildAnsiSearchText(bytes, true, limit, buffer);
    if (StartsWithMark(bytes)) {
      EXPECT_EQ(built.status, SearchTextStatus::kNotApplicable);
      continue;
    }
    ASSERT_EQ(built.status, SearchTextStatus::kComplete) << round;
    const std::u16string expected = ReferenceSearchText(bytes, limit);
    ASSERT_EQ(built.text, expected) << "round " << round;

    // A prefix either decides the same text or asks for more bytes.
    const auto cut = std::uniform_int_distribution<std::size_t>(0, bytes.size())(random);
    const SearchText fromPrefix = BuildAnsiSearchText(std::string_view(bytes).substr(0, cut), false, limit, buffer);
    if (fromPrefix.status == SearchTextStatus::kComplete) {
      ASSERT_EQ(fromPrefix.text, expected) << "round " << round << ", prefix of " << cut;
    } else if (!StartsWithMark(bytes.substr(0, cut))) {
      ASSERT_EQ(fromPrefix.status, SearchTextStatus::kNeedMoreBytes) << round;
    }
  }
}

TEST(AnsiSearchText, MarksAndRichTextAreLeftToTheGeneralPath) {
  std::u16string buffer;
  for (const std::string& bytes : {"\xff\xfe"
                                   "a\0"s,
                                   "\xfe\xff\0a"s,
                                   "\xef\xbb\xbf"
                                   "abc"s,
                                   "{\\rtf1 x}"s}) {
    EXPECT_EQ(BuildAnsiSearchText(bytes, true, 100, buffer).status, SearchTextStatus::kNotApplicable);
  }
  // A prefix too short to rule a mark out asks for more.
  EXPECT_EQ(BuildAnsiSearchText("{\\rt", false, 100, buffer).status, SearchTextStatus::kNeedMoreBytes);
  EXPECT_EQ(BuildAnsiSearchText("{\\rt", true, 100, buffer).text, u"{\\rt");
}

// Whole files through the candidate check, against the general path, where
// the fast path's shortcuts could go wrong: the 48 KiB prefix, the 30,000-unit
// window, quotes and line breaks that shift it, characters split by the
// prefix, and the files that need the whole text (GIF89, rich text, marks).
class CandidateFileTest : public ::testing::Test {
 protected:
  test_support::TemporaryTree tree_{"candidate"};
  const std::string path_ = (tree_ / "candidate").string();

  void ExpectSameVerdict(const std::string& bytes, const std::string& what) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    const CandidateCheck check = CheckCandidateFile(path_, index_);
    ASSERT_EQ(check.outcome, CandidateCheck::Outcome::Checked) << what;
    const auto expected = CheckLoadedText(LoadFirstPassText(bytes), index_);
    ASSERT_EQ(check.match.has_value(), expected.has_value()) << what;
    if (expected) {
      EXPECT_EQ(check.match->signatureIndex, expected->signatureIndex) << what;
      EXPECT_EQ(check.match->pass, expected->pass) << what;
    }
  }

  SignatureIndex index_{SignatureList{u"zzhit", u"late?mark", u"eval(\"x\")", u"\u4e2d\u6587", u"ab*"}};
};

TEST_F(CandidateFileTest, VerdictMatchesTheGeneralPath) {
  const std::string hit = "ZZHIT";
  for (const std::size_t fill : {std::size_t{0}, std::size_t{100}, std::size_t{29990}, std::size_t{29995},
                                 std::size_t{29996}, std::size_t{40000}, std::size_t{49140}, std::size_t{49149},
                                 std::size_t{49150}, std::size_t{49151}, std::size_t{49152}, std::size_t{70000}}) {
    const std::string f = std::to_string(fill);
    ExpectSameVerdict(std::string(fill, 'x') + hit, "plain " + f);
    ExpectSameVerdict(std::string(fill, '"') + hit, "quotes " + f);
    ExpectSameVerdict(std::string(fill / 2, '\n') + hit, "line feeds " + f);
    ExpectSameVerdict(std::string(fill / 2, '\r') + "\n" + hit, "carriage returns " + f);
    std::string chinese;
    while (chinese.size() < fill) chinese += "\xd6\xd0";  // 中 in the code page: two bytes, one unit
    ExpectSameVerdict(chinese + hit, "double-byte " + f);
    ExpectSameVerdict(std::string(fill, 'x') + "\xd6\xd0\xce\xc4", "double-byte hit " + f);
    ExpectSameVerdict(std::string(fill, 'x') + "\xd6" + hit, "split character " + f);
    ExpectSameVerdict(std::string(fill, 'y') + "late\xd6\xd0mark", "wildcard over a character " + f);
    ExpectSameVerdict("GIF89a" + std::string(fill, '\0') + "eval(\"x\")", "gif89 " + f);
    ExpectSameVerdict("gif87a" + std::string(fill, '\0') + "eval(\"x\")", "gif87 " + f);
    ExpectSameVerdict("\xef\xbb\xbf" + std::string(fill, 'x') + hit, "utf-8 mark " + f);
    ExpectSameVerdict("{\\rtf1 " + std::string(fill, 'x') + hit + "}", "rich text " + f);
    ExpectSameVerdict(std::string(fill, 'x') + "ab", "trailing star at the end " + f);
    ExpectSameVerdict(std::string(fill, 'x') + "abc", "trailing star " + f);
    ExpectSameVerdict(std::string(fill, 'x') + '\0' + hit, "after a NUL " + f);
  }
}

TEST_F(CandidateFileTest, VerdictMatchesTheGeneralPathOnGeneratedFiles) {
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string bytes = RandomBytes(random, 400);
    // Stretch some of them past the window and the prefix.
    if (round % 3 == 0)
      bytes = std::string(std::uniform_int_distribution<std::size_t>(29800, 50000)(random), 'x') + bytes;
    if (round % 5 == 0) bytes += "zzhit";
    ExpectSameVerdict(bytes, "round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace vestrel
