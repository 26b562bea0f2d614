// Pages hidden by the Microsoft Script Encoder: each block reads
// "#@~^" + length + "==" + encoded script + checksum + "==" + "^#~@", the
// length and checksum being base64 forms of 32-bit little-endian numbers, and
// the script a character substitution whose table (one of three) follows the
// character's position. Many ASP kits hide in such blocks; the deep view reads
// them decoded. Pure functions over UTF-16 text; nothing is ever run.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "scanner/deep/deep_view.h"

namespace vestrel {

struct DecodedScriptBlock {
  std::u16string text;       // the plain script
  std::size_t consumed = 0;  // units of the input the block took, header (and trailer) included
  // The declared length was all there, sound, and the trailer followed it.
  bool complete = false;
  // The trailer's checksum is the sum of the decoded units. Informative only:
  // pages saved in another code page after encoding no longer match.
  bool checksumMatches = false;
};

// Decodes the block that `input` starts with ("#@~^..."). Never reads past
// `input`, and takes time linear in the units it consumes.
//  - A malformed header (not "#@~^", six base64 characters, "=="): nullopt,
//    the block is left alone.
//  - Data cut short by the end of the input, or by a unit the encoder never
//    writes (a line break, "<", ">", "%>", another control character, "@" not
//    starting one of its five escapes): decoded as far as it is sound; the
//    rest stays as it is (not consumed), complete is false.
//  - No trailer after the declared length: the declared length is decoded
//    and the rest stays as it is, complete is false.
// Units above 127 (text in the page's code page) are copied unchanged and do
// not move the position that picks the table, as the encoder does.
std::optional<DecodedScriptBlock> DecodeScriptEncodedBlock(std::u16string_view input);

// The text with every encoded block decoded in place (never longer than the
// text); nullopt when it holds none.
std::optional<std::u16string> DecodeScriptEncodedBlocks(std::u16string_view text);

// The family a page's decoded blocks are read in: VBScript when the page
// names "VBScript.Encode" and not "JScript.Encode", the C family for
// "JScript.Encode" alone, else the family guessed from the page (PHP stays).
ScriptFamily EncodedPageFamily(std::u16string_view text, ScriptFamily guessed);

}  // namespace vestrel
