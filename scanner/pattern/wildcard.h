// The signature matcher: "*" stands for any run of characters, "?" for any
// one character, everything else compares as an exact 16-bit code unit.
#pragma once

#include <string_view>

namespace vestrel {

// Matches the whole subject against the pattern. The first NUL ends either
// text. When the subject is used up, only an empty remaining pattern or a
// remaining pattern of exactly one "*" matches (a remaining "**" does not).
// Runs in O(|subject| * |pattern|) time at worst, with no recursion.
bool WildcardMatch(std::u16string_view subject, std::u16string_view pattern);

}  // namespace vestrel
