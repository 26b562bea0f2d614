#include "scanner/walk/candidate_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "scanner/bytefilter/literal_prefilter.h"
#include "scanner/files/digest.h"
#include "scanner/files/long_path.h"
#include "scanner/files/posix_file.h"
#include "scanner/files/real_path.h"
#include "scanner/text/text_load.h"

namespace vestrel {
namespace {

// The first bytes read of every file: enough for the 30,000-unit window of
// almost any plain text, so the rest of a long file is never read.
constexpr std::size_t kPrefixBytes = 48 * 1024;

// A file's bytes as far as read, in a buffer that one thread reuses for
// every file it checks (it grows to the largest read and stays so): no
// allocation per file.
struct FileBytes {
  std::string buffer;
  std::size_t size = 0;
  std::size_t expected = 0;  // the file's size when it was opened
  bool ended = false;        // the file's end was reached

  void Start(std::size_t fileSize) {
    size = 0;
    expected = fileSize;
    ended = false;
  }
  std::string_view view() const { return {buffer.data(), size}; }
  // Reads on from fd until limit bytes are held or the file ends; false on a
  // read error. A short read that brings the bytes to the size the file had
  // when opened is its end: a small file costs one read, not a second one
  // that returns nothing (a file that grew since is read as it was).
  bool ReadUpTo(int fd, std::size_t limit) {
    if (buffer.size() < limit) buffer.resize(limit);
    while (size < limit) {
      const std::size_t wanted = limit - size;
      const ssize_t n = read(fd, buffer.data() + size, wanted);
      if (n == 0) {
        ended = true;
        return true;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      size += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < wanted && size >= expected) {
        ended = true;
        return true;
      }
    }
    return true;
  }
};

// Opens a candidate for reading; only regular files are opened, so a FIFO
// or device named like a page neither blocks the walk nor is read. When the
// folder entry said "regular file", the file is opened straight away,
// without following a link: one look-up of the path instead of two. A link
// put in its place since (ELOOP) goes the general way: looked at first,
// opened only when it leads to a regular file, and read only when what was
// opened lies where the walk may read (see CandidateFolder::confinedTo).
CandidateCheck::Outcome OpenCandidate(const std::string& nativePath, const CandidateFolder* where, CandidateEntry entry,
                                      std::int64_t sizeLimit, FileDescriptor& fd, struct stat& st, bool& throughLink) {
  using Outcome = CandidateCheck::Outcome;
  const bool inFolder = where != nullptr && where->folder && where->folder->valid();
  const auto openFile = [&](int flags) {
    return FileDescriptor(inFolder ? openat(where->folder->get(), where->name.c_str(), flags)
                                   : OpenLongPath(nativePath, flags));
  };
  const auto lookUp = [&](struct stat* info, bool followLink) {
    return inFolder ? fstatat(where->folder->get(), where->name.c_str(), info, followLink ? 0 : AT_SYMLINK_NOFOLLOW)
                    : StatLongPath(nativePath, info, followLink);
  };
  // A file the walk listed and cannot find now is gone; one named on purpose
  // that is not there is merely unreadable.
  const auto failure = [&](int error) {
    return inFolder && (error == ENOENT || error == ENOTDIR) ? Outcome::Vanished : Outcome::Unreadable;
  };
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  throughLink = false;
  if (entry == CandidateEntry::Regular) {
    fd = openFile(kFlags | O_NOFOLLOW);
    if (!fd.valid() && errno != ELOOP) return failure(errno);
  }
  if (!fd.valid()) {
    struct stat own {};
    if (lookUp(&own, false) != 0) return failure(errno);
    throughLink = S_ISLNK(own.st_mode);
    if (!throughLink) {
      st = own;
    } else if (lookUp(&st, true) != 0) {
      return Outcome::Unreadable;  // a link to nothing, or a loop of links
    }
    if (!S_ISREG(st.st_mode)) return Outcome::NotRegular;
    if (static_cast<std::int64_t>(st.st_size) >= sizeLimit) return Outcome::TooLarge;
    fd = openFile(kFlags | (throughLink ? 0 : O_NOFOLLOW));
    // A file that became a link since the look is not the file listed.
    if (!fd.valid()) return !throughLink && errno == ELOOP ? Outcome::Vanished : failure(errno);
  }
  // It may have been replaced between the look-up (or the folder's
  // reading) and the open.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Outcome::NotRegular;
  if (static_cast<std::int64_t>(st.st_size) >= sizeLimit) return Outcome::TooLarge;
  if (throughLink && inFolder && where->confinedTo &&
      !IsInsideFolder(RealPathOfOpened(fd.get(), nativePath), *where->confinedTo)) {
    return Outcome::LinkOutside;
  }
  return Outcome::Checked;
}

// The general path: the whole file loaded as the rich-text control loads it,
// then both passes of the content check.
std::optional<SignatureMatch> CheckWholeText(std::string_view bytes, const SignatureIndex& index) {
  return CheckLoadedText(LoadFirstPassText(bytes), index, bytes);
}

// The first passes, exactly: the fast window when the text allows, else the
// whole file the general way. Throws what the search throws (memory).
struct FirstPasses {
  std::optional<SignatureMatch> match;
  bool readFailed = false;
  bool failed = false;  // the search failed: no answer
};

FirstPasses RunFirstPasses(int fd, FileBytes& bytes, bool& wholeFile, std::size_t limit, const SignatureIndex& index) {
  thread_local std::u16string windowBuffer;
  FirstPasses outcome;
  SearchText window = BuildAnsiSearchText(bytes.view(), wholeFile, kTextWindow, windowBuffer);
  if (window.status == SearchTextStatus::kNeedMoreBytes) {
    if (!bytes.ReadUpTo(fd, limit)) {
      outcome.readFailed = true;
      return outcome;
    }
    wholeFile = true;
    window = BuildAnsiSearchText(bytes.view(), wholeFile, kTextWindow, windowBuffer);
  }
  bool firstPassDone = false;  // the fast first pass decided, with no hit
  if (window.status == SearchTextStatus::kComplete) {
    std::size_t found = SignatureIndex::npos;
    try {
      // The search text is lower-cased and, being decoded from the code
      // page, free of surrogates.
      found = index.FindFirstInLowerCase(window.text);
    } catch (const std::exception&) {
      outcome.failed = true;
      return outcome;
    }
    if (found != SignatureIndex::npos) {
      outcome.match = MatchAt(found, MatchPass::First, window.text, index);
      return outcome;
    }
    // Only a text that starts like a GIF89 image has a second pass.
    firstPassDone = !window.text.starts_with(u"gif89");
  }
  if (!firstPassDone) {
    // Rich text, a byte-order mark, or a GIF89 text: the whole file, the
    // general way.
    if (!wholeFile && !bytes.ReadUpTo(fd, limit)) {
      outcome.readFailed = true;
      return outcome;
    }
    wholeFile = true;
    outcome.match = CheckWholeText(bytes.view(), index);
  }
  return outcome;
}

CandidateCheck OutcomeOnly(CandidateCheck::Outcome outcome) {
  CandidateCheck check;
  check.outcome = outcome;
  return check;
}

// The SHA-256 of the whole file, read on through fd as far as it was not
// read yet; "" when a read fails or the file has grown to limit since it was
// opened (it is changing under the scan: no digest names it).
std::string WholeFileSha256(int fd, FileBytes& bytes, std::size_t limit) {
  try {
    if (!bytes.ended && !bytes.ReadUpTo(fd, limit)) return {};
    return bytes.ended ? Sha256(bytes.view()) : std::string();
  } catch (...) {
    return {};
  }
}

// A flagged file's result: its match, and the digest of the bytes read.
CandidateCheck Flagged(const SignatureMatch& match, int fd, FileBytes& bytes, std::size_t limit) {
  CandidateCheck check = OutcomeOnly(CandidateCheck::Outcome::Checked);
  check.match = match;
  check.sha256 = WholeFileSha256(fd, bytes, limit);
  return check;
}

// Both passes over a file opened for checking (st: its fstat); throws
// what the checks throw.
CandidateCheck CheckOpenedFile(const FileDescriptor& fd, const struct stat& st, const SignatureIndex& index,
                               std::int64_t sizeLimit, const DeepSignatures* deep, FirstPassPrefilter prefilterUse) {
  using Outcome = CandidateCheck::Outcome;
  {
    // Reused by every file this thread checks.
    thread_local FileBytes bytes;
    bytes.Start(static_cast<std::size_t>(st.st_size));
    // Never more than the limit, and no buffer much larger than the file
    // (a limit raised for large files must not cost that much for each).
    const auto limit = static_cast<std::size_t>(
        std::min<std::int64_t>(sizeLimit, static_cast<std::int64_t>(st.st_size) + std::int64_t{kPrefixBytes}));
    if (!bytes.ReadUpTo(fd.get(), std::min(kPrefixBytes, limit))) return OutcomeOnly(Outcome::ReadFailed);
    bool wholeFile = bytes.size < kPrefixBytes;
    // The byte prefilter looks at the whole file, or at the first read when
    // that surely holds the first passes' window; a file longer than the
    // first read is read whole only when the deep pass will read it anyway.
    // (When that read fails, the file goes the exact way, which reports it.)
    const LiteralPrefilter* prefilter = prefilterUse == FirstPassPrefilter::Use ? index.literalPrefilter() : nullptr;
    bool ruledOut = false;
    if (prefilter != nullptr) {
      if (!wholeFile && deep != nullptr && bytes.ReadUpTo(fd.get(), limit)) wholeFile = true;
      ruledOut = wholeFile ? prefilter->RulesOut(bytes.view()) : prefilter->RulesOutFromPrefix(bytes.view());
    }
    // A first pass that fails leaves the answer to the deep pass: a hit there
    // still flags the file, but "nothing found" is no answer then.
    bool firstPassFailed = false;
    if (!ruledOut) {
      FirstPasses first;
      try {
        first = RunFirstPasses(fd.get(), bytes, wholeFile, limit, index);
      } catch (...) {
        first.failed = true;
      }
      if (first.readFailed) return OutcomeOnly(Outcome::ReadFailed);
      if (first.match) return Flagged(*first.match, fd.get(), bytes, limit);
      firstPassFailed = first.failed;
    }
    if (deep == nullptr) return OutcomeOnly(firstPassFailed ? Outcome::CheckFailed : Outcome::Checked);
    // The deep pass reads the whole file.
    if (!wholeFile && !bytes.ReadUpTo(fd.get(), limit)) return OutcomeOnly(Outcome::ReadFailed);
    bool truncated = false;
    const std::optional<SignatureMatch> deepMatch = CheckDeepView(bytes.view(), *deep, DeepGating::Gated, &truncated);
    if (deepMatch) return Flagged(*deepMatch, fd.get(), bytes, limit);
    CandidateCheck result = OutcomeOnly(firstPassFailed ? Outcome::CheckFailed : Outcome::Checked);
    result.deepTruncated = truncated && !firstPassFailed;
    return result;
  }
}

}  // namespace

CandidateCheck CheckCandidateFile(const std::string& nativePath, const SignatureIndex& index, std::int64_t sizeLimit,
                                  const DeepSignatures* deep, FirstPassPrefilter prefilterUse, CandidateEntry entry,
                                  const CandidateFolder* folder) {
  using Outcome = CandidateCheck::Outcome;
  try {
    FileDescriptor fd;
    struct stat st {};
    bool throughLink = false;
    if (const Outcome opened = OpenCandidate(nativePath, folder, entry, sizeLimit, fd, st, throughLink);
        opened != Outcome::Checked) {
      return OutcomeOnly(opened);
    }
    CandidateCheck result = CheckOpenedFile(fd, st, index, sizeLimit, deep, prefilterUse);
    // The verdict belongs to the very file that was opened, whatever took
    // its name since the walk looked.
    if (!throughLink) result.identity = FileIdentity::Of(st);
    return result;
  } catch (...) {
    // Memory, or another limit of the check: the file was not checked.
    return OutcomeOnly(Outcome::CheckFailed);
  }
}

}  // namespace vestrel
