// Reading a database file line by line, as the loader and the maintenance
// tools both need it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/scanner.h"

namespace vestrel {

// All decrypted lines of a database file's content, each followed by CR LF.
// The password is text (UTF-8), taken as its code page 936 bytes.
std::u16string DecryptDatabaseText(std::string_view fileBytes, std::string_view password);

// Splits a decrypted text into the signature list (CR LF, LF or CR; a final
// line break adds no empty item; the first NUL ends the text).
SignatureList SplitSignatureText(std::u16string_view text);

// Converts a password given as UTF-8 text into the code page 936 bytes that
// the key is derived from.
std::string PasswordBytes(std::string_view passwordUtf8);

// Splits a database file's content into lines the way the loader reads text
// files: a byte-order mark selects UTF-8 or UTF-16 (little or big endian),
// otherwise the bytes are code page 936; lines end at CR LF, LF or CR; a
// final line break adds no empty line; the first NUL character ends the
// text. A line of ASCII characters is handed over as its bytes (the same in
// code page 936), any other line as nullopt: its code page 936 bytes would
// hold bytes that are no hexadecimal digits, so it cannot decrypt and need
// not be converted. Works line by line; no line is copied unless the file is
// UTF-16, and then only while it is ASCII.
void ForEachFileLine(std::string_view fileBytes,
                     const std::function<void(std::optional<std::string_view> asciiLine)>& onLine);

// How one line of a database file decrypted.
enum class LineStatus {
  Decrypted,  // a hexadecimal line; plain holds its bytes up to the first zero byte
  Empty,      // an empty line: an empty signature
  NotHex,     // anything but hexadecimal digits: an empty signature
};

struct DatabaseLine {
  std::size_t number = 0;  // 1-based
  std::string_view hex;    // the line when it is ASCII, else empty
  LineStatus status = LineStatus::Empty;
  std::string plain;  // decrypted bytes (empty unless Decrypted)
};

// Decrypts every line of a database file's content, in order.
void ForEachDatabaseLine(std::string_view fileBytes, std::string_view passwordUtf8,
                         const std::function<void(const DatabaseLine&)>& onLine);

// The signature list of a database file's content: the same list as
// SplitSignatureText(DecryptDatabaseText(...)), built without the joined text.
SignatureList DecryptDatabaseSignatures(std::string_view fileBytes, std::string_view passwordUtf8);

// The same, but nullopt when the list would hold more than maxItems items.
std::optional<SignatureList> DecryptDatabaseSignaturesUpTo(std::string_view fileBytes, std::string_view passwordUtf8,
                                                           std::size_t maxItems);

// True when a line decrypted to text a maintainer could have written: code
// page 936 text, not empty, without control characters other than tab and
// line breaks, and without private-use characters. Empty and undecodable lines fail, and so, nearly always, does
// what a wrong password or a damaged or foreign file decrypts to.
bool DecryptedToText(const DatabaseLine& line);

// A database's signatures with the lines that fail DecryptedToText left
// out (and no empty items), and how many lines there were of each kind.
struct CheckedSignatures {
  SignatureList signatures;
  std::size_t lines = 0;
  std::size_t undecodableLines = 0;
  // The first few of those lines' numbers (1-based), for a warning to name.
  std::vector<std::size_t> firstUndecodableLines;
};

// How many undecodable line numbers CheckedSignatures keeps.
inline constexpr std::size_t kUndecodableLinesNamed = 5;

// nullopt when the list would hold more than maxItems items.
std::optional<CheckedSignatures> DecryptCheckedSignaturesUpTo(std::string_view fileBytes, std::string_view passwordUtf8,
                                                              std::size_t maxItems);

// Appends the items that one decrypted line (plus the CR LF that joins it to
// the next) contributes to the signature list: usually one, more when the
// decrypted text holds line breaks.
void AppendLineItems(std::u16string_view decryptedLine, SignatureList& items);

}  // namespace vestrel
