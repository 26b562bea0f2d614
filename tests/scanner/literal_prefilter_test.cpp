#include "scanner/bytefilter/literal_prefilter.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "scanner/deep/deep_pass.h"
#include "scanner/pattern/wildcard.h"
#include "scanner/search/content_check.h"
#include "scanner/text/text_codec.h"
#include "scanner/text/text_load.h"
#include "scanner/walk/candidate_file.h"
#include "signatures/plain_list.h"
#include "tests/support/file_bytes.h"
#include "tests/support/shipped_signatures.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

using test_support::ReadFileBytes;
using test_support::ShippedSignatures;

const SignatureIndex& ShippedIndex() {
  static const SignatureIndex index(ShippedSignatures());
  return index;
}
const DeepSignatures& ShippedDeep() {
  static const DeepSignatures deep(ShippedSignatures());
  return deep;
}

// The text the first pass searches: lower-cased, without double quotes and
// ampersands, its window.
std::u16string FirstPassWindow(std::string_view bytes) {
  std::u16string text = LoadFirstPassText(bytes);
  AnsiLowerCaseInPlace(text);
  std::erase(text, u'"');
  std::erase(text, u'&');
  text.resize(std::min(text.size(), kTextWindow));
  return text;
}

std::string LowerAscii(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return text;
}

// Signature for signature: every signature that the first pass's window
// holds has each key in the file's bytes (quotes and ampersands out, any
// case), with its context holding there, when the file is code-page text at
// all.
void ExpectKeysOfMatchesPresent(const std::string& bytes, const SignatureList& signatures, const std::string& what) {
  if (!LiteralPrefilter::IsCodePageText(bytes)) return;
  const std::u16string window = FirstPassWindow(bytes);
  std::string kept = bytes;
  std::erase(kept, '"');
  std::erase(kept, '&');
  kept = LowerAscii(kept);
  for (const std::u16string& signature : signatures) {
    if (IsEmptySignature(signature)) continue;
    if (!WildcardMatch(window, AnsiLowerCase(u"*" + signature + u"*"))) continue;
    const std::vector<ByteKey> keys = LiteralPrefilter::KeysOf(signature);
    ASSERT_FALSE(keys.empty()) << what;
    for (const ByteKey& key : keys) {
      bool holds = false;
      for (std::size_t at = kept.find(key.key); !holds && at != std::string::npos; at = kept.find(key.key, at + 1)) {
        holds = key.HoldsAt(kept, at + key.key.size());
      }
      EXPECT_TRUE(holds) << what << ": key \"" << key.key << "\" of a signature that matches";
    }
  }
}

// File for file: the scan of a file with the prefilter and without it
// report the same outcome, signature and pass; and a file the prefilter
// rules out has no first-pass match at all.
class PrefilteredScan {
 public:
  PrefilteredScan()
      : path_(std::filesystem::temp_directory_path() / ("vestrel-prefilter-" + std::to_string(getpid()))) {}
  ~PrefilteredScan() { std::filesystem::remove(path_); }

  void ExpectSame(const std::string& bytes, const SignatureIndex& index, const DeepSignatures* deep,
                  const std::string& what) {
    {
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    const CandidateCheck with = CheckCandidateFile(path_.string(), index, kSizeLimit, deep, FirstPassPrefilter::Use);
    const CandidateCheck without =
        CheckCandidateFile(path_.string(), index, kSizeLimit, deep, FirstPassPrefilter::Skip);
    ASSERT_EQ(with.outcome, without.outcome) << what;
    ASSERT_EQ(with.match.has_value(), without.match.has_value()) << what;
    if (with.match) {
      EXPECT_EQ(with.match->signatureIndex, without.match->signatureIndex) << what;
      EXPECT_EQ(with.match->pass, without.match->pass) << what;
      EXPECT_EQ(with.match->location.has_value(), without.match->location.has_value()) << what;
    }
    if (const LiteralPrefilter* prefilter = index.literalPrefilter(); prefilter) {
      if (prefilter->RulesOut(bytes)) {
        EXPECT_FALSE(CheckLoadedText(LoadFirstPassText(bytes), index)) << what << ": ruled out, yet it matches";
      }
      // Any prefix, such as the first read of 48 KiB.
      for (const std::size_t prefix : {kTextWindow + 1, kTextWindow + 100, std::size_t{48 * 1024}}) {
        if (prefix < bytes.size() && prefilter->RulesOutFromPrefix(std::string_view(bytes).substr(0, prefix))) {
          EXPECT_FALSE(CheckLoadedText(LoadFirstPassText(bytes), index))
              << what << ": ruled out from " << prefix << " bytes, yet it matches";
        }
      }
    }
  }

 private:
  std::filesystem::path path_;
};

TEST(LiteralPrefilter, KeysAreTheLongestRunOfEveryPartWithTheirFixedLengthContext) {
  using Keys = std::vector<ByteKey>;
  constexpr char kAny = ByteKey::kAnyByte;
  const struct {
    std::u16string signature;
    Keys keys;
  } cases[] = {
      {u"eval($_POST[", {ByteKey("eval($_post[")}},
      // Every part with a run of three gives a key; "?" stays in the context.
      {u"ab*system(?x", {ByteKey("system(", std::string("system(") + kAny + "x", 0)}},
      {u"execute(?(?)?(", {ByteKey("execute(", std::string("execute(") + kAny + "(" + kAny + ")" + kAny + "(", 0)}},
      {u"$_post[*eval($??"
       u"?)",  // (split: "??)" would be a trigraph)
       {ByteKey("$_post["), ByteKey("eval($", std::string("eval($") + kAny + kAny + kAny + ")", 0)}},
      {u"x?abcd", {ByteKey("abcd", std::string("x") + kAny + "abcd", 2)}},
      // Quotes and ampersands never reach the text: they end runs and contexts.
      {u"a\"bcd&ef", {ByteKey("bcd")}},
      {u"中文eval中", {ByteKey("eval")}},  // so do non-ASCII characters
      {u"abc\0defgh", {ByteKey("abc")}},   // nothing after a NUL counts
      // Only short runs: every part's longest run of two, with its context.
      {u"'^??????;$", {ByteKey("'^", std::string("'^") + std::string(6, kAny) + ";$", 0)}},
      {u"ab\r\ncd*ab", {ByteKey("ab")}},  // line breaks end runs and contexts
      {u"x?y*z", {}},
      // The Kelvin sign counts as what the search lower-cases it to.
      {u"\u212Aey", AnsiLowerCaseUnit(u'\u212A') == u'k' ? Keys{ByteKey("key")} : Keys{ByteKey("ey")}},
  };
  for (const auto& c : cases) {
    const Keys keys = LiteralPrefilter::KeysOf(c.signature);
    ASSERT_EQ(keys.size(), c.keys.size()) << Utf8Encode(c.signature);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(keys[i].key, c.keys[i].key) << Utf8Encode(c.signature);
      EXPECT_EQ(keys[i].context, c.keys[i].context) << Utf8Encode(c.signature);
      EXPECT_EQ(keys[i].keyOffset, c.keys[i].keyOffset) << Utf8Encode(c.signature);
    }
  }
}

// A context is read outwards from the key: a byte a character, a line break
// of any kind as CR LF, up to the first byte outside ASCII, which cannot be
// told.
TEST(LiteralPrefilter, AContextHoldsWhereTheBytesReadSoOrCannotTell) {
  constexpr char kAny = ByteKey::kAnyByte;
  const ByteKey oneBefore("eval(", std::string("x") + kAny + "eval($", 2);
  const ByteKey twoBefore("eval(", std::string("x") + kAny + kAny + "eval($", 3);
  const ByteKey twoAfter("eval(", std::string("eval(") + kAny + kAny + ")", 0);
  const struct {
    const ByteKey& key;
    std::string bytes;
    bool holds;
  } cases[] = {
      {oneBefore, "x eval($", true},
      {oneBefore, "X;EVAL($", true},
      {oneBefore, "y eval($", false},
      {oneBefore, "x eval(1", false},
      {oneBefore, " eval($", false},    // the context starts before the bytes
      {oneBefore, "x eval(", false},    // and ends after them
      {oneBefore, "x\neval($", false},  // a line break is two characters
      {twoBefore, "x\neval($", true},
      {twoBefore, "x\reval($", true},
      {twoBefore, "x\r\neval($", true},
      {twoBefore, "x\n\neval($", false},
      {twoBefore, "x\r\r\neval($", false},
      {twoBefore, "\r\n\neval($", false},
      {twoAfter, "eval(\n)", true},
      {twoAfter, "eval(\r\n)", true},
      {twoAfter, "eval(\n\r)", false},
      {twoAfter, "eval(ab)", true},
      {twoAfter, "eval(ab", false},
      {oneBefore, "\xd6x eval($", true},  // a byte before the stretch is not read
      {oneBefore, "\xd6y eval($", false},
      {oneBefore, "\xd6 eval($", true},  // a byte outside ASCII in it cannot be told
      {oneBefore, "x eval(\xd6", true},
      {oneBefore, "y eval(\xd6", false},  // unless the other side does not fit
      {oneBefore, "\xd6 eval(1", false},
      {oneBefore, std::string("x\0eval($", 8), true},  // "?" passes a NUL too
  };
  for (const auto& c : cases) {
    const std::size_t at = LowerAscii(c.bytes).find("eval(");
    ASSERT_NE(at, std::string::npos) << c.bytes;
    EXPECT_EQ(c.key.HoldsAt(c.bytes, at + 5), c.holds) << c.bytes;
  }
}

TEST(LiteralPrefilter, EveryShippedSignatureHasAKey) {
  const LiteralPrefilter prefilter(ShippedSignatures());
  EXPECT_EQ(prefilter.keylessCount(), 0u);
  EXPECT_FALSE(prefilter.passesEverything());
  // A keyless signature makes every file pass.
  const LiteralPrefilter keyless(SignatureList{u"eval(", u"a*b"});
  EXPECT_EQ(keyless.keylessCount(), 1u);
  EXPECT_FALSE(keyless.RulesOut("<?php echo 1;"));
  // Empty signatures never match and need no key.
  const LiteralPrefilter empty(SignatureList{u"eval(", u"", std::u16string(1, u'\0')});
  EXPECT_TRUE(empty.RulesOut("<?php echo 1;"));
}

// The code page never makes a printable ASCII character out of non-ASCII
// bytes, nor a run of them vanish: so ASCII characters next to each other in
// the text are next to each other in the bytes (quotes and ampersands
// aside). (Characters that lower-case to ASCII are the prefilter's
// triggers.)
TEST(LiteralPrefilter, CodePageKeepsAsciiWhereTheBytesHaveIt) {
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    const std::u16string alone = AnsiDecode(std::string(1, static_cast<char>(lead)));
    ASSERT_FALSE(alone.empty()) << lead;
    for (const char16_t u : alone) EXPECT_FALSE(u >= 0x20 && u < 0x7F) << lead;
    for (int trail = 0; trail <= 0xFF; ++trail) {
      const std::string bytes{static_cast<char>(lead), static_cast<char>(trail)};
      const std::u16string decoded = AnsiDecode(bytes);
      ASSERT_FALSE(decoded.empty()) << lead << " " << trail;
      std::u16string printable;
      for (const char16_t u : decoded) {
        if (u >= 0x20 && u < 0x7F) printable += u;
      }
      if (printable.empty()) continue;
      // Only the trail byte itself, as the last character, after the lead's.
      EXPECT_TRUE(trail < 0x80 && printable == std::u16string(1, static_cast<char16_t>(trail)) && decoded.size() >= 2 &&
                  decoded.back() == trail)
          << lead << " " << trail;
    }
  }
}

TEST(LiteralPrefilter, RulesOutOnlyWhatTheFirstPassesCannotMatch) {
  const SignatureList signatures = {u"eval($_post[", u"gif89*<?php", u"system(", u"<%exec?ute(", u"中文shell"};
  const LiteralPrefilter prefilter(signatures);
  const struct {
    std::string bytes;
    bool ruledOut;
  } cases[] = {
      {"<?php echo 'hello';", true},
      {"<?php EVAL($_POST['x']);", false},
      {"<?php ev\"al($_\"POST[1]);", false},  // the window takes the quotes out
      {"<?php ev&al($_POST[1]);", false},     // and ampersands
      {"<?php ev\nal($_POST[1]);", true},     // a line break stays in the text
      {"GIF89a<?php", false},                 // the second pass renders GIF89 texts
      {"\"Gif89", false},
      {"\xff\xfe<\0?\0", false},                    // UTF-16
      {"\xef\xbb\xbf<?php", false},                 // a UTF-8 byte-order mark
      {"{\\rtf1 hello}", false},                    // rich text
      {"\xd6\xd0\xce\xc4shell", false},             // the key's ASCII part
      {std::string("x\0eval($_POST[", 14), false},  // after a NUL: a superset is enough
  };
  for (const auto& c : cases) EXPECT_EQ(prefilter.RulesOut(c.bytes), c.ruledOut) << c.bytes;
}

TEST(LiteralPrefilter, AgreesWithTheExactPathOnEveryFixture) {
  PrefilteredScan scan;
  int files = 0;
  for (const char* folder : {VESTREL_FIXTURES, VESTREL_DEEP_FIXTURES}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      const std::string bytes = ReadFileBytes(entry.path());
      scan.ExpectSame(bytes, ShippedIndex(), &ShippedDeep(), entry.path().string());
      scan.ExpectSame(bytes, ShippedIndex(), nullptr, entry.path().string());
      ExpectKeysOfMatchesPresent(bytes, ShippedSignatures(), entry.path().string());
    }
  }
  EXPECT_GT(files, 0);
}

// The text's line breaks are made CR LF before quotes and ampersands come
// out, so a CR and an LF with a quote between them are two line breaks.
TEST(LiteralPrefilter, LineBreaksAroundQuotesAndAmpersandsAgreeWithTheExactPath) {
  PrefilteredScan scan;
  // One signature at a time, so that no other lets the file through.
  for (const char16_t* signature :
       {u"abc??def", u"abc????def", u"abc??????def", u"xyz???uvw", u"xyz?????uvw", u"k??abcdef", u"k????abcdef"}) {
    const SignatureIndex index(SignatureList{signature});
    for (const char* between : {"\r\n", "\r\"\n", "\r&\n", "\r\"&\"\n", "\"\r\n\"", "\n\"", "\r\"", "\r\"\r\n",
                                "\r\n\"\r\n", "\n\r", "\r\r", "\r\"\r", "\n\"\n"}) {
      for (const char* around : {"abc%sdef", "xyz%s-uvw", "xyz-%suvw", "k%sabcdef"}) {
        std::string text = around;
        text.replace(text.find("%s"), 2, between);
        scan.ExpectSame(text, index, nullptr, Utf8Encode(signature) + " in " + text);
      }
    }
  }
}

// Quotes and ampersands come out wherever they stand, at every offset of the
// blocks the bytes are copied in.
TEST(LiteralPrefilter, QuotesAndAmpersandsComeOutAtEveryOffset) {
  const LiteralPrefilter prefilter(SignatureList{u"eval($_post["});
  for (std::size_t at = 0; at < 40; ++at) {
    for (const char* spelled : {"e\"v&al\"($_\"POST\"[", "\"\"\"\"&&&&\"&\"&\"&\"&\"&\"&eval($_post["}) {
      const std::string text = std::string(at, 'x') + spelled + std::string(at % 17, 'y');
      EXPECT_FALSE(prefilter.RulesOut(text)) << at << ": " << text;
      std::string broken = text;
      broken[broken.find_first_of("vV")] = 'w';
      EXPECT_TRUE(prefilter.RulesOut(broken)) << at << ": " << broken;
    }
  }
}

// A prefilter loaded from the cache folder is the one an earlier scan
// compiled: it rules out exactly the same files.
TEST(LiteralPrefilter, LoadedFromTheCacheRulesOutAsCompiled) {
  const test_support::TemporaryTree tree("prefilter");
  const std::string folder = (tree / "vestrel").string();
  const LiteralPrefilter compiled(ShippedSignatures(), folder);
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  const LiteralPrefilter loaded(ShippedSignatures(), folder);
  int ruledOut = 0, files = 0;
  for (const char* fixtures : {VESTREL_FIXTURES, VESTREL_DEEP_FIXTURES}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fixtures)) {
      if (!entry.is_regular_file()) continue;
      const std::string bytes = ReadFileBytes(entry.path());
      ++files;
      ruledOut += compiled.RulesOut(bytes) ? 1 : 0;
      EXPECT_EQ(loaded.RulesOut(bytes), compiled.RulesOut(bytes)) << entry.path();
    }
  }
  EXPECT_GT(ruledOut, 0);
  EXPECT_LT(ruledOut, files);
}

TEST(LiteralPrefilter, TheWindowFitsInAPrefixOnlyWhenItsCharactersSurelyFillIt) {
  const std::size_t n = kTextWindow;
  const struct {
    std::string bytes;
    bool fits;
  } cases[] = {
      {std::string(n, 'a'), false},  // the last byte may start a character that goes on
      {std::string(n + 1, 'a'), true},
      {std::string(n + 1, 'a') + std::string(10, '"'), true},
      {std::string(n - 9, 'a') + std::string(10, '"'), false},  // quotes are not in the window
      {std::string(n - 9, 'a') + std::string(10, '&'), false},
      {std::string(n, 'a') + "\xd6", false},  // a byte outside ASCII may take the next with it
      {std::string(n - 2, 'a') + "\xd6x\xd6x\xd6", false},
      {std::string(n - 1, 'a') + "\xd6x\xd6x\xd6", true},
      {std::string(2 * n + 2, '\xd6'), true},  // but every character is at most two bytes
      {std::string(2 * n + 1, '\xd6'), false},
      {std::string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(LiteralPrefilter::WindowFitsIn(c.bytes), c.fits) << c.bytes.size();
}

// Files longer than the first read: with the deep pass off, the prefilter
// looks only at that read, and only when the window surely lies within it.
TEST(LiteralPrefilter, AgreesWithTheExactPathOnFilesLongerThanTheFirstRead) {
  const SignatureList signatures = {u"eval($_post[", u"exec?ute(?(", u"x\u4E2Dshell"};
  const SignatureIndex index(signatures);
  const std::string hit = "EVAL($_POST[1]);exec ute( (";
  const std::string fillers[] = {
      "<?php echo $a; ",   // plain ASCII
      "\"&\"&\"&\"&ab",    // mostly quotes and ampersands
      "\xd6\xd0\xce\xc4",  // code-page characters, two bytes each
      "a\nb\r\n",          // line breaks
      "x\xd6shell ",       // a signature with a code-page character
  };
  PrefilteredScan scan;
  for (const std::string& filler : fillers) {
    for (const std::size_t at : {std::size_t{100}, kTextWindow - 40, kTextWindow - 2, kTextWindow + 10,
                                 std::size_t{45000}, std::size_t{50000}, std::size_t{70000}}) {
      std::string text;
      while (text.size() < at) text += filler;
      text.resize(at);
      text += hit;
      while (text.size() < 80000) text += filler;
      const std::string what = filler + " at " + std::to_string(at);
      scan.ExpectSame(text, index, nullptr, what);
      scan.ExpectSame(text, ShippedIndex(), nullptr, what);
      scan.ExpectSame(text, ShippedIndex(), &ShippedDeep(), what);
    }
  }
}

// Texts of signature pieces, case changes, quotes and ampersands, code-page
// and UTF-8 bytes, NULs, byte-order marks and UTF-16, GIF89 starts.
TEST(LiteralPrefilter, AgreesWithTheExactPathOnGeneratedTexts) {
  const SignatureList small = {u"eval($_post[", u"gif89*<?php", u"system(",          u"<%exec?ute(",  u"中文shell",
                               u"k?y*assert(",  u"\u0130nfo",   u"base64_decode(*)", u"wscript.shell"};
  const SignatureIndex smallIndex(small);
  std::vector<std::string> pieces = {"eval",
                                     "EvAl",
                                     "ev",
                                     "al",
                                     "($_",
                                     "POST",
                                     "post[",
                                     "[",
                                     "(",
                                     "system",
                                     "SYST",
                                     "em(",
                                     "<%",
                                     "exec",
                                     "e",
                                     "ute(",
                                     "gif89",
                                     "GIF89a",
                                     "<?php",
                                     "k",
                                     "y",
                                     "ASSERT(",
                                     "assert",
                                     "info",
                                     "nfo",
                                     "base64_decode(",
                                     ")",
                                     "wscript",
                                     ".shell",
                                     "shell",
                                     "\"",
                                     "&",
                                     " ",
                                     "\n",
                                     "\r",
                                     "\r\n",
                                     "\t",
                                     std::string(1, '\0'),
                                     "\xd6\xd0\xce\xc4",          // 中文 in the code page
                                     "\xe4\xb8\xad\xe6\x96\x87",  // 中文 in UTF-8
                                     "\x81",
                                     "\xff",
                                     "\xc4\xb0",  // a lone lead byte; an invalid one; U+0130 in UTF-8
                                     "\xff\xfe",
                                     "\xfe\xff",
                                     "\xef\xbb\xbf",
                                     "{\\rtf1 ",
                                     "e\0v\0a\0l\0",
                                     "x"};
  if (AnsiCanEncode(u"\u0130")) pieces.push_back(AnsiEncode(u"\u0130"));
  if (AnsiCanEncode(u"\u212A")) pieces.push_back(AnsiEncode(u"\u212A"));
  // Signature pieces of the shipped set too.
  for (std::size_t i = 0; i < ShippedSignatures().size(); i += 97) {
    for (const std::u16string& piece : LiteralPieces(ShippedSignatures()[i])) pieces.push_back(AnsiEncode(piece));
  }
  PrefilteredScan scan;
  std::mt19937 random(10);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 20);
    for (int k = 0; k < count; ++k) {
      std::string piece = pieces[random() % pieces.size()];
      if (random() % 4 == 0) {
        for (char& c : piece) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      }
      text += piece;
    }
    const std::string what = "round " + std::to_string(round);
    scan.ExpectSame(text, smallIndex, nullptr, what);
    ExpectKeysOfMatchesPresent(text, small, what);
    if (round % 20 == 0) {
      scan.ExpectSame(text, ShippedIndex(), &ShippedDeep(), what);
      ExpectKeysOfMatchesPresent(text, ShippedSignatures(), what);
    }
  }
}

}  // namespace
}  // namespace vestrel
