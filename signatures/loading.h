// Where a scan's signatures come from: the database file in the program
// folder (written out from the embedded copy when missing), the embedded
// copy itself, or a plain list; each kept to the limits of list_limits.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "scanner/scanner.h"
#include "signatures/list_limits.h"

namespace vestrel {

// The database file's name in the program folder.
inline constexpr char kDatabaseFileName[] = "Database_Official_Dic.dll";

// A database of more lines than this is not decrypted at all: real ones
// have a few thousand, and beyond this many either the signatures are more
// than a scan takes or most lines are junk.
inline constexpr std::size_t kMaxDatabaseLines = 1'000'000;

// Reads a regular file whole. Anything else (a folder, a pipe, a device), a
// file beyond kMaxDatabaseFileBytes or a read error gives false, and why in
// *problem when given ("too large: more than 67108864 bytes", "not a regular
// file", the system's message).
bool ReadDatabaseFile(const std::string& path, std::string& bytes, std::string* problem = nullptr);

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
  // decrypt to text (kept, each would be an empty signature, which as a
  // pattern matches every file).
  std::size_t lines = 0;
  std::size_t undecodableLines = 0;
  // The first few of those lines' numbers.
  std::vector<std::size_t> firstUndecodableLines;
  // The file the signatures came from ("" for the embedded copy).
  std::string file;
  // Why the source is Unreadable: the file could not be read, or holds more
  // than the limits allow (list_limits.h); a front end shows it.
  std::string problem;
};

// A warning naming the file (as shownName, else as loaded.file), how many of
// its lines were left out and the first of them, and the likely cause; ""
// when none were.
std::string UndecodableLinesWarning(const LoadedSignatures& loaded, std::string_view shownName = {});

// True when more than half the lines were left out: the database is not
// what it claims to be (wrong password, damaged or foreign file), and a scan
// with what is left would report a site clean that it hardly checked.
bool MostLinesUndecodable(const LoadedSignatures& loaded);

// The signatures for one scan, without the lines that do not decrypt to
// text (see LoadedSignatures): from databaseFile when it exists (an
// unreadable file gives an empty list and DatabaseSource::Unreadable),
// otherwise from the embedded copy (always decrypted with the default
// password it was built with). A file that is no regular file, or one
// beyond the limits of list_limits.h, counts as unreadable (see problem).
// Never writes anything.
LoadedSignatures LoadSignatures(const std::string& databaseFile, std::string_view password);

// LoadSignatures for a database file the caller has read already (named
// databaseFile in the result and its problem).
LoadedSignatures LoadDatabaseBytes(std::string_view bytes, std::string_view password, const std::string& databaseFile);

// The signatures of a plain list file (plain_list.h), kept to the same
// limits: DatabaseSource::File, or Unreadable with the problem.
LoadedSignatures LoadPlainSignatures(const std::string& listFile);

// LoadPlainSignatures for a list the caller has read already.
LoadedSignatures LoadPlainListBytes(std::string_view bytes, const std::string& listFile);

}  // namespace vestrel
