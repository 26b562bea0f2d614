// A scan's signature list, and the reference search over it that every
// faster search must agree with.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel {

// The ordered signatures of one scan; may hold empty texts.
using SignatureList = std::vector<std::u16string>;

// True for a signature with nothing before its first NUL. It never matches:
// as a pattern ("**") it would match every non-empty text, so one empty or
// undecodable database line would flag every file.
bool IsEmptySignature(std::u16string_view signature);

// The reference search: skips empty signatures and tries "*" + signature + "*" against the lower-cased
// text for each signature in order. On a hit sets lastSignature to the
// signature as stored and returns true; otherwise leaves it alone. onMiss (if
// given) runs after every signature that did not match.
bool FindSignature(std::u16string_view text, const SignatureList& signatures, std::u16string& lastSignature,
                   const std::function<void()>& onMiss = {});

// The runs of a pattern (up to its first NUL) that hold neither "*" nor "?",
// in pattern order: a text that the pattern matches contains each of them.
std::vector<std::u16string> LiteralPieces(std::u16string_view pattern);

}  // namespace vestrel
