/*
 * Turns a walk's callbacks into counts, records on out and messages on err. Each candidate found
 * joins the back of inFlight_; its results are matched by path against the front, and
 * CandidateEnded takes it off, so results must come in the order of finding. BeginRoot has to run
 * before a PATH is walked, because root_ decides which PATH serves for quarantine, named files and
 * exact names. Files that an earlier PATH already reported pass through the queue without being
 * counted again.
 */
#include "cli/command_host.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/baseline.h"
#include "cli/file_digest.h"
#include "cli/native_names.h"
#include "cli/output_format.h"
#include "cli/quarantine.h"
#include "cli/terminal_line.h"

namespace vestrel {
namespace {

// Distinct names can look the same once undecodable bytes show as U+FFFD, so such paths get a
// number to tell them apart.
bool HasReplacement(std::u16string_view path) { return path.find(u'\uFFFD') != std::u16string_view::npos; }

// A folder as records name it: without the "/" the walk adds.
std::u16string_view WithoutSlash(std::u16string_view path) {
  if (path.size() > 1 && path.back() == u'/') path.remove_suffix(1);
  return path;
}

}  // namespace

// Keeps references to roots and interrupted, so both must outlive the host.
CommandHost::CommandHost(const CommandHostSettings& settings, const std::vector<ScanRoot>& roots,
                         const std::atomic<bool>& interrupted)
    : settings_(settings), roots_(roots), interrupted_(interrupted), overlaps_(roots) {
  summary_.quarantining = settings.quarantine != nullptr;
}

void CommandHost::BeginRoot(std::size_t index) {
  root_ = index;
  overlaps_.BeginRoot(index);
  // Numbers count within one PATH, matching the look-up in NativePathOf, which searches below that
  // PATH.
  candidatesShownAlike_.clear();
  foldersShownAlike_.clear();
}

bool CommandHost::OutputFailed() const {
  return (settings_.out != nullptr && settings_.out->failed()) || (settings_.err != nullptr && settings_.err->failed());
}

void CommandHost::FolderEntered(std::u16string_view path) {
  if (overlaps_.FirstTime(OverlapFilter::Event::FolderEntered, path)) ++summary_.folders;
}

void CommandHost::CandidateFound(std::u16string_view path) {
  InFlight candidate{std::u16string(path), overlaps_.FirstTime(OverlapFilter::Event::Candidate, path), 0};
  // Counts repeats even when an earlier PATH reported the file, so the number keeps to the walk's
  // order: the first path shown alike gets 0, the next 1.
  if (HasReplacement(path)) candidate.nth = candidatesShownAlike_[candidate.path]++;
  const bool first = candidate.first;
  // Queued even when not first: its results still arrive, and Reported must find the entry to
  // silence them.
  inFlight_.push_back(std::move(candidate));
  if (!first) return;
  ++summary_.candidates;
  if (root_ < roots_.size() && roots_[root_].isFolder) ++candidatesInFolders_;
  if (settings_.showProgress) ShowProgress(path);
}

// Withdraws the newest entry; left behind, it would in time reach the front and keep later results
// from matching.
void CommandHost::CandidateStopped(std::u16string_view path) {
  if (!inFlight_.empty() && inFlight_.back().path == path) inFlight_.pop_back();
}

const CommandHost::InFlight* CommandHost::Arriving(std::u16string_view path) const {
  return !inFlight_.empty() && inFlight_.front().path == path ? &inFlight_.front() : nullptr;
}

// With no matching entry at the front the answer is true, so an unexpected result is counted
// rather than lost.
bool CommandHost::Reported(std::u16string_view path) const {
  const InFlight* candidate = Arriving(path);
  return candidate == nullptr || candidate->first;
}

void CommandHost::CandidateLoaded(std::u16string_view path) {
  if (Reported(path)) ++summary_.loaded;
}

void CommandHost::CandidateUnchanged(std::u16string_view path) {
  if (Reported(path)) ++summary_.unchanged;
}

void CommandHost::CandidateSkipped(std::u16string_view path, SkipReason why) {
  if (!Reported(path)) return;
  const InFlight* candidate = Arriving(path);
  NotChecked(path, why, candidate != nullptr ? candidate->nth : 0, false);
  // A file named as PATH gets an error line even when listSkipped is off; one found below a folder
  // does not.
  if (root_ < roots_.size() && !roots_[root_].isFolder) {
    ++namedFilesNotChecked_;
    Message("cannot check '" + EscapeForText(roots_[root_].path) + "': " + std::string(SkipReasonText(why)));
  }
}

void CommandHost::CandidatePartlyChecked(std::u16string_view path, SkipReason why) {
  if (!Reported(path)) return;
  const InFlight* candidate = Arriving(path);
  NotChecked(path, why, candidate != nullptr ? candidate->nth : 0, false);
  if (root_ < roots_.size() && !roots_[root_].isFolder) {
    ++namedFilesNotChecked_;
    Message("'" + EscapeForText(roots_[root_].path) +
            "' was checked only in part: " + std::string(SkipReasonText(why)));
  }
}

void CommandHost::FolderSkipped(std::u16string_view path, SkipReason why) {
  if (!overlaps_.FirstTime(OverlapFilter::Event::FolderSkipped, path)) return;
  const std::u16string_view folder = WithoutSlash(path);
  // Counted among the folders skipped: the look-up picks among folders it
  // cannot read either.
  NotChecked(folder, why, HasReplacement(folder) ? foldersShownAlike_[std::u16string(folder)]++ : 0, true);
}

void CommandHost::RecordHit(const Hit& hit) {
  if (!Reported(hit.path)) return;
  ++summary_.flagged;
  if (hit.pass == MatchPass::Deep) ++summary_.flaggedDeep;
  if (hit.pass == MatchPass::Gif89) ++summary_.flaggedGif89;
  // A hit without a digest cannot be looked up and counts as new. Known hits have already raised
  // flagged, which is why newHits subtracts known.
  if (settings_.baseline != nullptr && !hit.sha256.empty() &&
      settings_.baseline->Knows(hit.nativePath, HexDigits(hit.sha256))) {
    ++summary_.known;
    return;
  }
  // Runs before the record is written, because the JSON record carries the outcome; with text
  // output the messages on err alone tell it.
  const nlohmann::json quarantined = settings_.quarantine != nullptr ? QuarantineHit(hit) : nlohmann::json::object();
  EndProgress();
  settings_.out->Write((settings_.format == HitFormat::Json ? HitJson(hit, quarantined) : HitLine(hit)) + "\n");
}

nlohmann::json CommandHost::QuarantineHit(const Hit& hit) {
  const std::string shown = "'" + EscapeForText(hit.nativePath) + "'";
  QuarantineOutcome outcome;
  if (root_ < roots_.size()) {
    outcome =
        settings_.quarantine->Keep(roots_[root_], hit.nativePath, HexDigits(hit.sha256), Utf8Encode(hit.signature));
  } else {
    outcome.problem = "it lies outside the scanned PATHs";
  }
  if (!outcome.note.empty()) Message("note: " + shown + ": " + EscapeForText(outcome.note));
  if (outcome.kept) {
    ++summary_.quarantined;
    Message("quarantined " + shown + " as '" + EscapeForText(settings_.quarantine->folderPath()) + "/" + outcome.id +
            "'");
    return {{"quarantined", outcome.id}};
  }
  ++summary_.quarantineFailed;
  const std::string problem = outcome.problem + (outcome.inPlace ? "; it stays in place" : "");
  Message("cannot quarantine " + shown + ": " + EscapeForText(problem));
  return {{"quarantined", false}, {"quarantine_error", problem}};
}

void CommandHost::CandidateEnded(std::u16string_view path, std::size_t) {
  if (Arriving(path) != nullptr) inFlight_.pop_front();
}

void CommandHost::NotChecked(std::u16string_view path, SkipReason why, std::size_t nth, bool folder) {
  ++(folder ? summary_.folder(why) : summary_.file(why));
  // The counts above are kept either way; returning here spares the name look-up when nothing is
  // listed.
  if (!settings_.listSkipped) return;
  const std::optional<std::string> native = NativePathOf(path, nth, folder);
  EndProgress();
  if (settings_.format == HitFormat::Json) {
    settings_.out->Write(SkippedJson(path, why, native) + "\n");
  } else {
    settings_.err->Write("skipped (" + std::string(SkipReasonText(why)) +
                         "): " + EscapeForText(native ? *native : Utf8Encode(path)) + "\n");
  }
}

// Paths without U+FFFD are simply encoded. For others the part below the PATH is looked up by its
// number: if the PATH shows as /srv/www, a file x.php in its folder a is sought as a/x.php.
// Without a result, NotChecked prints the path as the walk showed it.
std::optional<std::string> CommandHost::NativePathOf(std::u16string_view path, std::size_t nth, bool folder) {
  if (!HasReplacement(path)) return Utf8Encode(path);  // a valid name decodes and encodes back exactly
  if (root_ >= roots_.size()) return std::nullopt;
  const ScanRoot& root = roots_[root_];
  std::u16string shown = DisplayPath(root.path);
  if (path == shown) return root.path;
  if (shown.back() != u'/') shown += u'/';
  if (!root.isFolder || path.substr(0, shown.size()) != shown) return std::nullopt;
  return nativeNames_.Find(root.path, path.substr(shown.size()), nth,
                           folder ? NativeKind::UnreadableFolder : NativeKind::File);
}

void CommandHost::Message(const std::string& text) {
  EndProgress();
  settings_.err->Write("vestrel-cli: " + text + "\n");
}

void CommandHost::ShowProgress(std::u16string_view path) {
  // A handful of refreshes a second is plenty, and keeps the terminal cheap.
  const auto now = std::chrono::steady_clock::now();
  if (now - lastProgress_ < std::chrono::milliseconds(100)) return;
  lastProgress_ = now;
  // The width is asked each time, so a resized window is followed.
  const std::string counts =
      std::to_string(summary_.candidates) + " checked, " + std::to_string(summary_.flagged) + " flagged";
  settings_.err->Write("\r\033[K" + ProgressLine(counts, Utf8Encode(path), TerminalColumns(STDERR_FILENO)));
  progressShown_ = true;
}

void CommandHost::EndProgress() {
  // Without this test the escape codes would also reach an err that never showed progress, such as
  // a log.
  if (!progressShown_) return;
  settings_.err->Write("\r\033[K");
  progressShown_ = false;
}

}  // namespace vestrel
