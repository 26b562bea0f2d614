// Where an installed Vestrel finds its signatures, in this order: a newer
// database an admin (or a configuration-management tool) put into the state
// folder, else the database beside the program, else the built-in set; then
// the plain lists of the local lists folder on top of whichever it is.
//
// Only files that no one else could have written are taken from the state
// and local lists folders: a regular file, owned by the effective user or
// root and writable by no one else, in a folder of the same kind. Anything
// else there is passed over with a warning, as a settings file is.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "signatures/loading.h"

namespace vestrel {

// The installed locations, each with a trailing "/". The front ends may
// point both elsewhere (their tests do); the engine reads no environment.
inline constexpr char kStateFolder[] = "/var/lib/vestrel/";
inline constexpr char kLocalListsFolder[] = "/etc/vestrel/signatures.d/";

// Local lists are plain lists (plain_list.h) whose names end in this; other
// names (a README, an editor's backup) are left alone.
inline constexpr char kLocalListSuffix[] = ".txt";

// More local lists than this are refused as a whole: a folder of that many
// is no admin's doing.
inline constexpr std::size_t kMaxLocalLists = 1000;

struct SignatureLocations {
  std::string stateFolder = kStateFolder;
  std::string programFolder;  // ProgramFolder() when empty
  std::string localListsFolder = kLocalListsFolder;
};

// Where the database in use came from.
enum class DatabaseOrigin { StateFolder, ProgramFolder, BuiltIn };

// "the state folder", "the program folder", "built-in".
std::string_view DatabaseOriginName(DatabaseOrigin origin);

struct InstalledSignatures {
  // The database's signatures with the local lists' appended (its line
  // counts are the database's alone). source is Unreadable when the database
  // or a local list could not be used; file and problem say which and why.
  LoadedSignatures loaded;
  DatabaseOrigin origin = DatabaseOrigin::BuiltIn;
  // The database's own signatures (the first ones of loaded.signatures).
  std::size_t databaseSignatures = 0;
  // The local lists added, in the order read (by name).
  std::vector<std::string> localLists;
  // True when loaded.file names a local list that could not be used.
  bool localListFailed = false;
  // Files passed over because someone else could have written them, or that
  // could not be looked at; one sentence each, for the front end to show.
  std::vector<std::string> warnings;
};

// A file taken from a folder only when trusted (see above).
struct TrustedFile {
  enum class Status {
    Missing,    // neither the file nor its folder is there: no warning
    Read,       // bytes holds the file
    Untrusted,  // problem says why it is passed over
    Failed,     // a trusted file that could not be read (problem), or one beyond limit bytes
  };
  Status status = Status::Missing;
  std::string bytes;
  std::string problem;
};

// Why a folder or file of this owner and mode may not be trusted ("belongs
// to another user (uid 1000)", "may be written by other users"), or "".
std::string TrustProblem(uid_t owner, mode_t mode);

// Reads folder + name (folder with a trailing "/") when both are trusted.
TrustedFile ReadTrustedFile(const std::string& folder, const std::string& name, std::size_t limit);

// The names of the local lists in folder (those ending in kLocalListSuffix,
// not starting with "."), in byte order. An untrusted or unreadable folder
// gives none and a warning; a missing one none.
std::vector<std::string> LocalListNames(const std::string& folder, std::vector<std::string>& warnings);

// Appends the local lists of folder to installed.loaded (a database
// loaded already), recording them in installed.localLists and warnings;
// false after making installed.loaded Unreadable, with the list that could
// not be used (a trusted list that cannot be read or is beyond the limits).
bool AddLocalSignatureLists(const std::string& folder, InstalledSignatures& installed);

// The signatures a scan uses when the command line names none: see above.
// Never writes anything. password decrypts the state and program folders'
// databases (the built-in set always uses its own).
InstalledSignatures LoadInstalledSignatures(const SignatureLocations& locations, std::string_view password);

}  // namespace vestrel
