/*
 * Records the callbacks of a scan so that a test can check them afterwards. Each callback updates
 * its own field, and all but the last also write a transcript line through Log when keepTranscript
 * is set. Folder events and found or stopped candidates go to one transcript, and the other
 * candidate events and hits to a second, so order is kept within each but not between them.
 */
#include "tests/support/recording_host.h"

#include "scanner/files/digest.h"

namespace vestrel::test_support {

void RecordingHost::Log(std::vector<std::string>& stream, const std::string& what, std::u16string_view text) {
  if (keepTranscript) stream.push_back(what + " " + Utf8Encode(text));
}

void RecordingHost::FolderEntered(std::u16string_view path) {
  ++foldersEntered;
  Log(lines, "folder", path);
  // The hook runs last, so it already sees this folder counted and logged.
  if (onFolder) onFolder(path);
}

void RecordingHost::CandidateFound(std::u16string_view path) {
  shown.emplace_back(path);
  Log(lines, "candidate", path);
  if (onCandidate) onCandidate(path);
}

void RecordingHost::CandidateStopped(std::u16string_view path) {
  stopped.emplace_back(path);
  Log(lines, "stopped", path);
}

void RecordingHost::CandidateLoaded(std::u16string_view path) {
  loaded.emplace_back(path);
  Log(results, "loaded", path);
  if (onLoaded) onLoaded(path);
}

void RecordingHost::CandidateSkipped(std::u16string_view path, SkipReason why) {
  skipped.emplace_back(Utf8Encode(path), why);
  // The reason is logged as its number, so reordering SkipReason changes transcripts.
  Log(results, "skipped " + std::to_string(static_cast<int>(why)), path);
}

void RecordingHost::CandidatePartlyChecked(std::u16string_view path, SkipReason why) {
  partlyChecked.emplace_back(Utf8Encode(path), why);
  Log(results, "partly " + std::to_string(static_cast<int>(why)), path);
}

void RecordingHost::FolderSkipped(std::u16string_view path, SkipReason why) {
  foldersSkipped.emplace_back(Utf8Encode(path), why);
  Log(lines, "folder skipped " + std::to_string(static_cast<int>(why)), path);
}

void RecordingHost::RecordHit(const Hit& hit) {
  hits.push_back(hit);
  Log(results, "hit",
      hit.Entry() + (hit.pass == MatchPass::Gif89 ? u" gif89" : u"") + u" " + Utf8Decode(LowerHex(hit.sha256)));
}

void RecordingHost::CandidateEnded(std::u16string_view path, std::size_t hitCount) {
  endedCounts.push_back(hitCount);
  Log(results, "ended " + std::to_string(hitCount), path);
}

void RecordingHost::ScanEnded(std::size_t hitCount) { scanEnded = hitCount; }

}  // namespace vestrel::test_support
