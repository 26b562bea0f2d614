// What the walk reports to, and asks of, the program hosting it (the window
// or the command). The engine itself never sleeps, prints or draws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "content_check.h"

namespace vestrel {

// One flagged file.
struct Hit {
  std::u16string path;       // full path as shown (decoded file name)
  std::string nativePath;    // the exact bytes to open the file by
  std::u16string signature;  // the matched signature, as stored in the list
  MatchPass pass = MatchPass::First;
  // Where the signature matched in the searched text of that pass.
  std::optional<MatchLocation> location = std::nullopt;

  // The hit-list form: path + "|" + signature.
  std::u16string Entry() const { return path + u"|" + signature; }
};

// Why a candidate was not checked.
enum class SkipReason { TooLarge, NotRegular, Unreadable };

class ScanHost {
 public:
  virtual ~ScanHost() = default;

  // The current-path label: a candidate's path, "扫描完成..." or empty.
  virtual void ShowCurrentPath(std::u16string_view text) = 0;
  // Handle pending window messages (a command has nothing to do here).
  virtual void ProcessMessages() {}
  // True once a stop was asked for. The walk looks at it at each candidate:
  // the level that sees it ends, enclosing levels go on enumerating.
  virtual bool StopRequested() = 0;
  // True when the whole walk should end now, at any point (the command's
  // Ctrl-C). The window never asks for this.
  virtual bool AbortRequested() { return false; }
  // Wait about this long while handling messages (the command returns at once).
  virtual void PumpDelay(int milliseconds) { (void)milliseconds; }
  // A file was flagged (hits come in walk order).
  virtual void RecordHit(const Hit& hit) = 0;
  // The found count, refreshed after every candidate.
  virtual void ShowFoundCount(std::size_t count) = 0;

  // Bookkeeping for summaries and for handling events on long stretches
  // without candidates; hosts override what they need.
  virtual void FolderEntered(std::u16string_view path) { (void)path; }
  virtual void CandidateFound(std::u16string_view path) { (void)path; }
  virtual void CandidateLoaded(std::u16string_view path) { (void)path; }
  virtual void CandidateSkipped(std::u16string_view path, SkipReason why) {
    (void)path;
    (void)why;
  }
};

}  // namespace vestrel
