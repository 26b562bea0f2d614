#include "cli/command_host.h"

#include "cli/output_format.h"
#include "scanner/text_codec.h"

namespace vestrel {

CommandHost::CommandHost(std::FILE* out, HitFormat format, bool showProgress, const std::atomic<bool>& interrupted)
    : out_(out), format_(format), showProgress_(showProgress), interrupted_(interrupted) {}

void CommandHost::ShowCurrentPath(std::u16string_view text) {
  if (!showProgress_ || text.empty() || text.front() != u'/') return;
  // A handful of refreshes a second is plenty, and keeps the terminal cheap.
  const auto now = std::chrono::steady_clock::now();
  if (now - lastProgress_ < std::chrono::milliseconds(100)) return;
  lastProgress_ = now;
  std::string shown = EscapeForText(Utf8Encode(text));
  constexpr std::size_t kMaxShown = 100;
  if (shown.size() > kMaxShown) {
    std::size_t cut = shown.size() - kMaxShown;
    while (cut < shown.size() && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) ++cut;
    shown = "..." + shown.substr(cut);
  }
  std::fprintf(stderr, "\r\033[K%zu files, %zu flagged: %s", summary_.candidates, summary_.flagged, shown.c_str());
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
  const std::string line = format_ == HitFormat::Json ? HitJson(hit) : HitLine(hit);
  EndProgress();
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

void CommandHost::CandidateSkipped(std::u16string_view, SkipReason why) {
  switch (why) {
    case SkipReason::Unreadable: ++summary_.skippedUnreadable; break;
    case SkipReason::NotRegular: ++summary_.skippedNotRegular; break;
    case SkipReason::TooLarge: ++summary_.skippedTooLarge; break;
  }
}

std::string SummaryText(const ScanSummary& s, double seconds, bool interrupted) {
  char text[512];
  std::snprintf(text, sizeof text,
                "%sfolders %zu, candidates %zu, loaded %zu, skipped %zu (unreadable %zu, not regular %zu, "
                "1 MiB or larger %zu), flagged %zu, by the deep pass %zu, %.2f s\n",
                interrupted ? "interrupted: " : "", s.folders, s.candidates, s.loaded,
                s.skippedUnreadable + s.skippedNotRegular + s.skippedTooLarge, s.skippedUnreadable,
                s.skippedNotRegular, s.skippedTooLarge, s.flagged, s.flaggedDeep, seconds);
  return text;
}

}  // namespace vestrel
