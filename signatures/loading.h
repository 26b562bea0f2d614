// Where a scan's signatures come from: the database file in the program
// folder (written out from the embedded copy when missing), or the embedded
// copy itself; and the limits a database file must keep to be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "scanner/scanner.h"

namespace vestrel {

// The database file's name in the program folder.
inline constexpr char kDatabaseFileName[] = "Database_Official_Dic.dll";

// Real databases are a few kilobytes; a file beyond this is not read, so a
// hostile file cannot make a scan hold gigabytes.
inline constexpr std::int64_t kMaxDatabaseFileBytes = std::int64_t{256} * 1024 * 1024;

// A database of more signatures (list items) than this is not loaded: every
// line, even an empty one, and every decrypted line break makes an item, and
// real databases have a few hundred.
inline constexpr std::size_t kMaxSignatures = 1'000'000;

// Reads a regular file whole. Anything else (a folder, a pipe, a device), a
// file beyond kMaxDatabaseFileBytes or a read error gives false.
bool ReadDatabaseFile(const std::string& path, std::string& bytes);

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
// beyond the limits above, counts as unreadable.
// Never writes anything.
LoadedSignatures LoadSignatures(const std::string& databaseFile, std::string_view password);

}  // namespace vestrel
