// Decoders for literal payloads that scripts hide code in (base64, rot13,
// hex, URL escapes, zlib streams...). Pure functions over code units: a byte
// is a unit from 0 to 255, so decoded bytes and text share one type. Every
// decoder reads only its argument and writes at most `cap` units.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vestrel {

// Lenient like PHP's base64_decode: characters outside the alphabet are
// skipped ("-" and "_" read as "+" and "/"); "=" ends nothing.
std::optional<std::u16string> DecodeBase64(std::u16string_view in);
std::u16string Rot13(std::u16string_view in);
std::u16string Reverse(std::u16string_view in);
// Pairs of hexadecimal digits; nullopt for an odd count or another character.
std::optional<std::u16string> DecodeHex(std::u16string_view in);
// %XX escapes, and "+" as a space when plusIsSpace (urldecode).
std::u16string DecodePercent(std::u16string_view in, bool plusIsSpace);
// VBScript/JavaScript unescape: %XX and %uXXXX.
std::u16string Unescape(std::u16string_view in);

enum class ZlibFormat { Raw, Zlib, Gzip };
// Inflates bytes (units above 255 fail); at most cap units out, and *cut (when
// given) tells whether the stream held more than that. nullopt when nothing
// could be inflated; a stream cut short gives what it held.
std::optional<std::u16string> Inflate(std::u16string_view in, ZlibFormat format, std::size_t cap, bool* cut = nullptr);

}  // namespace vestrel
