/*
 * Decides where signatures are looked for, loads them, and puts the outcome into words. The
 * environment picks the folders and the settings give the password; a load then yields one
 * InstalledSignatures, which the text functions read without changing it. A database or list that
 * cannot be used shows in that result as DatabaseSource::Unreadable, so VersionText tests for it
 * before it prints counts or a digest.
 */
#include "cli/installed_signatures.h"

#include <cstdlib>

#include "cli/file_digest.h"
#include "cli/output_format.h"
#include "scanner/scanner.h"

namespace vestrel {
namespace {

// An empty value counts as unset; the folder gets its trailing "/".
std::string FolderFromEnvironment(const char* variable, const std::string& fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || value[0] == '\0') return fallback;
  std::string folder = value;
  // back() needs a non-empty string, which the return above ensures. "/srv/sig" becomes
  // "/srv/sig/"; a value that already ends in a slash stays as it is.
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::string Quoted(const std::string& path) { return "'" + EscapeForText(path) + "'"; }

}  // namespace

SignatureLocations CommandSignatureLocations() {
  SignatureLocations locations;
  locations.stateFolder = FolderFromEnvironment("VESTREL_STATE_DIR", kStateFolder);
  locations.localListsFolder = FolderFromEnvironment("VESTREL_SIGNATURES_DIR", kLocalListsFolder);
  return locations;
}

InstalledSignatures LoadCommandSignatures(const std::string& databaseFile) {
  const SignatureLocations locations = CommandSignatureLocations();
  const std::string password = LoadSettings(true).databasePassword;
  if (databaseFile.empty()) return LoadInstalledSignatures(locations, password);
  InstalledSignatures installed;
  installed.loaded = LoadSignatures(databaseFile, password);
  // Not searched for; a named file is told apart from the built-in set only.
  installed.origin = DatabaseOrigin::ProgramFolder;
  // An unreadable database ends the load here, so no local list goes on top of it and its file and
  // problem stay as LoadSignatures gave them.
  if (installed.loaded.source == DatabaseSource::Unreadable) return installed;
  // Taken before the local lists are added, because VersionText prints the database's own count
  // apart from the number in use.
  installed.databaseSignatures = installed.loaded.signatures.size();
  AddLocalSignatureLists(locations.localListsFolder, installed);
  return installed;
}

std::string SignatureListDigest(const SignatureList& signatures) {
  std::string text;
  // The line feed after each entry keeps "ab", "c" apart from "a", "bc". Order counts too: the
  // same signatures in another order give another digest.
  for (const std::u16string& signature : signatures) text += Utf8Encode(signature) + "\n";
  return Sha256Hex(text);
}

std::string InstalledSourceText(const InstalledSignatures& installed) {
  std::string text = installed.origin == DatabaseOrigin::BuiltIn ? "the built-in set"
                                                                 : "the database " + Quoted(installed.loaded.file);
  const std::vector<std::string>& lists = installed.localLists;
  if (lists.empty()) return text;
  text += lists.size() == 1 ? " and the local list " : " and the local lists ";
  for (std::size_t i = 0; i < lists.size(); ++i) {
    // Two lists read "'a' and 'b'", three read "'a', 'b' and 'c'".
    text += (i == 0 ? "" : i + 1 == lists.size() ? " and " : ", ") + Quoted(lists[i]);
  }
  return text;
}

std::string VersionText(const std::string& versionLine) {
  const InstalledSignatures installed = LoadCommandSignatures({});
  std::string text = versionLine + "\n";
  for (const std::string& warning : installed.warnings) text += "warning: " + EscapeForText(warning) + "\n";
  const LoadedSignatures& loaded = installed.loaded;
  if (loaded.source == DatabaseSource::Unreadable) {
    return text + (installed.localListFailed ? "signature list " : "database ") + Quoted(loaded.file) +
           ": unusable: " + EscapeForText(loaded.problem);
  }
  text += "database: " + std::string(DatabaseOriginName(installed.origin));
  if (installed.origin != DatabaseOrigin::BuiltIn) text += " " + Quoted(loaded.file);
  text += ", " + std::to_string(installed.databaseSignatures) + " signatures\n";
  for (const std::string& list : installed.localLists) text += "local list: " + Quoted(list) + "\n";
  text += "signatures in use: " + std::to_string(loaded.signatures.size()) + ", sha256 " +
          SignatureListDigest(loaded.signatures);
  return text;
}

}  // namespace vestrel
