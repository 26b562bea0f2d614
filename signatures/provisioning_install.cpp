// "db install": the checks a database passes before it replaces the one in
// use, then one safe write into the state folder.
#include "signatures/provisioning_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "scanner/scanner.h"
#include "signatures/list_limits.h"
#include "signatures/loading.h"

namespace vestrel {
namespace {

DatabaseInstall Refused(DatabaseInstall install, std::string problem) {
  install.status = DatabaseInstall::Status::Refused;
  install.problem = std::move(problem);
  return install;
}

DatabaseInstall Failed(DatabaseInstall install, std::string problem) {
  install.status = DatabaseInstall::Status::Failed;
  install.problem = std::move(problem);
  return install;
}

// The state folder, made when missing (its parent is the system's), open
// when it may be trusted with the database; else invalid with *problem.
FileDescriptor OpenStateFolder(const std::string& folder, std::string& problem) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    problem = "cannot make the folder '" + folder + "': " + std::strerror(errno);
    return FileDescriptor();
  }
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    problem = "cannot open the folder '" + folder + "': " + std::strerror(errno);
    return FileDescriptor();
  }
  // A database there that scans would pass over is no install.
  if (const std::string why = TrustProblem(st.st_uid, st.st_mode); !why.empty()) {
    problem = "the folder '" + folder + "' " + why;
    return FileDescriptor();
  }
  return fd;
}

}  // namespace

DatabaseInstall InstallDatabase(const std::string& source, const SignatureLocations& locations,
                                std::string_view password, bool force) {
  DatabaseInstall install;
  install.target = locations.stateFolder + kDatabaseFileName;

  std::string bytes;
  std::string problem;
  if (!ReadDatabaseFile(source, bytes, &problem)) return Refused(install, "cannot read it: " + problem);
  LoadedSignatures loaded = LoadDatabaseBytes(bytes, password, source);
  if (loaded.source == DatabaseSource::Unreadable) return Refused(install, loaded.problem);
  if (MostLinesUndecodable(loaded)) {
    return Refused(install, std::to_string(loaded.undecodableLines) + " of " + std::to_string(loaded.lines) +
                                " lines are empty or do not decrypt to text: a wrong password, or a damaged or "
                                "foreign file?");
  }
  if (loaded.signatures.empty()) return Refused(install, "it holds no signatures");
  if (const std::string unusable = SignatureListProblem(loaded.signatures); !unusable.empty()) {
    return Refused(install, unusable);
  }
  install.signatures = loaded.signatures.size();
  install.warning = UndecodableLinesWarning(loaded, "the new database");

  // The database in use now, by the same search a scan makes.
  SignatureLocations withoutLists = locations;
  withoutLists.localListsFolder.clear();
  const InstalledSignatures current = LoadInstalledSignatures(withoutLists, password);
  install.previousOrigin = current.origin;
  if (current.loaded.source != DatabaseSource::Unreadable) {
    install.previousSignatures = current.databaseSignatures;
  }
  if (!force && install.signatures * 2 < install.previousSignatures) {
    return Refused(install, "it holds " + std::to_string(install.signatures) + " signatures, fewer than half of the " +
                                std::to_string(install.previousSignatures) +
                                " of the database in use (--force installs it all the same)");
  }

  const FileDescriptor folder = OpenStateFolder(locations.stateFolder, problem);
  if (!folder.valid()) return Failed(install, problem);
  // Readable by all, as the program folder's database is; the folder keeps
  // others out when it is private.
  WriteOptions options;
  options.mode = 0644;
  options.exactMode = true;
  const FileWrite written = WriteFileSafelyAt(folder.get(), kDatabaseFileName, bytes, options);
  if (!written.ok()) return Failed(install, "cannot write '" + install.target + "': " + written.Problem());
  install.status = DatabaseInstall::Status::Installed;
  return install;
}

}  // namespace vestrel
