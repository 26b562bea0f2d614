/*
 * Turns the counts of one scan into its closing texts: a summary line, a line on what was left
 * out, and a JSON record. The totals are worked out from the by-reason arrays whenever they are
 * asked for, so no stored total has to be kept in step with them. Whether the scan was complete
 * follows from the same totals, while an interruption is passed in separately.
 */
#include "cli/scan_summary.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "cli/output_format.h"

namespace vestrel {
namespace {

// DeepViewTruncated and FolderUnreadable are kept out of the list below, since a file checked in
// part is not a skipped one and a folder is not a candidate. A new file reason missing from that
// list would not count in skippedFiles(), and complete() could be true despite it.
static_assert(kSkipReasonCount == 9, "a new reason needs its place in the summaries");

// Reasons a candidate is not checked, as the summary line lists them: the
// first three always, the others when they occur.
constexpr SkipReason kFileReasons[] = {SkipReason::Unreadable, SkipReason::NotRegular, SkipReason::TooLarge,
                                       SkipReason::ReadFailed, SkipReason::Vanished,   SkipReason::CheckFailed,
                                       SkipReason::LinkOutside};
// Counts from the front of kFileReasons, so reordering that list changes which reasons print at
// zero.
constexpr std::size_t kAlwaysShown = 3;

std::string Counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Count(SkipReason why, std::size_t n) { return std::string(SkipReasonText(why)) + " " + std::to_string(n); }

}  // namespace

// Files checked in part sit in the same array but are not added here; partlyChecked() gives those.
std::size_t ScanSummary::skippedFiles() const {
  std::size_t total = 0;
  for (const SkipReason why : kFileReasons) total += file(why);
  return total;
}

std::size_t ScanSummary::skippedFolders() const {
  std::size_t total = 0;
  for (const std::size_t n : foldersNotRead) total += n;
  return total;
}

bool ScanSummary::complete() const { return skippedFiles() == 0 && partlyChecked() == 0 && skippedFolders() == 0; }

std::string SummaryText(const ScanSummary& s, const SignatureSource& signatures, double seconds, bool interrupted) {
  std::string text = interrupted ? "interrupted: " : "";
  text += "signatures " + std::to_string(signatures.count) + " from " + signatures.description;
  text += ", folders " + std::to_string(s.folders) + ", candidates " + std::to_string(s.candidates) + ", loaded " +
          std::to_string(s.loaded) + (s.incremental ? ", unchanged (not read) " + std::to_string(s.unchanged) : "") +
          ", skipped " + std::to_string(s.skippedFiles()) + " (";
  for (std::size_t i = 0; i < std::size(kFileReasons); ++i) {
    const SkipReason why = kFileReasons[i];
    // The first reason always prints, so the parentheses are never empty and i == 0 is enough to
    // place the commas.
    if (i >= kAlwaysShown && s.file(why) == 0) continue;
    text += (i == 0 ? "" : ", ") + Count(why, s.file(why));
  }
  text += "), flagged " + std::to_string(s.flagged);
  if (s.known > 0) text += " (" + std::to_string(s.known) + " known from the baseline, not shown)";
  // Depends on the request, not on the count, so a run that moved nothing still says "quarantined
  // 0".
  if (s.quarantining) {
    text += ", quarantined " + std::to_string(s.quarantined);
    if (s.quarantineFailed > 0) text += " (" + std::to_string(s.quarantineFailed) + " could not be)";
  }
  // Holds only fixed words and two numbers; the description, whose length is not bounded here,
  // stays in the string. With a 20-digit count, 19 characters remain for the seconds, and snprintf
  // cuts what does not fit.
  char tail[64];
  std::snprintf(tail, sizeof tail, ", by the deep pass %zu, %.2f s\n", s.flaggedDeep, seconds);
  return text + tail;
}

std::string IncompleteText(const ScanSummary& s, bool listed) {
  if (s.complete()) return {};
  // "too large 2, vanished 1" for the reasons that occur, in the summary
  // line's order.
  const auto reasons = [](const std::array<std::size_t, kSkipReasonCount>& counts) {
    std::string text;
    for (const SkipReason why : kFileReasons) {
      if (const std::size_t n = counts[static_cast<std::size_t>(why)]; n > 0) {
        text += (text.empty() ? "" : ", ") + Count(why, n);
      }
    }
    // Not in kFileReasons, so it is added by hand; without this, unreadable folders would be
    // counted with no reason beside them.
    if (const std::size_t n = counts[static_cast<std::size_t>(SkipReason::FolderUnreadable)]; n > 0) {
      text += (text.empty() ? "" : ", ") + Count(SkipReason::FolderUnreadable, n);
    }
    return text;
  };
  std::vector<std::string> parts;
  if (s.skippedFiles() > 0) {
    parts.push_back("not checked " + Counted(s.skippedFiles(), "file", "files") + " (" + reasons(s.files) + ")");
  }
  if (s.skippedFolders() > 0) {
    parts.push_back("not read " + Counted(s.skippedFolders(), "folder", "folders") + " (" + reasons(s.foldersNotRead) +
                    ")");
  }
  if (s.partlyChecked() > 0) {
    parts.push_back("checked in part " + Counted(s.partlyChecked(), "file", "files") + " (" +
                    Count(SkipReason::DeepViewTruncated, s.partlyChecked()) + ")");
  }
  std::string text = "incomplete: ";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : "; ") + parts[i];
  return text + (listed ? "\n" : "; --list-skipped names them\n");
}

std::string SummaryJson(const ScanSummary& s, const SignatureSource& signatures, bool interrupted) {
  // Files and folders together: each reason says which it is, but for
  // "vanished", which either can be.
  nlohmann::json skipped = nlohmann::json::object();
  // Each reason gets its key even at zero, so the record's set of reasons does not vary from scan
  // to scan. One vanished file and two vanished folders give 3.
  for (std::size_t i = 0; i < kSkipReasonCount; ++i) {
    skipped[std::string(SkipReasonText(static_cast<SkipReason>(i)))] = s.files[i] + s.foldersNotRead[i];
  }
  nlohmann::json summary;
  summary["signatures"] = {{"count", signatures.count},
                           {"source", signatures.kind},
                           {"files", signatures.files},
                           {"sha256", signatures.sha256}};
  summary["folders"] = s.folders;
  summary["candidates"] = s.candidates;
  summary["loaded"] = s.loaded;
  summary["unchanged"] = s.unchanged;
  if (s.incremental) {
    // null says the state was used, a string why every file was read; the key is absent when the
    // scan is not incremental.
    summary["full_check"] = s.fullCheckReason.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.fullCheckReason);
  }
  summary["skipped"] = skipped;
  summary["flagged"] = s.flagged;
  summary["known"] = s.known;
  summary["flagged_deep"] = s.flaggedDeep;
  if (s.quarantining) {
    summary["quarantined"] = s.quarantined;
    summary["quarantine_failed"] = s.quarantineFailed;
  }
  // Stricter than complete() alone: an interrupted scan may have skipped nothing it met and still
  // not have met everything.
  summary["complete"] = s.complete() && !interrupted;
  summary["interrupted"] = interrupted;
  return JsonLine(nlohmann::json{{"summary", summary}}) + "\n";
}

}  // namespace vestrel
