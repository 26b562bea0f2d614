/*
 * Checks the decoding of encoded script blocks at three levels: one block, a whole page with
 * blocks in it, and the deep view built from such a page. A block is the marker #@~^, six base64
 * length characters and "==", the data, a checksum written like the length, and the trailer ^#~@.
 * One table holds whole blocks with their plain text; its first entry is then cut, altered and
 * padded by later tests to make broken blocks and pages. The last tests cover the choice of script
 * language and compare encoded pages with plain ones.
 */
#include "scanner/deep/script_encoder.h"

#include <gtest/gtest.h>

#include <string>

#include "scanner/text/text_codec.h"

namespace vestrel {
namespace {

// Converts to UTF-8 so that a failed comparison prints as readable text.
std::string Shown(std::u16string_view text) { return Utf8Encode(std::u16string(text)); }

// Hand-made blocks (each character put through the inverse of its table,
// the escapes, the base64 length and checksum), each with the text it was
// made from. The tables themselves were checked against the checksums of
// real encoded pages.
struct Vector {
  const char* what;
  std::u16string_view plain;
  std::u16string_view block;
};
// Later tests take entry 0 by index and count on its shape, so keep it first and unchanged: a
// length of FAAAAA== (20), whose first seven data units decode to "execute". The length counts
// encoded units, and a character outside the tables counts as one: FwAAAA== is 23, the size of the
// third plain text with its two Chinese characters.
constexpr Vector kVectors[] = {
    {"a one-liner", u"execute request(\"x\")", u"#@~^FAAAAA==nX+^!Y\u007FPD\u007F;!n/D`E6r#KQcAAA==^#~@"},
    {"every encoded character, twice, across the 64 positions, with escapes",
     u"\t !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\r\n\t "
     u"!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~",
     u"#@~^ygAAAA==7,\"E[^u[Bv#CQ~ R&!8 "
     u"f*lvGR1)p@!'@*_@$b~ZG2oMu(x|JHg6n5IjP`.\u007Fpe\\$wT%m#l81N\u007F0o4kNVVsxGw$DdO!"
     u"\\hXzyPu8?@#@&d,\"ray]'vv#M_BRRJ!q+2c*\u007F{R,li@!x@*g@$zA;f2wM_(9nS\\1}n}]UKjj\t(I}$'D?{#l(m[+WL4k%3^hxKw5."
     u"kYE-AXX\"\t-N?yzoAAA==^#~@"},
    {"text of the page's code page passes and keeps the position", u"Response.Write \"\u4E2D\u6587\" & x",
     u"#@~^FwAAAA==]\u007F/2Kxk+RqDbO+,J\u4E2D\u6587EPLPafroAAA==^#~@"},
};

TEST(ScriptEncoder, DecodesWholeBlocks) {
  for (const Vector& vector : kVectors) {
    SCOPED_TRACE(vector.what);
    const std::optional<DecodedScriptBlock> block = DecodeScriptEncodedBlock(vector.block);
    // The lines below dereference the optional, so an empty one must end the test here.
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(Shown(block->text), Shown(vector.plain));
    EXPECT_TRUE(block->complete);
    // The count covers header, data, checksum and trailer: 12 + 20 + 12 = 44 for the first vector.
    EXPECT_EQ(block->consumed, vector.block.size());
    // The checksum adds bytes of the page's code page; these units are no bytes.
    if (vector.plain.find(u'\u4E2D') == std::u16string_view::npos) {
      EXPECT_TRUE(block->checksumMatches);
    }
  }
}

TEST(ScriptEncoder, LeavesMalformedHeadersAlone) {
  const std::u16string_view headers[] = {
      u"",
      u"#@~^",
      u"#@~^FAAAA==nX+^!Y",   // five length characters
      u"#@~^FAA!AA==nX+^!Y",  // not base64
      u"#@~^FAAAAA=xnX+^!Y",  // no "=="
      u"#@~FAAAAA==nX+^!Y",   // no start marker
  };
  for (const std::u16string_view header : headers) {
    SCOPED_TRACE(Shown(header));
    // A bad header gives no value at all, unlike a sound header with broken data, which still
    // gives a partial result.
    EXPECT_FALSE(DecodeScriptEncodedBlock(header).has_value());
  }
}

// A block that is broken decodes as far as it is sound; what follows stays.
TEST(ScriptEncoder, DecodesBrokenBlocksAsFarAsTheyAreSound) {
  const std::u16string oneLiner(kVectors[0].block);
  // Four units of marker, six of length and the two equals signs; the data starts here.
  constexpr std::size_t kHeader = 12;
  struct Case {
    const char* what;
    std::u16string input;
    std::u16string_view text;
    // Counted in encoded units from the start of the input, so an escape adds two here but only
    // one character to the text.
    std::size_t consumed;
  };
  // Decoding stops before the first unit it can't take. With "@#@" the pair "@#" gives a carriage
  // return and the lone "@" is left, so 12 + 2 units are consumed. The length /////w== is
  // 0xFFFFFFFF, far beyond the six units present, and must not be relied on to bound the reading.
  // The empty block is just header, checksum and trailer: 12 + 8 + 4 = 24.
  const Case cases[] = {
      {"cut in the data", oneLiner.substr(0, kHeader + 7), u"execute", kHeader + 7},
      {"cut inside an escape", u"#@~^AwAAAA==@#@", u"\r", kHeader + 2},
      {"a line break inside the data", oneLiner.substr(0, kHeader + 7) + u"\r\n" + oneLiner.substr(kHeader + 7),
       u"execute", kHeader + 7},
      {"the page's markup inside the data", oneLiner.substr(0, kHeader + 7) + u"></p>", u"execute", kHeader + 7},
      {"the end of the server code inside the data", oneLiner.substr(0, kHeader + 7) + u"%>", u"execute", kHeader + 7},
      {"an unknown escape", oneLiner.substr(0, kHeader + 7) + u"@x" + oneLiner.substr(kHeader + 7), u"execute",
       kHeader + 7},
      {"no trailer after the declared length", oneLiner.substr(0, kHeader + 20) + u"%>rest", u"execute request(\"x\")",
       kHeader + 20},
      {"a length that never ends", u"#@~^/////w==nX+^!Y", u"execut", kHeader + 6},
      {"an empty block", u"#@~^AAAAAA==AAAAAA==^#~@", u"", 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<DecodedScriptBlock> block = DecodeScriptEncodedBlock(c.input);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(Shown(block->text), Shown(c.text));
    EXPECT_EQ(block->consumed, c.consumed);
    EXPECT_EQ(block->complete, c.text.empty()) << "only the empty block is whole";
  }
}

TEST(ScriptEncoder, ReportsAChecksumThatDoesNotMatch) {
  std::u16string block(kVectors[0].block);
  block[block.size() - 12] = u'A';  // first checksum character
  const std::optional<DecodedScriptBlock> decoded = DecodeScriptEncodedBlock(block);
  ASSERT_TRUE(decoded.has_value());
  // A wrong checksum is only reported: the block still counts as complete and its text is kept.
  EXPECT_TRUE(decoded->complete);
  EXPECT_FALSE(decoded->checksumMatches);
  EXPECT_EQ(Shown(decoded->text), "execute request(\"x\")");
}

TEST(ScriptEncoder, DecodesEveryBlockOfAPageInPlace) {
  const std::u16string block(kVectors[0].block);
  // Two markers without a valid header must stay as they are, between a whole block and one cut
  // after 19 units (12 of header, 7 of data), which becomes "execute" with its "%>" kept.
  const std::u16string page =
      u"<%@ Language=VBScript.Encode %><p>#@~^</p><%" + block + u"%><b>#@~^xx==</b><%" + block.substr(0, 19) + u"%>";
  const std::optional<std::u16string> decoded = DecodeScriptEncodedBlocks(page);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(Shown(*decoded),
            "<%@ Language=VBScript.Encode %><p>#@~^</p><%execute request(\"x\")%><b>#@~^xx==</b><%execute%>");
  // No value means that nothing was decoded, even where the marker itself occurs.
  EXPECT_FALSE(DecodeScriptEncodedBlocks(u"<%response.write \"#@~^ is a marker\"%>").has_value());
  EXPECT_FALSE(DecodeScriptEncodedBlocks(u"").has_value());
}

// The marker is looked for eight units at a time: found at every place in a
// block of eight, after tildes that start none, and up to the text's end.
TEST(ScriptEncoder, FindsTheMarkerAtEveryPlace) {
  const std::u16string block(kVectors[0].block);
  // Pads 0 to 17 put the marker at every offset of two blocks of eight and at the start of a
  // third.
  for (std::size_t pad = 0; pad <= 17; ++pad) {
    const std::u16string tildes(pad, u'~');
    // The tail is a marker short of its last unit, so the search must end there and leave it in
    // place.
    const std::optional<std::u16string> decoded = DecodeScriptEncodedBlocks(tildes + block + u"~#@~");
    ASSERT_TRUE(decoded.has_value()) << pad;
    EXPECT_EQ(*decoded, tildes + std::u16string(kVectors[0].plain) + u"~#@~") << pad;
    // With no padding the two parts join into a real marker whose header is too short; with
    // padding the tildes keep them apart.
    EXPECT_FALSE(DecodeScriptEncodedBlocks(tildes + u"#@~" + tildes + u"^#@").has_value()) << pad;
  }
}

TEST(ScriptEncoder, PicksTheFamilyThePageNames) {
  constexpr auto Vb = ScriptFamily::VbScript;
  constexpr auto C = ScriptFamily::CLike;
  EXPECT_EQ(EncodedPageFamily(u"<SCRIPT LANGUAGE=\"VBScript.Encode\">", C), Vb);
  EXPECT_EQ(EncodedPageFamily(u"<%@ language=jscript.encode %>", Vb), C);
  // When a page names two languages, the first one decides.
  EXPECT_EQ(EncodedPageFamily(u"<%@ language=vbscript.encode %><script language=jscript.encode>", Vb), Vb);
  // The name alone, outside a language attribute, leaves a PHP page with the family passed in.
  EXPECT_EQ(EncodedPageFamily(u"<?php vbscript.encode", ScriptFamily::Php), ScriptFamily::Php);
  EXPECT_EQ(EncodedPageFamily(u"<% x %>", Vb), Vb);
}

// The deep view reads an encoded page as it reads the same page in plain
// text, with the rules of the language the page names.
TEST(ScriptEncoder, DeepViewReadsEncodedPagesAsPlainOnes) {
  struct Case {
    const char* what;
    std::u16string encoded;
    std::u16string plain;
    // Passed only for the plain page; the call on the encoded page gets no family and must reach
    // the same view without it.
    ScriptFamily family;
  };
  // The comments hold an apostrophe and quotes, which the wrong language's rules would read as
  // string delimiters. Each escaped line break character takes two units, so the VBScript length
  // KwAAAA== is 43 for 39 plain characters.
  const Case cases[] = {
      {"VBScript in server tags",
       u"<%@ LANGUAGE = VBScript.Encode "
       u"%>\r\n<%#@~^KwAAAA==@#@&+a\u007Fm!Y+,D\u007F5E\u007F/O`r6Eb,BPbOBkPJ$;r+DJ@#@&wQsAAA==^#~@%>",
       u"<%@ LANGUAGE = VBScript.Encode %>\r\n<%\r\nexecute request(\"x\") ' it's \"quiet\"\r\n%>",
       ScriptFamily::VbScript},
      {"VBScript in a script element",
       u"<script language=\"VBScript.Encode\" "
       u"runat=server>#@~^KwAAAA==@#@&+a\u007Fm!Y+,D\u007F5E\u007F/O`r6Eb,BPbOBkPJ$;r+DJ@#@&"
       u"wQsAAA==^#~@</script>",
       u"<script language=\"VBScript.Encode\" runat=server>\r\nexecute request(\"x\") ' it's \"quiet\"\r\n</script>",
       ScriptFamily::VbScript},
      {"JScript",
       u"<%@ Language=JScript.Encode "
       u"%><%#@~^MAAAAA==@#@&+-mVvI+$E\u007FdYcqO+s`Ear##p~zJPkDvdPr;!knYE@#@&tgwAAA==^#~@%>",
       u"<%@ Language=JScript.Encode %><%\r\neval(Request.Item(\"x\")); // it's \"quiet\"\r\n%>", ScriptFamily::CLike},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string view = BuildDeepView(c.encoded);
    EXPECT_EQ(Shown(view), Shown(BuildDeepView(c.plain, c.family, DeepViewLimit(c.plain.size()))));
    EXPECT_EQ(view.find(u"#@~^"), std::u16string::npos);
    EXPECT_EQ(view.find(u"quiet"), std::u16string::npos) << "the comment is gone";
  }
}

}  // namespace
}  // namespace vestrel
