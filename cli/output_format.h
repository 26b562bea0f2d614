// How the command writes names and hits, safely for terminals and parsers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "scanner/scanner.h"

namespace vestrel {

// Escapes a native byte string for one line of text output: "\" -> "\\",
// "|" -> "\|", tab/CR/LF -> "\t" "\r" "\n", other control characters
// (C0, DEL, C1) and bytes that are not valid UTF-8 -> "\xNN" (per byte).
// Valid UTF-8 otherwise passes unchanged, so the escaping is lossless and
// no name can start a terminal escape sequence or split a line.
std::string EscapeForText(std::string_view bytes);

// One hit as a line of text: escaped path + "|" + escaped signature.
std::string HitLine(const Hit& hit);

// One hit as a JSON object on one line: path, file_name, signature, pass;
// path_base64 (the exact bytes) when the path is not valid UTF-8; sha256
// when given; line, column and excerpt when the hit knows where it matched,
// with decoded_excerpt (the searched rendering's text, for deep and GIF89
// hits) and offset (bytes into the file, for GIF89 hits) when known.
// Control characters (C0, DEL, C1) appear only as \u escapes.
std::string HitJson(const Hit& hit, const std::optional<std::string>& sha256 = std::nullopt);

// Standard base64 (RFC 4648, with "=" padding) of raw bytes, as path_base64
// holds a path that is not valid UTF-8.
std::string Base64(std::string_view bytes);
// Its inverse; nothing when text holds a character outside the alphabet.
std::optional<std::string> DecodeBase64(std::string_view text);

// The reason as the output names it: "too large", "unreadable", "not regular".
const char* SkipReasonName(SkipReason why);

// A skipped candidate as a JSON object on one line: skipped (the reason) and
// path.
std::string SkippedJson(std::u16string_view path, SkipReason why);

}  // namespace vestrel
