// Loading one candidate file and running the content check over it: the part
// of the walk that may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "content_check.h"
#include "deep_pass.h"
#include "signature_search.h"

namespace vestrel {

// A candidate is loaded only when its size is strictly below this (the
// window's limit, and the command's default).
inline constexpr std::int64_t kSizeLimit = 1048576;

// How loading one candidate went.
struct CandidateCheck {
  enum class Outcome { Checked, TooLarge, NotRegular, Unreadable } outcome = Outcome::Unreadable;
  std::optional<SignatureMatch> match;  // set only when Checked and flagged
};

// Whether the first passes may be skipped for files that the byte
// prefilter rules out (see literal_prefilter.h); Skip runs them for every
// file, for comparisons.
enum class FirstPassPrefilter { Use, Skip };

// What the walk's folder entry said of a candidate: Regular lets it be
// opened without a look-up first (see candidate_file.cpp).
enum class CandidateEntry { Unknown, Regular };

// Loads one candidate (regular files only, below sizeLimit bytes) and runs
// the content check over it; then, when deep is given and nothing matched,
// the deep pass over the whole file. Thread-safe; never throws for file
// problems.
CandidateCheck CheckCandidateFile(const std::string& nativePath, const SignatureIndex& index,
                                  std::int64_t sizeLimit = kSizeLimit, const DeepSignatures* deep = nullptr,
                                  FirstPassPrefilter prefilter = FirstPassPrefilter::Use,
                                  CandidateEntry entry = CandidateEntry::Unknown);

}  // namespace vestrel
