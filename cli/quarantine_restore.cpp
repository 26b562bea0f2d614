/*
 * Takes entries out of the quarantine folder, either back to their recorded path or for good. A
 * restore reads the record, compares the kept file's digest with it, opens the parent folder, and
 * then renames the file back or, where a rename cannot cross, puts a verified copy in place. The
 * record is removed last, so an interrupted restore still leaves a trace of where the file
 * belongs. Both operations return an empty string on success and the reason otherwise.
 */
#include "cli/quarantine_restore.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/quarantine_files.h"

namespace vestrel {
namespace {

// O_NONBLOCK keeps the open from waiting on a FIFO and O_NOCTTY keeps a terminal from becoming the
// controlling one. What is not a regular file is turned away by the fstat that follows.
constexpr int kNoFollowRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// A record is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kRecordLimit = 1 << 20;

std::string Errno(int error) { return std::strerror(error); }

// The file as the record says it was: owner first (a change of owner
// clears set-id bits), then mode, then times. False with errno set.
bool GiveBack(int fd, const QuarantineRecord& record) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // fchown is skipped when nothing would change, so a user without privileges can restore files
  // that already carry the right owner and group.
  if ((st.st_uid != record.uid || st.st_gid != record.gid) && ::fchown(fd, record.uid, record.gid) != 0) {
    return false;
  }
  // Reading or writing the file afterwards would move its times again, so callers finish the
  // digest and the copy before they call GiveBack.
  const struct timespec times[2] = {record.atime, record.mtime};
  return ::fchmod(fd, record.mode) == 0 && ::futimens(fd, times) == 0;
}

// The kept file's own state again, after a restore that did not happen.
void LockDown(int fd) {
  // The result is dropped on purpose, as the restore has already failed and its own reason is the
  // one to report. These calls may change errno, so callers save it first.
  if (::geteuid() == 0) (void)!::fchown(fd, 0, 0);
  ::fchmod(fd, 0400);
}

}  // namespace

std::optional<QuarantineRecord> ReadQuarantineRecord(const QuarantineFolder& folder, const std::string& id,
                                                     std::string& problem) {
  // Comes before any file access because the id becomes part of a file name.
  if (!IsQuarantineId(id)) {
    problem = "not an entry name (64 hexadecimal digits, maybe with -N)";
    return std::nullopt;
  }
  const FileDescriptor file(::openat(folder.fd.get(), RecordName(id).c_str(), kNoFollowRead));
  struct stat st {};
  if (!file.valid()) {
    problem = errno == ENOENT ? "no such entry" : errno == ELOOP ? "its record is a symbolic link" : Errno(errno);
    return std::nullopt;
  }
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !OwnedByUsOrRoot(st.st_uid)) {
    problem = "its record is not a regular file of this user or root";
    return std::nullopt;
  }
  std::string text;
  if (!ReadUpTo(file.get(), text, kRecordLimit)) {
    problem = "cannot read its record: " + Errno(errno);
    return std::nullopt;
  }
  std::optional<QuarantineRecord> record = ParseQuarantineRecord(text, problem);
  // A record copied or renamed to another entry's name would otherwise send that entry to the
  // wrong path.
  if (record && record->id != id) {
    problem = "its record names another entry";
    return std::nullopt;
  }
  return record;
}

std::string RestoreFromQuarantine(const QuarantineFolder& folder, const std::string& id) {
  std::string problem;
  const std::optional<QuarantineRecord> record = ReadQuarantineRecord(folder, id, problem);
  if (!record) return problem;
  const int kept = folder.fd.get();
  const FileDescriptor file(::openat(kept, id.c_str(), kNoFollowRead));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0) return "cannot open the kept file: " + Errno(errno);
  if (!S_ISREG(st.st_mode)) return "the kept file is not a regular file";
  // The digest is checked before anything is changed, so a mismatch leaves both the entry and the
  // target path as they were.
  if (Sha256OfDescriptor(file.get()) != record->sha256) return "the kept file does not match its record's sha256";

  std::vector<std::string> names = PathNames(record->path);
  if (names.empty()) return "the record's path is not an absolute path";
  // For "/var/www/a.php" the parent is {"var", "www"} and the name "a.php". Missing parent folders
  // are not made again; the restore stops with the reason.
  const std::string name = names.back();
  names.pop_back();
  const FileDescriptor parent = OpenFolderWithoutLinks(names, problem);
  if (!parent.valid()) return problem;
  struct stat there {};
  // This early look gives a clear answer before the file's owner or mode is touched. A file that
  // appears later is still not overwritten, because the renames below use RENAME_NOREPLACE.
  if (::fstatat(parent.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    return "something is at its path now; it is not overwritten";
  }
  if (errno != ENOENT) return "cannot look at its path: " + Errno(errno);

  struct stat parentStat {};
  if (::fstat(parent.get(), &parentStat) != 0) return Errno(errno);
  bool done = false;
  if (parentStat.st_dev == st.st_dev) {
    // Within one file system the file itself goes back, made as it was
    // while still in the closed folder.
    if (!GiveBack(file.get(), *record)) {
      const int error = errno;
      LockDown(file.get());
      return "cannot give it back its owner, mode or times: " + Errno(error);
    }
    if (::renameat2(kept, id.c_str(), parent.get(), name.c_str(), RENAME_NOREPLACE) == 0) {
      done = true;
    } else {
      const int error = errno;
      LockDown(file.get());
      if (error == EEXIST) return "something is at its path now; it is not overwritten";
      // A rename can give EXDEV even with equal device numbers, for instance between two mounts of
      // one file system. The kept file is locked down again by then, and the copy below takes
      // over.
      if (error != EXDEV) return "cannot move it back: " + Errno(error);
    }
  }
  if (!done) {
    // The copy is made in the target's own folder so that the last step is a rename there, and the
    // real name only ever shows the complete file. It stays at mode 0600 until GiveBack.
    const std::string temporary = UnguessableName(".vestrel-restore-");
    FileDescriptor copy(
        ::openat(parent.get(), temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!copy.valid()) return "cannot make its copy beside its path: " + Errno(errno);
    // The argument, with its errno text, is built before the lambda runs, so the unlinkat cannot
    // change the reported reason.
    const auto discard = [&](std::string why) {
      ::unlinkat(parent.get(), temporary.c_str(), 0);
      return why;
    };
    if (!CopyDescriptor(file.get(), copy.get())) return discard("cannot copy it back: " + Errno(errno));
    if (::fsync(copy.get()) != 0) return discard("cannot flush its copy to disk: " + Errno(errno));
    if (Sha256OfDescriptor(copy.get()) != record->sha256) {
      return discard("its copy does not read back as the kept bytes");
    }
    if (!GiveBack(copy.get(), *record)) {
      return discard("cannot give it back its owner, mode or times: " + Errno(errno));
    }
    if (::renameat2(parent.get(), temporary.c_str(), parent.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
      const int error = errno;
      return discard(error == EEXIST ? std::string("something is at its path now; it is not overwritten")
                                     : "cannot name its copy: " + Errno(error));
    }
    // The kept file goes only after the copy was flushed, verified and named. If removing it
    // fails, the caller gets a message although the file is back, and the entry keeps its record.
    if (::unlinkat(kept, id.c_str(), 0) != 0) {
      return "it is back, but its kept copy could not be removed: " + Errno(errno);
    }
  }
  ::fsync(parent.get());
  if (::unlinkat(kept, RecordName(id).c_str(), 0) != 0) {
    return "it is back, but its record could not be removed: " + Errno(errno);
  }
  ::fsync(kept);
  return {};
}

// The record is not read, so an entry with a damaged record can still be deleted. One missing half
// is accepted, which lets a delete that stopped between the two steps be run again; only when both
// are missing is there no such entry.
std::string DeleteFromQuarantine(const QuarantineFolder& folder, const std::string& id) {
  if (!IsQuarantineId(id)) return "not an entry name (64 hexadecimal digits, maybe with -N)";
  const int kept = folder.fd.get();
  const bool file = ::unlinkat(kept, id.c_str(), 0) == 0;
  if (!file && errno != ENOENT) return "cannot delete it: " + Errno(errno);
  const bool record = ::unlinkat(kept, RecordName(id).c_str(), 0) == 0;
  if (!record && errno != ENOENT) return "cannot delete its record: " + Errno(errno);
  if (!file && !record) return "no such entry";
  ::fsync(kept);
  return {};
}

}  // namespace vestrel
