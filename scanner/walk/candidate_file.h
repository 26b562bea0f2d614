// Loading one candidate file and running the content check over it: the part
// of the walk that may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "scanner/deep/deep_pass.h"
#include "scanner/files/posix_file.h"
#include "scanner/search/content_check.h"
#include "scanner/search/signature_search.h"
#include "scanner/walk/incremental_state.h"

namespace vestrel {

// A candidate is loaded only when its size is strictly below this (the
// window's limit, and the command's default).
inline constexpr std::int64_t kSizeLimit = 1048576;

// How loading one candidate went.
struct CandidateCheck {
  enum class Outcome {
    Checked,
    TooLarge,
    NotRegular,
    Unreadable,
    ReadFailed,   // opened, but a read failed: not checked
    Vanished,     // gone since the folder was read
    CheckFailed,  // the check threw (memory, a limit): not checked
    LinkOutside,  // a link that leaves the scanned folder: not read
  } outcome = Outcome::Unreadable;
  std::optional<SignatureMatch> match;  // set only when Checked and flagged
  // Checked, but the deep view hit a bound (see deep_pass.h).
  bool deepTruncated = false;
  // With a match: the SHA-256 (32 raw bytes) of the whole file as read
  // through the descriptor that was checked; empty when that read failed or
  // the file grew to the size limit meanwhile.
  std::string sha256;
  // The identity of the file that was opened (see incremental_state.h), as
  // fstat found it before the first read; nullopt when nothing was opened or
  // it was reached through a symbolic link (what a link leads to can change
  // without the link's own times moving).
  std::optional<FileIdentity> identity;
};

// Whether the first passes may be skipped for files that the byte
// prefilter rules out (see literal_prefilter.h); Skip runs them for every
// file, for comparisons.
enum class FirstPassPrefilter { Use, Skip };

// What the walk's folder entry said of a candidate: Regular lets it be
// opened without a look-up first (see candidate_file.cpp).
enum class CandidateEntry { Unknown, Regular };

// Where the walk found a candidate: its folder, open (shared by the walk and
// the folder's other candidates in flight), and its name there. Opening it
// then looks up one name instead of every folder of its path, and a folder
// of the path replaced since it was listed is not followed.
struct CandidateFolder {
  std::shared_ptr<const FileDescriptor> folder;
  std::string name;
  // The real path of the scanned folder when a candidate reached through a
  // symbolic link must lie inside it to be read (else LinkOutside; with ""
  // no link is taken to lead inside); null when links may lead anywhere.
  std::shared_ptr<const std::string> confinedTo;
};

// Loads one candidate (regular files only, below sizeLimit bytes) and runs
// the content check over it; then, when deep is given and nothing matched,
// the deep pass over the whole file. Thread-safe; never throws: a file that
// cannot be opened, read or checked to the end gets the outcome that says
// so, never Checked without a match. With a folder (not null, open), the
// file is opened by its name in it; else by nativePath (a file named on
// purpose: wherever a link leads).
CandidateCheck CheckCandidateFile(const std::string& nativePath, const SignatureIndex& index,
                                  std::int64_t sizeLimit = kSizeLimit, const DeepSignatures* deep = nullptr,
                                  FirstPassPrefilter prefilter = FirstPassPrefilter::Use,
                                  CandidateEntry entry = CandidateEntry::Unknown,
                                  const CandidateFolder* folder = nullptr);

}  // namespace vestrel
