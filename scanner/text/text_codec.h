// Character sets and case mapping used by the scanner.
//
// Texts are UTF-16 (std::u16string). The "ANSI code page" that decodes text
// files without a byte-order mark and encodes database signatures is Windows
// code page 936 (GBK), provided by ICU.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vestrel {

// Decodes bytes in code page 936. Never fails: bytes that do not form a valid
// character become substitution characters, NUL bytes stay NUL characters.
std::u16string AnsiDecode(std::string_view bytes);

// The same into out, which has room for capacity units, without allocating
// (the deep pass decodes every file); returns the units written, or nullopt
// when they would not fit.
std::optional<std::size_t> AnsiDecodeInto(std::string_view bytes, char16_t* out, std::size_t capacity);

// Decodes bytes in the given Windows code page number (as named by rich text,
// e.g. 1252 or 932), in the same lenient way. A number that is no Windows
// code page for text (or one ICU lacks) decodes as the ANSI code page.
std::u16string DecodeCodePage(std::string_view bytes, int code_page);

// Encodes a text in code page 936. Characters the code page cannot hold
// become '?'. Never fails.
std::string AnsiEncode(std::u16string_view text);

// True when every character of the text round-trips through code page 936.
bool AnsiCanEncode(std::u16string_view text);

// UTF-8 <-> UTF-16. Invalid UTF-8 sequences become U+FFFD; unpaired
// surrogates are written as U+FFFD.
std::u16string Utf8Decode(std::string_view bytes);
std::string Utf8Encode(std::u16string_view text);

// Lower-cases the ASCII letters A-Z only.
std::u16string LowerCase(std::u16string_view text);

// Lower-cases every code point by its simple (one-to-one) lower-case mapping,
// so the text keeps its length in UTF-16 code units. Unpaired surrogates are
// kept as they are.
std::u16string AnsiLowerCase(std::u16string_view text);
// The same, in place (no allocation); has an ASCII fast path.
void AnsiLowerCaseInPlace(std::u16string& text);
// The lower-case form of one code unit that is not a surrogate, as
// AnsiLowerCase maps it (a table look-up).
char16_t AnsiLowerCaseUnit(char16_t unit);

}  // namespace vestrel
