// Plain signature lists (UTF-8, one signature a line), as maintainers write
// them: "db encrypt" and "scan --signatures" read them the same way.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "scanner/scanner.h"

namespace vestrel {

// Calls onLine(lineNumber, line) for every line that holds a signature: a
// leading byte-order mark is ignored; lines end at CR LF, LF or CR; lines
// starting with "#" and lines of only spaces and tabs are skipped.
void ForEachPlainListLine(std::string_view plainUtf8,
                          const std::function<void(std::size_t lineNumber, std::string_view line)>& onLine);

// The signatures of a plain list, in order.
SignatureList ReadPlainSignatureList(std::string_view plainUtf8);

// The signatures of the plain list in a file (empty when it cannot be read),
// for tools and tests that start from the shipped source list.
SignatureList ReadPlainSignatureFile(const std::string& path);

}  // namespace vestrel
