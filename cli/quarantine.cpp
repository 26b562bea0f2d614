/*
 * Moves a flagged file into the quarantine folder, provided it still holds the bytes the scan
 * checked. Quarantine::Keep finds the file below its root, opens it without following links,
 * compares its digest and renames it in under a temporary name. Mover then finishes the work:
 * Rename within one file system, Copy when the rename reports EXDEV. Both call Name, which writes
 * the record and then gives the file its final name, and both undo their steps on failure. Checks
 * are repeated after each move because other processes may change the file or its name at any
 * moment.
 */
#include "cli/quarantine.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "cli/quarantine_files.h"
#include "cli/quarantine_record.h"

namespace vestrel {
namespace {

// O_NOFOLLOW makes a symbolic link fail with ELOOP, which Keep reports by name. O_NONBLOCK keeps
// the open from waiting for a writer on a FIFO, so the regular-file test is reached.
constexpr int kNoFollowRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// One file on its way into the folder.
struct Moving {
  // The three descriptors are borrowed: Keep and its Quarantine own them and must outlive the
  // Moving.
  int folder = -1;  // the quarantine folder
  int parent = -1;  // the file's folder
  std::string name;
  int file = -1;  // the file as checked
  struct stat st {};
  std::string sha256;
  std::string incoming;  // its name in the quarantine folder until it has a record
  QuarantineRecord record;
};

// Leaves inPlace at its default; a caller that could not leave the file under its own name must
// clear it, as Stranded does.
QuarantineOutcome Refused(std::string problem) {
  QuarantineOutcome outcome;
  outcome.problem = std::move(problem);
  return outcome;
}

// A failure that could not leave the file under its own name.
QuarantineOutcome Stranded(std::string problem) {
  QuarantineOutcome outcome = Refused(std::move(problem));
  outcome.inPlace = false;
  return outcome;
}

// Takes the number rather than reading errno, so an injected error reads like a real one.
std::string Errno(int error) { return std::strerror(error); }

// Holds references only, to the Moving, the seams and the folder's path, so it must not outlive
// the Keep call that makes it.
class Mover {
 public:
  Mover(Moving& m, const QuarantineSeams& seams, const std::string& folderPath)
      : m_(m), seams_(seams), folderPath_(folderPath) {}

  // 0 means carry on. Any other value is treated as the errno of that step, and the real call is
  // skipped.
  int Injected(QuarantineStep step) const { return seams_.fail ? seams_.fail(step) : 0; }

  // Within one file system: renamed in, checked, named.
  QuarantineOutcome Rename() {
    // The rename went by name, so it may have taken another file than the one opened; the entry
    // that arrived is compared with the fstat of the open descriptor.
    if (::fstatat(m_.folder, m_.incoming.c_str(), &now_, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now_, m_.st)) {
      return PutBack("it was replaced while it was moved");
    }
    // The same file, but its bytes may have been written since the check.
    if (Sha256OfDescriptor(m_.file) != m_.sha256) return PutBack("it changed since it was checked");
    QuarantineOutcome outcome = Name();
    // Name renames the incoming file only when it succeeds, so on failure PutBack still finds it
    // under m_.incoming.
    if (!outcome.kept) return PutBack(outcome.problem);
    LockDown(m_.file);
    return outcome;
  }

  // Across file systems: copied, flushed and read back, then the original
  // goes.
  QuarantineOutcome Copy() {
    // O_EXCL makes sure the copy is a new file, and it is opened for reading too because its
    // digest is taken from it below.
    FileDescriptor copy(
        ::openat(m_.folder, m_.incoming.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!copy.valid()) return Refused("cannot make its copy in " + Folder() + ": " + Errno(errno));
    // The message is complete before this runs, so the unlink cannot disturb the errno it quotes.
    const auto discard = [&](std::string problem) {
      ::unlinkat(m_.folder, m_.incoming.c_str(), 0);
      return Refused(std::move(problem));
    };
    if (const int error = Injected(QuarantineStep::Copy); error != 0 || !CopyDescriptor(m_.file, copy.get())) {
      return discard("cannot copy it into " + Folder() + ": " + Errno(error != 0 ? error : errno));
    }
    if (const int error = Injected(QuarantineStep::Sync); error != 0 || ::fsync(copy.get()) != 0) {
      return discard("cannot flush its copy to disk: " + Errno(error != 0 ? error : errno));
    }
    // The digest is compared with the scan's, not with a new one of the original, so a change of
    // the original during the copy shows here as well.
    if (const int error = Injected(QuarantineStep::Verify); error != 0 || Sha256OfDescriptor(copy.get()) != m_.sha256) {
      return discard(error != 0 ? "cannot read its copy back: " + Errno(error)
                                : std::string("its copy does not read back as the checked bytes"));
    }
    // The original is first set aside under a private name in its own
    // folder, so that what is removed is the file that was copied, even if
    // another took its name meanwhile.
    const std::string aside = UnguessableName(".vestrel-quarantine-");
    if (const int error = Injected(QuarantineStep::Remove);
        error != 0 || ::renameat2(m_.parent, m_.name.c_str(), m_.parent, aside.c_str(), RENAME_NOREPLACE) != 0) {
      return discard("cannot remove the original: " + Errno(error != 0 ? error : errno));
    }
    // For use once the original is set aside. It gives the name back without replacing a file that
    // has taken it since, and drops the copy either way; if the name is taken, the original stays
    // under its private name and inPlace turns false.
    const auto restoreOriginal = [&](std::string problem) {
      if (::renameat2(m_.parent, aside.c_str(), m_.parent, m_.name.c_str(), RENAME_NOREPLACE) != 0) {
        QuarantineOutcome outcome = discard(problem + "; the original could not get its name back (" + Errno(errno) +
                                            ") and is '" + aside + "' in its folder");
        outcome.inPlace = false;
        return outcome;
      }
      return discard(std::move(problem));
    };
    if (::fstatat(m_.parent, aside.c_str(), &now_, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now_, m_.st)) {
      return restoreOriginal("it was replaced while it was copied");
    }
    // A writer that had the file open can still have changed it after the copy was read, and
    // removing it would lose those bytes.
    if (Sha256OfDescriptor(m_.file) != m_.sha256) return restoreOriginal("it changed while it was copied");
    const struct timespec times[2] = {m_.st.st_atim, m_.st.st_mtim};
    ::futimens(copy.get(), times);  // for study; the record keeps them either way
    // The copy has its record and final name before the original is unlinked, so a failure here
    // still leaves the original to restore.
    QuarantineOutcome outcome = Name();
    if (!outcome.kept) return restoreOriginal(outcome.problem);
    // The entry goes back to its incoming name and its record is removed, because the discard
    // within restoreOriginal deletes only m_.incoming.
    if (::unlinkat(m_.parent, aside.c_str(), 0) != 0) {
      const int error = errno;
      ::renameat2(m_.folder, outcome.id.c_str(), m_.folder, m_.incoming.c_str(), RENAME_NOREPLACE);
      ::unlinkat(m_.folder, RecordName(outcome.id).c_str(), 0);
      return restoreOriginal("cannot remove the original: " + Errno(error));
    }
    ::fsync(m_.parent);
    LockDown(copy.get());
    return outcome;
  }

 private:
  std::string Folder() const { return "'" + folderPath_ + "'"; }

  // Gives the incoming file its name, its SHA-256 (with "-2", "-3", ...
  // when another file of the same content is kept already), with the record
  // written first, so an entry never lacks its record.
  QuarantineOutcome Name() {
    for (int n = 1; n < 1000; ++n) {
      QuarantineRecord& record = m_.record;
      record.id = n == 1 ? m_.sha256 : m_.sha256 + "-" + std::to_string(n);
      struct stat taken {};
      // Anything under that name counts as taken, even a dangling link. With the digest and "-2"
      // both present, n = 3 is tried next.
      if (::fstatat(m_.folder, record.id.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (errno != ENOENT) return Refused("cannot look into " + Folder() + ": " + Errno(errno));
      if (const int error = Injected(QuarantineStep::Record); error != 0) {
        return Refused("cannot write its record: " + Errno(error));
      }
      WriteOptions options;
      options.replace = false;
      options.mode = 0600;
      options.exactMode = true;
      const FileWrite written =
          WriteFileSafelyAt(m_.folder, RecordName(record.id), QuarantineRecordJson(record), options);
      // A record without its file also takes the number, so an existing record is never
      // overwritten.
      if (written.status == FileWrite::Status::Exists) continue;
      if (!written.ok()) return Refused("cannot write its record: " + written.Problem());
      if (::renameat2(m_.folder, m_.incoming.c_str(), m_.folder, record.id.c_str(), RENAME_NOREPLACE) == 0) {
        ::fsync(m_.folder);
        QuarantineOutcome outcome;
        outcome.kept = true;
        outcome.id = record.id;
        return outcome;
      }
      const int error = errno;
      ::unlinkat(m_.folder, RecordName(record.id).c_str(), 0);
      // EEXIST means another file got the name after the look above; its record was just removed,
      // and the next number is tried.
      if (error != EEXIST) return Refused("cannot name it in " + Folder() + ": " + Errno(error));
    }
    return Refused("too many files of the same content in " + Folder());
  }

  // Within one file system: back to its own name.
  QuarantineOutcome PutBack(std::string problem) {
    // A file that has appeared under the old name meanwhile is not replaced; the moved one then
    // stays in the quarantine folder and the message says where.
    if (::renameat2(m_.folder, m_.incoming.c_str(), m_.parent, m_.name.c_str(), RENAME_NOREPLACE) != 0) {
      return Stranded(problem + "; it could not be put back (" + Errno(errno) + ") and is '" + folderPath_ + "/" +
                      m_.incoming + "'");
    }
    return Refused(problem);
  }

  // The kept file serves no one: no other user may read or change it, even
  // through a hard link left elsewhere.
  static void LockDown(int fd) {
    // The owner changes first and the mode last, so the final mode is the one set here. Failures
    // are ignored: the file is already kept.
    if (::geteuid() == 0) (void)!::fchown(fd, 0, 0);
    ::fchmod(fd, 0400);
  }

  Moving& m_;
  const QuarantineSeams& seams_;
  const std::string& folderPath_;
  struct stat now_ {};
};

}  // namespace

// Swaps the root as given for its real path: with root.path "/srv/www" and realPath "/data/www",
// "/srv/www/a/b.php" becomes "/data/www/a/b.php". Empty when the path is not below the root; a
// root that is a file matches only itself.
std::string AbsolutePathBelow(const ScanRoot& root, const std::string& nativePath) {
  if (root.realPath.empty() || root.realPath[0] != '/') return {};
  if (!root.isFolder) return nativePath == root.path ? root.realPath : std::string();
  // The slash at the end keeps "/srv/www2/x" from passing as below "/srv/www".
  const std::string prefix = root.path == "/" ? "/" : root.path + "/";
  if (nativePath.size() <= prefix.size() || nativePath.compare(0, prefix.size(), prefix) != 0) return {};
  const std::string below = nativePath.substr(prefix.size());
  std::size_t start = 0;
  // The bound is inclusive so that a trailing slash is seen as an empty last name and refused,
  // like "." and "..", which could lead out of the root.
  while (start <= below.size()) {
    const std::size_t slash = std::min(below.find('/', start), below.size());
    const std::string name = below.substr(start, slash - start);
    if (name.empty() || name == "." || name == "..") return {};
    start = slash + 1;
  }
  return (root.realPath == "/" ? "" : root.realPath) + "/" + below;
}

Quarantine::Quarantine(QuarantineFolder folder, QuarantineSeams seams)
    : folder_(std::move(folder)), seams_(std::move(seams)) {}

QuarantineOutcome Quarantine::Keep(const ScanRoot& root, const std::string& nativePath, const std::string& sha256,
                                   const std::string& signature) {
  // The digest is expected as 64 hex digits, the form it is compared in below; only the length is
  // tested here.
  if (sha256.size() != 64) return Refused("the scan has no digest of the bytes it checked");
  const std::string absolute = AbsolutePathBelow(root, nativePath);
  std::vector<std::string> names = PathNames(absolute);
  if (names.empty()) return Refused("it lies outside the scanned PATHs");
  Moving m;
  m.folder = folder_.fd.get();
  m.sha256 = sha256;
  m.name = names.back();
  names.pop_back();
  std::string problem;
  // The file is reached through this descriptor from here on, so renaming a folder above it cannot
  // redirect the later steps.
  const FileDescriptor parent = OpenFolderWithoutLinks(names, problem);
  if (!parent.valid()) return Refused(problem);
  m.parent = parent.get();
  const FileDescriptor file(::openat(m.parent, m.name.c_str(), kNoFollowRead));
  if (!file.valid()) {
    return Refused(errno == ELOOP ? std::string("a symbolic link, not followed") : "cannot open it: " + Errno(errno));
  }
  m.file = file.get();
  // Taken before the file is read or locked down, so the record and the copy's times come from its
  // state before that.
  if (::fstat(m.file, &m.st) != 0) return Refused("cannot open it: " + Errno(errno));
  if (!S_ISREG(m.st.st_mode)) return Refused("not a regular file");
  const std::string now = Sha256OfDescriptor(m.file);
  if (now.empty()) return Refused("cannot read it: " + Errno(errno));
  if (now != sha256) return Refused("it changed since it was checked");

  m.record.TakeFrom(m.st);
  m.record.path = absolute;
  m.record.sha256 = sha256;
  m.record.signature = signature;
  m.record.quarantinedAt = static_cast<std::int64_t>(std::time(nullptr));
  m.incoming = UnguessableName(".incoming-");

  Mover mover(m, seams_, folder_.path);
  int error = mover.Injected(QuarantineStep::Move);
  // EXDEV is how a rename across file systems fails. A seam that returns it here leads into Copy
  // even within one file system.
  if (error == 0 && ::renameat2(m.parent, m.name.c_str(), m.folder, m.incoming.c_str(), RENAME_NOREPLACE) != 0) {
    error = errno;
  }
  QuarantineOutcome outcome;
  if (error == EXDEV) {
    outcome = mover.Copy();
  } else if (error != 0) {
    outcome = Refused("cannot move it into '" + folder_.path + "': " + Errno(error));
  } else {
    outcome = mover.Rename();
    if (outcome.kept) ::fsync(m.parent);
  }
  // Counted when the file was opened and noted whatever the outcome: a link count of 3 gives "2
  // more hard links to it remain elsewhere".
  if (m.st.st_nlink > 1) {
    const auto others = static_cast<unsigned long>(m.st.st_nlink - 1);
    outcome.note = std::to_string(others) +
                   (others == 1 ? " more hard link to it remains" : " more hard links to it remain") + " elsewhere";
  }
  return outcome;
}

}  // namespace vestrel
