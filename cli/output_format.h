// How the command writes names and hits, safely for terminals and parsers.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "scanner/scanner.h"

namespace vestrel {

// Escapes a native byte string for one line of text output: "\" -> "\\",
// "|" -> "\|", tab/CR/LF -> "\t" "\r" "\n", other control characters
// (C0, DEL, C1), hidden formatting characters (the Unicode format
// characters such as the bidirectional override U+202E, zero-width spaces
// and U+FEFF; the line and paragraph separators) and bytes that are not
// valid UTF-8 -> "\xNN" (per byte). Valid UTF-8 otherwise passes unchanged,
// so the escaping is lossless and no name can start a terminal escape
// sequence, split a line or show other than it is.
std::string EscapeForText(std::string_view bytes);

// One hit as a line of text: escaped path + "|" + escaped signature.
std::string HitLine(const Hit& hit);

// One hit as a JSON object on one line: path, file_name, signature, pass;
// path_base64 (the exact bytes) when the path is not valid UTF-8; sha256 of
// the checked bytes when the hit has it; line, column and excerpt when the
// hit knows where it matched, with decoded_excerpt (the searched rendering's
// text, for deep and GIF89 hits) and offset (bytes into the file, for GIF89
// hits) when known.
std::string HitJson(const Hit& hit);
// The same with more fields (an object), as scan --quarantine adds.
std::string HitJson(const Hit& hit, const nlohmann::json& moreFields);

// Any record as one JSON line. Control characters (C0, DEL, C1) and hidden
// formatting characters appear only as \u escapes, which JSON readers turn
// back into the same characters; bytes that are not UTF-8 become U+FFFD.
std::string JsonLine(const nlohmann::json& record);

bool IsValidUtf8(std::string_view bytes);

// Standard base64 (RFC 4648, with "=" padding) of raw bytes, as path_base64
// holds a path that is not valid UTF-8.
std::string Base64(std::string_view bytes);
// Its inverse; nothing when text holds a character outside the alphabet.
std::optional<std::string> DecodeBase64(std::string_view text);

// The reason as the output names it: "too large", "unreadable", "folder
// unreadable", ...
const char* SkipReasonName(SkipReason why);

// A file or folder that was not checked (or not wholly) as a JSON object on
// one line: path, path_base64 when nativePath is given and not valid UTF-8,
// and skipped (the reason).
std::string SkippedJson(std::u16string_view path, SkipReason why,
                        const std::optional<std::string>& nativePath = std::nullopt);

}  // namespace vestrel
