// How the command writes names and hits, safely for terminals and parsers.
#pragma once

#include <string>
#include <string_view>

#include "scanner/scan_host.h"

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
// plus path_base64 (the exact bytes) when the path is not valid UTF-8.
// Control characters (C0, DEL, C1) appear only as \u escapes.
std::string HitJson(const Hit& hit);

}  // namespace vestrel
