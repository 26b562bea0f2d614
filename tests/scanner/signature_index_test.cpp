#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "scanner/pattern/literal_automaton.h"
#include "scanner/search/content_check.h"
#include "scanner/search/signature_search.h"
#include "scanner/text/text_codec.h"
#include "scanner/text/text_load.h"
#include "tests/support/file_bytes.h"
#include "tests/support/shipped_signatures.h"

namespace vestrel {
namespace {

using namespace std::string_literals;

// The reference answer: the position of the signature that the
// signature-by-signature search reports (it counts one miss per signature
// tried before the hit).
std::size_t SlowFirst(std::u16string_view text, const SignatureList& signatures) {
  std::size_t misses = 0;
  std::u16string last = u"(unchanged)";
  if (!FindSignature(text, signatures, last, [&] { ++misses; })) {
    EXPECT_EQ(last, u"(unchanged)");
    return SignatureIndex::npos;
  }
  EXPECT_EQ(last, signatures[misses]);
  return misses;
}

void ExpectSameAsSlowPath(const SignatureList& signatures, const std::vector<std::u16string>& texts) {
  const SignatureIndex index(signatures);
  for (const auto& text : texts) {
    ASSERT_EQ(index.FindFirst(text), SlowFirst(text, signatures))
        << "text: " << Utf8Encode(text).substr(0, 200) << " (" << text.size() << " units)";
  }
}

TEST(LiteralPieces, SplitsAtWildcardsAndStopsAtNul) {
  const std::pair<std::u16string, std::vector<std::u16string>> cases[] = {
      {u"*eval(*", {u"eval("}},
      {u"*ab?cdef*", {u"ab", u"cdef"}},
      {u"*abc*de*abc*", {u"abc", u"de", u"abc"}},
      {u"**", {}},
      {u"*?*", {}},
      {u"*abcdef\0xyz*"s, {u"abcdef"}},
  };
  for (const auto& [pattern, pieces] : cases) EXPECT_EQ(LiteralPieces(pattern), pieces) << Utf8Encode(pattern);
}

TEST(LiteralAutomaton, FindsEveryOccurringLiteralOnce) {
  const std::vector<std::u16string> literals = {u"he", u"she", u"his", u"hers", u"", u"中文", u"x"};
  const LiteralAutomaton automaton(literals);
  const std::pair<std::u16string, std::vector<std::uint32_t>> cases[] = {
      {u"ushers", {0, 1, 3}}, {u"hishe he", {0, 1, 2}}, {u"hxe", {6}}, {u"是中文吗", {5}}, {u"", {}},
  };
  for (const auto& [text, expected] : cases) {
    std::vector<std::uint8_t> seen(literals.size(), 0);
    std::vector<std::uint32_t> found;
    automaton.FindAll(text, seen, found);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected) << Utf8Encode(text);
  }
}

// Long texts are walked in several interleaved stretches: a literal that
// straddles a stretch's start, or sits at either end of the text, is found
// as in one walk.
TEST(LiteralAutomaton, LongTextsFindWhatOneWalkFinds) {
  std::mt19937 random(99);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::u16string> literals;
    for (int i = 0; i < 12; ++i) {
      std::u16string literal(std::uniform_int_distribution<std::size_t>(1, round % 2 ? 70 : 6)(random), u'a');
      for (auto& c : literal) c = static_cast<char16_t>(u'a' + std::uniform_int_distribution<int>(0, 2)(random));
      if (std::find(literals.begin(), literals.end(), literal) == literals.end()) literals.push_back(literal);
    }
    const LiteralAutomaton automaton(literals);
    std::u16string text(std::uniform_int_distribution<std::size_t>(0, 3000)(random), u'z');
    for (auto& c : text) c = static_cast<char16_t>(u'a' + std::uniform_int_distribution<int>(0, 5)(random));
    // Plant literals around the quarter points and at both ends.
    for (const std::size_t at : {text.size() / 4, text.size() / 2, 3 * text.size() / 4, std::size_t{0}, text.size()}) {
      const auto& literal = literals[std::uniform_int_distribution<std::size_t>(0, literals.size() - 1)(random)];
      const std::size_t shift = std::uniform_int_distribution<std::size_t>(0, literal.size())(random);
      const std::size_t start = std::min(at - std::min(at, shift), text.size() - std::min(text.size(), literal.size()));
      if (literal.size() <= text.size()) text.replace(start, literal.size(), literal);
    }
    std::vector<std::uint32_t> expected;
    for (std::uint32_t id = 0; id < literals.size(); ++id) {
      if (text.find(literals[id]) != std::u16string::npos) expected.push_back(id);
    }
    std::vector<std::uint8_t> seen(literals.size(), 0);
    std::vector<std::uint32_t> found;
    automaton.FindAll(text, seen, found);
    std::sort(found.begin(), found.end());
    ASSERT_EQ(found, expected) << "round " << round << ", text of " << text.size();
  }
}

// The literals of literals that occur in text, by a plain search for each.
std::vector<std::uint32_t> LiteralsIn(std::u16string_view text, const std::vector<std::u16string>& literals) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = 0; id < literals.size(); ++id) {
    if (!literals[id].empty() && text.find(literals[id]) != std::u16string_view::npos) ids.push_back(id);
  }
  return ids;
}

// Only the states nearest the root have rows in the table, as many as its
// byte budget allows; the others step through their child lists and failure
// states. Every budget, from the root's row alone to a row for every state,
// must find what a plain search finds, with narrow entries and wide ones.
void ExpectEveryTableBudgetFindsTheSame(const std::vector<std::u16string>& literals,
                                        const std::vector<std::u16string>& texts) {
  std::vector<std::vector<std::uint32_t>> expected;
  for (const auto& text : texts) expected.push_back(LiteralsIn(text, literals));
  for (const std::size_t budget : {std::size_t{0}, std::size_t{4096}, LiteralAutomaton::kDenseTableBytes,
                                   std::numeric_limits<std::size_t>::max() / 2}) {
    const LiteralAutomaton automaton(literals, budget);
    std::vector<std::uint8_t> seen(literals.size(), 0);
    for (std::size_t t = 0; t < texts.size(); ++t) {
      std::vector<std::uint32_t> found;
      automaton.FindAll(texts[t], seen, found);
      for (const std::uint32_t id : found) seen[id] = 0;
      std::sort(found.begin(), found.end());
      ASSERT_EQ(found, expected[t]) << "budget " << budget << ", " << automaton.stateCount() << " states, text " << t
                                    << ": " << Utf8Encode(texts[t]).substr(0, 200);
    }
  }
}

// Texts of pieces of the literals run together, some cut short by a unit or
// joined by a character no literal may hold, so that walks go deep into the
// automaton and fall back from there.
std::vector<std::u16string> TextsOfPieces(const std::vector<std::u16string>& literals, std::size_t count,
                                          std::mt19937& random) {
  std::vector<std::u16string> texts;
  for (std::size_t t = 0; t < count; ++t) {
    std::u16string text;
    const int pieces = std::uniform_int_distribution<int>(0, 60)(random);
    for (int k = 0; k < pieces; ++k) {
      std::u16string piece = literals[std::uniform_int_distribution<std::size_t>(0, literals.size() - 1)(random)];
      const int change = std::uniform_int_distribution<int>(0, 3)(random);
      if (change == 1 && !piece.empty()) piece.pop_back();
      if (change == 2 && !piece.empty()) piece.erase(0, 1);
      text += piece;
      if (change == 3) text += u'\u00e9';
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

TEST(LiteralAutomaton, EveryTableBudgetFindsWhatAPlainSearchFinds) {
  std::mt19937 random(5);
  // Few classes, some literals inside others: narrow entries.
  std::vector<std::u16string> narrow;
  for (int i = 0; i < 300; ++i) {
    std::u16string literal(std::uniform_int_distribution<std::size_t>(1, 40)(random), u'a');
    for (auto& c : literal) c = static_cast<char16_t>(u'a' + std::uniform_int_distribution<int>(0, 3)(random));
    if (std::find(narrow.begin(), narrow.end(), literal) == narrow.end()) narrow.push_back(literal);
  }
  ExpectEveryTableBudgetFindsTheSame(narrow, TextsOfPieces(narrow, 150, random));
  // Over 0x8000 states (wide entries), and units beyond ASCII.
  std::vector<std::u16string> wide;
  for (int i = 0; i < 700; ++i) {
    std::u16string literal(64, u'a');
    for (auto& c : literal) c = static_cast<char16_t>(u'\u4e00' + std::uniform_int_distribution<int>(0, 5)(random));
    if (std::find(wide.begin(), wide.end(), literal) == wide.end()) wide.push_back(literal);
  }
  ASSERT_GE(LiteralAutomaton(wide).stateCount(), 0x8000u);
  ExpectEveryTableBudgetFindsTheSame(wide, TextsOfPieces(wide, 60, random));
}

TEST(SignatureIndex, AgreesWithTheSlowPathOnTheRulesCases) {
  const SignatureList signatures = {
      u"abc*",            // needs one more character after abc
      u"xyz",             //
      u"a?c",             //
      u"EVAL(",           // upper case in the list
      u"\"quoted\"",      //
      u"tail\0ignored"s,  // the pattern ends at its NUL
      u"",                // never matches
      u"\0abc"s,          // empty before its NUL: never matches
  };
  const std::vector<std::u16string> texts = {
      u"",         u"abc",      u"abcd",           u"..XYZ..abc..",
      u"aXc",      u"ac",       u"<?php Eval($x)", u"say \"QUOTED\"",
      u"the tail", u"ok\0xyz"s, u"\0abc"s,         u"q",
  };
  ExpectSameAsSlowPath(signatures, texts);
  ExpectSameAsSlowPath({u"xyz", u"?", u"*", u"**"}, texts);  // no literal piece at all
  ExpectSameAsSlowPath({u"abc", u"xyz", u"abc"}, texts);     // the same piece twice
  ExpectSameAsSlowPath({u"b*a", u"a*a", u"c?c*c", u"ab*ab"},
                       {u"ab", u"aba", u"ba", u"cxc", u"cxcc", u"abab", u"abxab"});
  ExpectSameAsSlowPath({}, texts);
}

// Small alphabets make pieces collide, overlap and recur, so every branch of
// the index (shared pieces, pieces only after a NUL, wildcard-only and
// trailing-star signatures) gets exercised.
TEST(SignatureIndex, AgreesWithTheSlowPathOnGeneratedCases) {
  const std::u16string alphabet = u"abAB*?\"&\0\u00e9\u00c9\u4e2d\u0130"s;
  const std::u16string textAlphabet = u"abcABC\"&\0\u00e9\u00c9\u4e2d\u0130\xd83d\xde00"s;
  std::mt19937 random(20261215);
  auto pick = [&](const std::u16string& from, std::size_t maxLength) {
    std::u16string s(std::uniform_int_distribution<std::size_t>(0, maxLength)(random), u'a');
    for (auto& c : s) c = from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    SignatureList signatures;
    const int count = std::uniform_int_distribution<int>(1, 12)(random);
    for (int i = 0; i < count; ++i) signatures.push_back(pick(alphabet, 6));
    std::vector<std::u16string> texts;
    for (int i = 0; i < 30; ++i) texts.push_back(pick(textAlphabet, 40));
    ExpectSameAsSlowPath(signatures, texts);
  }
}

// The fixed-length kind is confirmed where its longest run occurs, found
// eight places at a time by its first and last units: a match (or a near
// miss) at every place of texts longer than a few such blocks, up to the
// last place, is judged as the slow path judges it.
TEST(SignatureIndex, AgreesWithTheSlowPathWhereverTheFixedKindFalls) {
  const SignatureList signatures = {u"$x?($_post", u"ab?ab", u"z", u"q?r"};
  const std::u16string fillers[] = {u"-", u"($_pos", u"$_post", u"(", u"t", u"ab", u"aba"};
  std::vector<std::u16string> texts;
  for (const std::u16string& filler : fillers) {
    for (std::size_t before = 0; before < 40; ++before) {
      for (const std::u16string& match : {u"$x1($_post"s, u"$x1($_posT"s, u"abXab"s, u"aXr"s, u"qXr"s, u"q"s}) {
        std::u16string text;
        while (text.size() < before) text += filler;
        text.resize(before);
        texts.push_back(text + match);
        texts.push_back(text + match + std::u16string(before % 11, u'.'));
      }
    }
  }
  ExpectSameAsSlowPath(signatures, texts);
}

// Long signatures over a wide alphabet, as a corrupt or hostile database
// gives them: the prefilter takes only a prefix of long pieces and leaves
// signatures beyond its size budget to the matcher, with the same answers.
TEST(SignatureIndex, AgreesWithTheSlowPathOnHugeWideSignatures) {
  std::mt19937 random(7);
  auto wideText = [&](std::size_t length) {
    std::u16string s(length, u'a');
    for (auto& c : s) c = static_cast<char16_t>(std::uniform_int_distribution<int>(0x4e00, 0x9fff)(random));
    return s;
  };
  SignatureList signatures;
  for (int i = 0; i < 300; ++i) signatures.push_back(wideText(2000));
  const std::u16string lateOne = signatures[290];
  signatures.push_back(wideText(100) + u"*" + wideText(100));
  const std::u16string lastOne = signatures.back();
  ExpectSameAsSlowPath(signatures, {wideText(500), u"xx" + lateOne + u"yy", lastOne + u"!",
                                    lateOne.substr(0, 1999) + u"z", lastOne.substr(0, 150)});
}

// This file lives in tests/scanner of the source tree.
std::filesystem::path SourceRoot() { return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path(); }

std::u16string FirstPassWindow(std::u16string text) {
  AnsiLowerCaseInPlace(text);
  std::erase(text, u'"');
  std::erase(text, u'&');
  return text.substr(0, std::min(text.size(), kTextWindow));
}

TEST(SignatureIndex, AgreesWithTheSlowPathOnTheShippedSetAndFixtures) {
  const SignatureList signatures = test_support::ShippedSignatures();
  if (signatures.empty()) GTEST_SKIP() << "no shipped signature list in this tree";
  std::vector<std::u16string> texts;
  const auto fixtures = SourceRoot() / "tests/fixtures";
  if (std::filesystem::exists(fixtures)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fixtures)) {
      if (!entry.is_regular_file() || entry.file_size() >= 1048576) continue;
      const std::u16string loaded = LoadFirstPassText(test_support::ReadFileBytes(entry.path()));
      texts.push_back(FirstPassWindow(loaded));
      texts.push_back(loaded.substr(0, std::min(loaded.size(), kTextWindow)));
    }
  }
  // Each signature's own text, spliced into filler, with the signature's
  // wildcards filled in, and once more in upper case and cut short by one.
  std::mt19937 random(7);
  for (const auto& signature : signatures) {
    std::u16string filled = signature;
    for (auto& c : filled) {
      if (c == u'*' || c == u'?') c = u'x';
    }
    std::u16string filler(std::uniform_int_distribution<std::size_t>(0, 2000)(random), u'.');
    texts.push_back(filler + filled + u"  ");
    std::u16string upper = filled;
    for (auto& c : upper) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    }
    texts.push_back(upper.substr(0, upper.size() - (upper.empty() ? 0 : 1)));
  }
  ExpectSameAsSlowPath(signatures, texts);
}

// The shipped set's pieces: most states lie beyond the table's rows.
TEST(LiteralAutomaton, ShippedPiecesFindWhatAPlainSearchFinds) {
  const SignatureList signatures = test_support::ShippedSignatures();
  if (signatures.empty()) GTEST_SKIP() << "no shipped signature list in this tree";
  std::vector<std::u16string> pieces;
  for (const auto& signature : signatures) {
    for (const auto& piece : LiteralPieces(AnsiLowerCase(signature))) {
      if (std::find(pieces.begin(), pieces.end(), piece) == pieces.end()) pieces.push_back(piece);
    }
  }
  std::mt19937 random(11);
  ExpectEveryTableBudgetFindsTheSame(pieces, TextsOfPieces(pieces, 100, random));
}

}  // namespace
}  // namespace vestrel
