// The scan walk: depth-first over a folder tree, one content check per
// candidate file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan_host.h"
#include "signature_search.h"

namespace vestrel {

// A candidate is loaded only when its size is strictly below this.
inline constexpr std::int64_t kSizeLimit = 1048576;
// The pause after every candidate, for a host that handles window messages.
inline constexpr int kCandidatePauseMs = 5;

// Size in bytes from the file's directory entry (following a link to a file),
// or -1 when it cannot be found.
std::int64_t FileSizeOf(const std::string& nativePath);

// How loading one candidate went.
struct CandidateCheck {
  enum class Outcome { Checked, TooLarge, NotRegular, Unreadable } outcome = Outcome::Unreadable;
  std::optional<SignatureMatch> match;  // set only when Checked and flagged
};

// Loads one candidate (regular files only, below the size limit) and runs the
// content check over it. Thread-safe; never throws for file problems.
CandidateCheck CheckCandidateFile(const std::string& nativePath, const SignatureIndex& index);

// One scan: the hits it found, in walk order.
class Scanner {
 public:
  Scanner(ScanHost& host, const SignatureIndex& index);

  // Walks folder (a native path; trailing "/" optional) and checks every
  // candidate matching the ";"-separated mask text. Throws MaskError for a
  // malformed mask that a path reaches. A folder that does not exist ends the
  // walk silently. Symbolic links to folders are never followed.
  void ScanFolder(const std::string& folder, std::u16string_view masks, bool recurse = true);

  const std::vector<Hit>& hits() const { return hits_; }
  // The signature of the most recent hit.
  const std::u16string& lastSignature() const { return lastSignature_; }

 private:
  void ScanLevel(const std::string& folder, std::u16string_view masks, bool recurse);
  // Returns false when a stop request ends the level that examines it.
  bool ExamineCandidate(const std::string& nativePath, const std::u16string& path);

  ScanHost& host_;
  const SignatureIndex& index_;
  std::vector<Hit> hits_;
  std::u16string lastSignature_;
};

// Decodes a native file name (UTF-8 bytes, possibly invalid) for showing and
// mask matching.
std::u16string DisplayPath(std::string_view nativePath);

}  // namespace vestrel
