// Files of nested encodings built to explode when decoded: payloads that
// inflate a thousandfold, inflated into more such payloads, eight levels
// deep, and calls whose decoding is wasted because the enclosing call is not
// literal. The deep view must stay within its bounds and the scan must end
// with the file flagged or not, never hang or run out of memory. And files
// built to switch the decoding off before the code they hide: a call that
// does not decode, a payload larger than the decoded budget.
#include <zlib.h>

#include <gtest/gtest.h>

#include <string>

#include "cli/output_format.h"
#include "hostile_support.h"
#include "scanner/scanner.h"

namespace vestrel::hostile {
namespace {

// windowBits as zlib takes them: -15 a raw stream (gzinflate), 31 gzip.
std::string Deflate(const std::string& bytes, int windowBits = -15) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string Wrapped(const std::string& payload) {
  return "eval(gzinflate(base64_decode('" + Base64(Deflate(payload)) + "')));";
}

// Each level holds ten copies of the level below, deflated: 10^8 copies of
// the innermost code at full depth, in a file of a few kilobytes.
std::string NestedBomb() {
  std::string level = "eval($_POST['hostile_marker_7f3a']);" + std::string(100000, ' ');
  for (int depth = 0; depth < kDeepViewMaxDepth; ++depth) {
    std::string copies;
    for (int k = 0; k < 10; ++k) copies += Wrapped(level);
    level = copies;
  }
  return "<?php " + level + " ?>";
}

// A thousand decoder calls, each inflating megabytes inside a call that then
// turns out not to be literal (the ", $x" ends it), so nothing is written to
// the view and every inflation would be wasted work.
std::string WastedInflations() {
  const std::string bomb =
      "strrev(gzinflate(base64_decode('" + Base64(Deflate(std::string(8 << 20, 'a'))) + "')) . $x)";
  std::string text = "<?php ";
  while (text.size() + bomb.size() < 900000) text += bomb + ";\n";
  return text + "?>";
}

TEST(NestedEncodings, TheViewStaysWithinItsBounds) {
  for (const std::string& file : {NestedBomb(), WastedInflations()}) {
    ASSERT_LT(file.size(), 1048576u);
    const std::u16string text = DeepSourceText(file);
    const std::u16string view = BuildDeepView(text);
    EXPECT_LE(view.size(), DeepViewLimit(text.size()));
  }
}

TEST(NestedEncodings, TheScanEndsAndFlagsTheDecodedCode) {
  TemporaryTree folder{"hostile"};
  WriteFile(folder / "bomb.php", NestedBomb());
  WriteFile(folder / "wasted.php", WastedInflations());
  const std::string list = WriteSignatureList(folder);
  const RunResult run = RunCli({"scan", "--quiet", "--signatures", list, folder.Root()}, WithTimeout(120));
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 1) << run.err;
  // The marker lies compressed under eight levels: only the deep view has it.
  EXPECT_NE(run.out.find("bomb.php|" + std::string(kMarker)), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("wasted.php"), std::string::npos) << run.out;
  EXPECT_LT(run.maxResidentKiB, (256 + kSanitizerResidentMiB) * 1024) << "peak memory";
}

// The deep pass on these bytes, gated and ungated alike: whether it flags
// the marker's kin, eval($_POST[, and whether it reports a partial view.
struct DeepResult {
  bool flagged;
  bool truncated;
};
DeepResult CheckDeep(const std::string& bytes) {
  static const DeepSignatures deep(SignatureList{u"eval($_POST["});
  DeepResult result{};
  for (const DeepGating gating : {DeepGating::Gated, DeepGating::Ungated}) {
    bool truncated = false;
    const bool flagged = CheckDeepView(bytes, deep, gating, &truncated).has_value();
    if (gating == DeepGating::Gated) {
      result = {flagged, truncated};
    } else {
      EXPECT_EQ(flagged, result.flagged) << "gated and ungated differ";
      EXPECT_EQ(truncated, result.truncated) << "gated and ungated differ";
    }
  }
  return result;
}

// A call that does not decode leaves only itself undecoded: the payload
// after it is read.
TEST(NestedEncodings, ACallThatDoesNotDecodeHidesNothingAfterIt) {
  for (const char* failing : {"hex2bin('0')", "gzinflate('x')", "base64_decode('!')"}) {
    SCOPED_TRACE(failing);
    const DeepResult result = CheckDeep(std::string("<?php ") + failing + "; $x = str_rot13('riny($_CBFG[1]);'); ?>");
    EXPECT_TRUE(result.flagged);
    EXPECT_FALSE(result.truncated);
  }
}

// A payload that inflates beyond the decoded budget cannot crowd out the
// text after it: the plain code is flagged, and the file is reported as
// read in part. (The page's text before it takes room in the view too.)
TEST(NestedEncodings, APayloadBeyondTheBudgetHidesNothingAfterIt) {
  const std::string zeros(8 << 20, '\0');
  const std::string file = "<p>" + std::string(40000, 'x') + "</p><?php gzdecode(base64_decode('" +
                           Base64(Deflate(zeros, 31)) + "')); @eval($_POST['x']); ?>";
  ASSERT_LT(file.size(), 64u << 10);
  const DeepResult result = CheckDeep(file);
  EXPECT_TRUE(result.flagged);
  EXPECT_TRUE(result.truncated);
}

// A single-quoted literal joined to a decoded piece reads as one literal.
TEST(NestedEncodings, SingleQuotedPiecesJoinedToDecodedOnes) {
  for (const char* code :
       {"'ev'.chr(97).'l($_POST[1])'", "'ev'.str_rot13('n').'l($_POST[1])'", "chr(101).'val($_POST[1])'"}) {
    SCOPED_TRACE(code);
    const DeepResult result = CheckDeep(std::string("<?php $f = ") + code + "; ?>");
    EXPECT_TRUE(result.flagged);
    EXPECT_FALSE(result.truncated);
  }
}

}  // namespace
}  // namespace vestrel::hostile
