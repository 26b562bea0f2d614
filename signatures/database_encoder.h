// Writing a database file from a plain signature list: the build step that
// embeds the default database and "vestrel-cli db encrypt" share this.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel {

struct EncodeProblem {
  std::size_t lineNumber = 0;  // 1-based line of the plain list
  std::string message;
};

struct EncodedDatabase {
  std::string fileBytes;  // the database file, byte for byte
  std::size_t signatureCount = 0;
  std::vector<EncodeProblem> problems;  // lines that could not be encoded faithfully
};

// Turns a plain list (UTF-8, one signature a line; a leading byte-order mark
// is ignored; lines starting with "#" and lines of only blanks are skipped)
// into a database file: each signature as code page 936 bytes, zero-padded
// to a multiple of 8, DES-encrypted under the key of the password (UTF-8,
// converted to code page 936), written as upper-case hexadecimal and
// followed by CR LF. Lines holding characters that code page 936 cannot
// hold or NUL characters, lines that would match every file (nothing but
// wildcards) and lines longer than a scan takes (list_limits.h) are reported
// and left out. The output depends on the input only, so builds are
// reproducible.
EncodedDatabase EncodeSignatureList(std::string_view plainUtf8, std::string_view passwordUtf8);

// Encrypts one signature's code page 936 bytes into a database line (without
// its line break).
std::string EncryptHexLine(std::string_view plainBytes, std::string_view passwordBytes);

}  // namespace vestrel
