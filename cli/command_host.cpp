#include "cli/command_host.h"

#include <unistd.h>

#include "cli/baseline.h"
#include "cli/file_digest.h"
#include "cli/output_format.h"
#include "cli/terminal_line.h"
#include "scanner/scanner.h"

namespace vestrel {

CommandHost::CommandHost(const CommandHostSettings& settings, const std::atomic<bool>& interrupted)
    : settings_(settings), interrupted_(interrupted) {}

void CommandHost::CandidateFound(std::u16string_view path) {
  ++summary_.candidates;
  if (settings_.showProgress) ShowProgress(path);
}

void CommandHost::ShowProgress(std::u16string_view path) {
  // A handful of refreshes a second is plenty, and keeps the terminal cheap.
  const auto now = std::chrono::steady_clock::now();
  if (now - lastProgress_ < std::chrono::milliseconds(100)) return;
  lastProgress_ = now;
  // One column less than the terminal: a line that fills the last column
  // makes some terminals wrap, and the next redraw would start a new line.
  // The width is asked each time, so a resized window is followed.
  const std::size_t columns = TerminalColumns(STDERR_FILENO);
  const std::string counts =
      std::to_string(summary_.candidates) + " checked, " + std::to_string(summary_.flagged) + " flagged: ";
  const std::size_t room = columns > counts.size() + 1 ? columns - 1 - counts.size() : 0;
  const std::string line = room < 8 ? FitFromTheEnd(counts.substr(0, counts.size() - 2), columns - 1)
                                    : counts + FitFromTheEnd(EscapeForText(Utf8Encode(path)), room);
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  progressShown_ = true;
}

void CommandHost::EndProgress() {
  if (!progressShown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  progressShown_ = false;
}

void CommandHost::RecordHit(const Hit& hit) {
  ++summary_.flagged;
  if (hit.pass == MatchPass::Deep) ++summary_.flaggedDeep;
  // The digest is taken for hits only: a baseline and JSON readers need it.
  std::optional<std::string> sha256;
  if (settings_.format == HitFormat::Json || settings_.baseline != nullptr) sha256 = FileSha256(hit.nativePath);
  if (settings_.baseline != nullptr && sha256 && settings_.baseline->Knows(hit.nativePath, *sha256)) {
    ++summary_.known;
    return;
  }
  const std::string line = settings_.format == HitFormat::Json ? HitJson(hit, sha256) : HitLine(hit);
  EndProgress();
  std::fprintf(settings_.out, "%s\n", line.c_str());
  std::fflush(settings_.out);
}

void CommandHost::CandidateSkipped(std::u16string_view path, SkipReason why) {
  switch (why) {
    case SkipReason::Unreadable: ++summary_.skippedUnreadable; break;
    case SkipReason::NotRegular: ++summary_.skippedNotRegular; break;
    case SkipReason::TooLarge: ++summary_.skippedTooLarge; break;
    default: ++summary_.skippedUnreadable; break;
  }
  if (!settings_.listSkipped) return;
  EndProgress();
  if (settings_.format == HitFormat::Json) {
    std::fprintf(settings_.out, "%s\n", SkippedJson(path, why).c_str());
    std::fflush(settings_.out);
  } else {
    std::fprintf(stderr, "skipped (%s): %s\n", SkipReasonName(why), EscapeForText(Utf8Encode(path)).c_str());
  }
}

std::string SummaryText(const ScanSummary& s, const std::string& signatures, double seconds, bool interrupted) {
  char text[512];
  std::snprintf(text, sizeof text,
                "folders %zu, candidates %zu, loaded %zu, skipped %zu (unreadable %zu, not regular %zu, "
                "too large %zu), flagged %zu",
                s.folders, s.candidates, s.loaded, s.skippedUnreadable + s.skippedNotRegular + s.skippedTooLarge,
                s.skippedUnreadable, s.skippedNotRegular, s.skippedTooLarge, s.flagged);
  std::string summary = interrupted ? "interrupted: " : "";
  summary += "signatures " + signatures + ", " + text;
  if (s.known > 0) summary += " (" + std::to_string(s.known) + " known from the baseline, not shown)";
  std::snprintf(text, sizeof text, ", by the deep pass %zu, %.2f s\n", s.flaggedDeep, seconds);
  return summary + text;
}

}  // namespace vestrel
