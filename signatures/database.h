// The encrypted signature database: decryption, loading and provisioning.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scanner/signature_search.h"

namespace vestrel {

// The database file's name in the program folder.
inline constexpr char kDatabaseFileName[] = "Database_Official_Dic.dll";

using DesKey = std::array<std::uint8_t, 8>;

// Adds the password bytes into an 8-byte key: byte i (1-based) goes to
// K[i mod 8].
DesKey DeriveDesKey(std::string_view password);

// Decrypts one line of hexadecimal DES ciphertext; the bytes up to the first
// zero byte, or empty on any parse error.
std::string DecryptHexLine(std::string_view hex, std::string_view password);

// All decrypted lines of a database file's content, each followed by CR LF.
// The password is text (UTF-8), taken as its code page 936 bytes.
std::u16string DecryptDatabaseText(std::string_view fileBytes, std::string_view password);

// Splits a decrypted text into the signature list (CR LF, LF or CR; a final
// line break adds no empty item; the first NUL ends the text).
SignatureList SplitSignatureText(std::u16string_view text);

// The embedded default database, byte for byte.
std::string_view EmbeddedDatabase();

// The folder of the running executable, with a trailing "/".
std::string ProgramFolder();

// Writes the embedded database as programFolder + kDatabaseFileName when no
// such file exists. Never touches an existing file; errors are swallowed.
// Returns true when the file exists afterwards.
bool ProvisionDatabase(const std::string& programFolder);

// Where a scan's signatures came from.
enum class DatabaseSource { File, Embedded, Unreadable };

struct LoadedSignatures {
  SignatureList signatures;
  DatabaseSource source = DatabaseSource::File;
  // The file's lines, and those left out because they were empty or did not
  // decrypt to text (each used to be an empty signature that flagged every
  // file).
  std::size_t lines = 0;
  std::size_t undecodableLines = 0;
};

// A warning naming how many lines were left out and the likely cause, or ""
// when none were.
std::string UndecodableLinesWarning(const LoadedSignatures& loaded);

// True when more than half the lines were left out: the database is not
// what it claims to be (wrong password, damaged or foreign file), and a scan
// with what is left would report a site clean that it hardly checked.
bool MostLinesUndecodable(const LoadedSignatures& loaded);

// The signatures for one scan, without the lines that do not decrypt to
// text (see LoadedSignatures): from databaseFile when it exists (an
// unreadable file gives an empty list and DatabaseSource::Unreadable),
// otherwise from the embedded copy (always decrypted with the default
// password it was built with). A file that is no regular file, or one
// beyond the limits of signatures/database_file.h, counts as unreadable.
// Never writes anything.
LoadedSignatures LoadSignatures(const std::string& databaseFile, std::string_view password);

}  // namespace vestrel
