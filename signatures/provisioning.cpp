// The search for an installed Vestrel's signatures: the state folder's
// database, the program folder's, the built-in set, then the local lists.
#include "signatures/provisioning.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "scanner/scanner.h"
#include "signatures/list_limits.h"

namespace vestrel {
namespace {

// ENOTDIR counts too: a part of the path that is no folder means that nothing can exist below it.
bool Absent(int error) { return error == ENOENT || error == ENOTDIR; }

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

TrustedFile Outcome(TrustedFile::Status status, std::string problem = {}) {
  TrustedFile file;
  file.status = status;
  file.problem = std::move(problem);
  return file;
}

// The folder open for reading when it may be trusted; otherwise invalid,
// with *outcome saying why (Missing when it is not there).
FileDescriptor OpenTrustedFolder(const std::string& folder, TrustedFile& outcome) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    // Kept at once, since building the message below may change errno.
    const int error = errno;
    outcome = Absent(error) ? Outcome(TrustedFile::Status::Missing)
                            : Outcome(TrustedFile::Status::Untrusted,
                                      "the folder " + Quoted(folder) + " cannot be read: " + std::strerror(error));
    return FileDescriptor();
  }
  struct stat st {};
  // Examines the open descriptor, not the path, so the owner and mode belong to the very folder
  // the caller goes on to use, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    outcome = Outcome(TrustedFile::Status::Untrusted,
                      "the folder " + Quoted(folder) + " cannot be examined: " + std::strerror(errno));
    return FileDescriptor();
  }
  if (const std::string problem = TrustProblem(st.st_uid, st.st_mode); !problem.empty()) {
    outcome = Outcome(TrustedFile::Status::Untrusted, "the folder " + Quoted(folder) + " " + problem);
    return FileDescriptor();
  }
  return fd;
}

// The result carries no signatures, so assigning it to result.loaded also drops whatever was
// loaded before.
LoadedSignatures Refused(const std::string& file, std::string problem) {
  LoadedSignatures loaded;
  loaded.source = DatabaseSource::Unreadable;
  loaded.file = file;
  loaded.problem = std::move(problem);
  return loaded;
}

// The state folder's database, or (Missing, Untrusted) nothing.
TrustedFile ReadStateDatabase(const std::string& stateFolder) {
  return ReadTrustedFile(stateFolder, kDatabaseFileName, static_cast<std::size_t>(kMaxDatabaseFileBytes));
}

}  // namespace

std::string_view DatabaseOriginName(DatabaseOrigin origin) {
  switch (origin) {
    case DatabaseOrigin::StateFolder: return "the state folder";
    case DatabaseOrigin::ProgramFolder: return "the program folder";
    case DatabaseOrigin::BuiltIn: break;
  }
  return "built-in";
}

// Judges by owner first, then by the group and other write bits: 0644 passes, 0664 and 0666 do
// not. Read permission for others is no obstacle.
std::string TrustProblem(uid_t owner, mode_t mode) {
  if (!OwnedByUsOrRoot(owner)) return "belongs to another user (uid " + std::to_string(owner) + ")";
  if ((mode & (S_IWGRP | S_IWOTH)) != 0) return "may be written by other users";
  return {};
}

// Opens the folder, then the file relative to that descriptor, and checks each once it is open.
// The order matters: a check made on a path could pass for one file while another is read.
TrustedFile ReadTrustedFile(const std::string& folder, const std::string& name, std::size_t limit) {
  TrustedFile outcome;
  const FileDescriptor folderFd = OpenTrustedFolder(folder, outcome);
  if (!folderFd.valid()) return outcome;
  const std::string path = Quoted(folder + name);
  // Never blocks on a pipe put there, never becomes a terminal's.
  const FileDescriptor fd(::openat(folderFd.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    return Absent(error) ? Outcome(TrustedFile::Status::Missing)
                         : Outcome(TrustedFile::Status::Untrusted, path + " cannot be opened: " + std::strerror(error));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Outcome(TrustedFile::Status::Untrusted, path + " cannot be examined: " + std::strerror(errno));
  }
  // Opening a pipe without blocking succeeds, so pipes and devices are turned away here, before
  // anything is read.
  if (!S_ISREG(st.st_mode)) return Outcome(TrustedFile::Status::Untrusted, path + " is not a regular file");
  if (const std::string problem = TrustProblem(st.st_uid, st.st_mode); !problem.empty()) {
    return Outcome(TrustedFile::Status::Untrusted, path + " " + problem);
  }
  std::string bytes;
  // Asks for one byte beyond the limit, which tells a file of exactly the limit from a longer one:
  // with limit 10, 10 bytes pass and an 11th shows the excess. SIZE_MAX is passed unchanged
  // because adding 1 would wrap to 0.
  if (!ReadUpTo(fd.get(), bytes, limit == SIZE_MAX ? limit : limit + 1)) {
    return Outcome(TrustedFile::Status::Failed, std::strerror(errno));
  }
  if (bytes.size() > limit) {
    return Outcome(TrustedFile::Status::Failed, "too large: more than " + std::to_string(limit) + " bytes");
  }
  outcome.status = TrustedFile::Status::Read;
  outcome.bytes = std::move(bytes);
  return outcome;
}

std::vector<std::string> LocalListNames(const std::string& folder, std::vector<std::string>& warnings) {
  TrustedFile outcome;
  FileDescriptor fd = OpenTrustedFolder(folder, outcome);
  if (!fd.valid()) {
    if (outcome.status != TrustedFile::Status::Missing)
      warnings.push_back(outcome.problem + ": its signature lists are not used");
    return {};
  }
  // The listing takes a descriptor of its own; fd closes as usual.
  const int listingFd = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  DIR* listing = listingFd >= 0 ? ::fdopendir(listingFd) : nullptr;
  if (listing == nullptr) {
    const int error = errno;
    // fdopendir owns the descriptor only when it succeeds, and closedir then closes it; after a
    // failure it must be closed here. errno is saved first because close may change it.
    if (listingFd >= 0) ::close(listingFd);
    warnings.push_back("the folder " + Quoted(folder) + " cannot be listed: " + std::strerror(error) +
                       ": its signature lists are not used");
    return {};
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must start at 0.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with('.') && name.size() > std::strlen(kLocalListSuffix) && name.ends_with(kLocalListSuffix)) {
      // Copies the name, since the entry's memory may be reused by the next readdir.
      names.emplace_back(name);
    }
  }
  // Names found before the error are still returned, so this warning does not say that the lists
  // go unused.
  if (errno != 0) {
    warnings.push_back("the folder " + Quoted(folder) + " could not be listed whole: " + std::strerror(errno));
  }
  ::closedir(listing);
  // readdir gives no fixed order; sorting makes the order of the appended signatures repeatable.
  // It compares bytes, so "10.txt" comes before "9.txt".
  std::sort(names.begin(), names.end());
  return names;
}

// Works through the names in order: a list that is gone or untrusted is skipped, while one that
// fails to load ends the whole call. That failure replaces result.loaded, database included, so no
// scan runs on part of the signatures; localLists may still name lists added before it.
bool AddLocalSignatureLists(const std::string& folder, InstalledSignatures& result) {
  const std::vector<std::string> names = LocalListNames(folder, result.warnings);
  // Checked before any list is opened, so an overfull folder costs no more than its listing.
  if (names.size() > kMaxLocalLists) {
    result.loaded = Refused(folder, "it holds " + std::to_string(names.size()) + " lists; at most " +
                                        std::to_string(kMaxLocalLists) + " are read");
    result.localListFailed = true;
    return false;
  }
  for (const std::string& name : names) {
    const std::string path = folder + name;
    TrustedFile file = ReadTrustedFile(folder, name, static_cast<std::size_t>(kMaxDatabaseFileBytes));
    switch (file.status) {
      case TrustedFile::Status::Missing: continue;  // removed since the folder was listed
      case TrustedFile::Status::Untrusted:
        result.warnings.push_back(file.problem + ": that signature list is not used");
        continue;
      case TrustedFile::Status::Failed:
        result.loaded = Refused(path, file.problem);
        result.localListFailed = true;
        return false;
      case TrustedFile::Status::Read: break;
    }
    LoadedSignatures list = LoadPlainListBytes(file.bytes, path);
    if (list.source == DatabaseSource::Unreadable) {
      result.loaded = std::move(list);
      result.localListFailed = true;
      return false;
    }
    SignatureList& added = list.signatures;
    SignatureList& signatures = result.loaded.signatures;
    // Appended at the end, so the database's signatures stay in front, where databaseSignatures
    // counts them. Duplicates are not removed.
    signatures.insert(signatures.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    result.localLists.push_back(path);
  }
  return true;
}

// Settles on one database first, then adds the local lists. A state folder database that was read
// but refused, say for too many signatures, comes back Unreadable and is not replaced by the
// program folder's.
InstalledSignatures LoadInstalledSignatures(const SignatureLocations& locations, std::string_view password) {
  InstalledSignatures result;
  const std::string stateDatabase = locations.stateFolder + kDatabaseFileName;
  TrustedFile state = ReadStateDatabase(locations.stateFolder);
  switch (state.status) {
    case TrustedFile::Status::Read:
      result.loaded = LoadDatabaseBytes(state.bytes, password, stateDatabase);
      result.origin = DatabaseOrigin::StateFolder;
      break;
    case TrustedFile::Status::Failed:
      // A database meant to be used that cannot be: no quiet fallback to
      // an older one.
      result.loaded = Refused(stateDatabase, state.problem);
      result.origin = DatabaseOrigin::StateFolder;
      return result;
    case TrustedFile::Status::Untrusted:
      result.warnings.push_back(state.problem + ": that database is not used");
      [[fallthrough]];
    case TrustedFile::Status::Missing: {
      const std::string programFolder = locations.programFolder.empty() ? ProgramFolder() : locations.programFolder;
      result.loaded = LoadSignatures(programFolder + kDatabaseFileName, password);
      // An Unreadable result also gets ProgramFolder, because LoadSignatures reports Embedded only
      // when the file there is missing.
      result.origin =
          result.loaded.source == DatabaseSource::Embedded ? DatabaseOrigin::BuiltIn : DatabaseOrigin::ProgramFolder;
      break;
    }
  }
  // Without a database the local lists are not added, so they never pass for a full set;
  // databaseSignatures stays 0.
  if (result.loaded.source == DatabaseSource::Unreadable) return result;
  // Must be taken before the lists are appended: with 3000 database signatures and 20 local ones
  // it stays 3000 while loaded.signatures grows to 3020.
  result.databaseSignatures = result.loaded.signatures.size();
  // The returned bool can be ignored, since a failure is already recorded in result.loaded and
  // localListFailed. An empty folder name, as InstallDatabase passes, fails to open with ENOENT
  // and so adds nothing and warns of nothing.
  AddLocalSignatureLists(locations.localListsFolder, result);
  return result;
}

}  // namespace vestrel
