// What a scan did, counted: the summary line on stderr, the closing JSON
// record, and whether the scan covered everything it was given.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "scanner/scanner.h"

namespace vestrel {

inline constexpr std::size_t kSkipReasonCount = static_cast<std::size_t>(SkipReason::FolderUnreadable) + 1;

struct ScanSummary {
  std::size_t folders = 0;
  std::size_t candidates = 0;
  std::size_t loaded = 0;
  // By reason (SkipReason as index): candidates that were not checked, and
  // files checked only in part (DeepViewTruncated).
  std::array<std::size_t, kSkipReasonCount> files{};
  // By reason: folders that could not be entered or read whole
  // (FolderUnreadable), or were gone (Vanished).
  std::array<std::size_t, kSkipReasonCount> foldersNotRead{};
  std::size_t flagged = 0;      // every hit, known ones included
  std::size_t known = 0;        // hits the baseline holds: not printed
  std::size_t flaggedDeep = 0;  // hits of the deep pass, known ones included
  // scan --quarantine: whether it was asked for, files moved, files that
  // could not be.
  bool quarantining = false;
  std::size_t quarantined = 0;
  std::size_t quarantineFailed = 0;
  std::size_t flaggedGif89 = 0;  // hits of the GIF89 second attempt, known ones included
  // Incremental re-scans: candidates clean and unchanged since the state
  // was written, not read (they count as checked).
  bool incremental = false;
  std::size_t unchanged = 0;
  std::string fullCheckReason;  // why every file was read; "" when the state was used

  std::size_t& file(SkipReason why) { return files[static_cast<std::size_t>(why)]; }
  std::size_t file(SkipReason why) const { return files[static_cast<std::size_t>(why)]; }
  std::size_t& folder(SkipReason why) { return foldersNotRead[static_cast<std::size_t>(why)]; }
  std::size_t folder(SkipReason why) const { return foldersNotRead[static_cast<std::size_t>(why)]; }
  // Candidates that were not checked at all.
  std::size_t skippedFiles() const;
  std::size_t partlyChecked() const { return file(SkipReason::DeepViewTruncated); }
  std::size_t skippedFolders() const;
  // True when every file and folder the scan met was checked whole.
  bool complete() const;
};

// The signatures a scan searched, for the summaries.
struct SignatureSource {
  std::size_t count = 0;
  std::string kind;                // "built-in", "database" or "lists"
  std::vector<std::string> files;  // the database or lists, then the added lists
  std::string description;         // "the built-in set", "the list 'x.txt'", ...
  std::string sha256;              // of the signature list in use (UTF-8, one a line)
};

// The summary line (with its '\n'): signatures, folders, candidates,
// loaded, skipped by reason, flagged, known, deep hits, seconds.
std::string SummaryText(const ScanSummary& summary, const SignatureSource& signatures, double seconds,
                        bool interrupted);

// What an incomplete scan left out, by reason, as one line with its '\n'
// ("incomplete: not checked 2 files (too large 2), ..."); empty when the
// scan was complete.
std::string IncompleteText(const ScanSummary& summary, bool listed);

// The closing record of JSON output, {"summary": {...}}, on one line with
// its '\n': the counts, the signatures' source and digest, whether the scan
// was complete and whether it was interrupted. Nothing in it depends on
// timing, so the same scan gives the same record.
std::string SummaryJson(const ScanSummary& summary, const SignatureSource& signatures, bool interrupted);

}  // namespace vestrel
