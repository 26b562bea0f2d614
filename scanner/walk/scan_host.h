// What the walk reports to, and asks of, the program hosting it (the window
// or the command). The engine itself never sleeps, prints or draws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "scanner/search/content_check.h"

namespace vestrel {

// One flagged file.
struct Hit {
  std::u16string path;       // full path as shown (decoded file name)
  std::string nativePath;    // the exact bytes to open the file by
  std::u16string signature;  // the matched signature, as stored in the list
  MatchPass pass = MatchPass::First;
  // Where the signature matched in the searched text of that pass.
  std::optional<MatchLocation> location = std::nullopt;
  // The SHA-256 (32 raw bytes) of the very bytes that were checked; empty
  // when they could not be hashed.
  std::string sha256;

  // The hit-list form: path + "|" + signature.
  std::u16string Entry() const { return path + u"|" + signature; }
};

// Why a candidate, or a folder, was not checked (or not wholly).
enum class SkipReason {
  TooLarge,           // at or over the size limit
  NotRegular,         // a pipe, device, socket or folder where a file was expected
  Unreadable,         // could not be opened (permission denied, ...)
  ReadFailed,         // a read failed part-way
  Vanished,           // gone between the folder's reading and the open
  CheckFailed,        // the check itself could not finish (memory, an internal limit)
  LinkOutside,        // a symbolic link that leads out of the scanned folder
  DeepViewTruncated,  // checked, but the deep view hit a bound: not wholly searched
  FolderUnreadable,   // a folder that could not be entered or read
};

// How the reason reads in lists and records ("too large", "link outside the
// scan", "deep view truncated", ...).
std::string_view SkipReasonText(SkipReason why);

// What the walk reports to the program hosting it (the window or the
// command): scan events only, in walk order, on the walk's thread. How the
// host shows them, and whether it handles window messages or pauses between
// them, is the host's own business.
class ScanHost {
 public:
  virtual ~ScanHost() = default;

  // True once a stop was asked for. The walk asks at each candidate, right
  // after CandidateFound: the level that sees it ends (CandidateStopped),
  // enclosing levels go on enumerating.
  virtual bool StopRequested() = 0;
  // True when the whole walk should end now, at any point (the command's
  // Ctrl-C). The window never asks for this.
  virtual bool AbortRequested() { return false; }

  // A folder was entered and its entries read.
  virtual void FolderEntered(std::u16string_view path) { (void)path; }
  // A candidate was found; StopRequested is asked next.
  virtual void CandidateFound(std::u16string_view path) { (void)path; }
  // A stop request ended the level at this candidate, before it was checked.
  virtual void CandidateStopped(std::u16string_view path) { (void)path; }
  // A candidate was loaded and checked.
  virtual void CandidateLoaded(std::u16string_view path) { (void)path; }
  // A candidate was not read: an incremental re-scan found it clean and
  // unchanged since (see incremental_state.h).
  virtual void CandidateUnchanged(std::u16string_view path) { (void)path; }
  // A candidate was not checked.
  virtual void CandidateSkipped(std::u16string_view path, SkipReason why) {
    (void)path;
    (void)why;
  }
  // A candidate was checked, but not wholly (why: DeepViewTruncated): its
  // result stands, yet "nothing found" is not a full answer for it. Comes
  // after its CandidateLoaded.
  virtual void CandidatePartlyChecked(std::u16string_view path, SkipReason why) {
    (void)path;
    (void)why;
  }
  // A folder of the scan, the root too, could not be entered (why:
  // FolderUnreadable, or Vanished when it was gone), or could not be read
  // whole or found again when the walk came back to it (FolderUnreadable):
  // what it holds was not checked, or not all of it. path: as FolderEntered
  // gives it, with a "/" at the end. Comes in walk order, among the
  // FolderEntered and CandidateFound calls.
  virtual void FolderSkipped(std::u16string_view path, SkipReason why) {
    (void)path;
    (void)why;
  }
  // A file was flagged (hits come in walk order).
  virtual void RecordHit(const Hit& hit) = 0;
  // A candidate's result is complete: after its CandidateLoaded or
  // CandidateSkipped and its RecordHit, if any. hitCount: the scan's hits so
  // far.
  virtual void CandidateEnded(std::u16string_view path, std::size_t hitCount) {
    (void)path;
    (void)hitCount;
  }
  // The walk is over (walked through, stopped or aborted) and every result
  // was reported. Not called when the walk ends by an exception.
  virtual void ScanEnded(std::size_t hitCount) { (void)hitCount; }
};

}  // namespace vestrel
