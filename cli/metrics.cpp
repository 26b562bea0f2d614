/*
 * Turns the figures of one finished scan into Prometheus text and writes it to a file for
 * node_exporter's textfile collector. MetricsText builds the whole text in memory through a
 * Writer, which repeats the same site and root labels on each sample, and WriteMetricsFile hands
 * such a text to the safe writer in one piece. MetricsFileProblem looks only at the name and its
 * folder and writes nothing, so it can be asked before there is any text.
 */
#include "cli/metrics.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/output_format.h"
#include "scanner/scanner.h"

namespace vestrel {
namespace {

// A label value as the format writes it: backslash, double quote and line
// feed escaped; a name that is not UTF-8 shows U+FFFD for its bad bytes.
std::string LabelValue(const std::string& text) {
  std::string escaped;
  // Going byte by byte is enough: in UTF-8 no byte of a longer sequence equals a backslash, a
  // quote or a line feed.
  for (const char c : Utf8Encode(Utf8Decode(text))) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '"') escaped += "\\\"";
    else if (c == '\n') escaped += "\\n";
    else escaped += c;
  }
  return escaped;
}

// "too large" -> "too_large": label values that read well in queries.
std::string ReasonLabel(SkipReason why) {
  std::string text(SkipReasonText(why));
  for (char& c : text) c = c == ' ' ? '_' : c;
  return text;
}

// Collects the text in order. Family must be called before the samples of its name, and those
// samples must follow it without another family between them, as the format wants. The common
// labels are fixed at construction.
class Writer {
 public:
  explicit Writer(const MetricsLabels& labels) {
    // The comma belongs to the site label, so an empty site leaves just root="/x" and a set one
    // gives site="a",root="/x".
    if (!labels.site.empty()) common_ += "site=\"" + LabelValue(labels.site) + "\",";
    std::string roots;
    // Several roots share one label value: /a and /b give root="/a /b".
    for (const std::string& root : labels.roots) roots += (roots.empty() ? "" : " ") + root;
    common_ += "root=\"" + LabelValue(roots) + "\"";
  }

  void Family(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // Writes one line, name{labels} value. extraLabels goes in as it stands, so its values must
  // already be escaped. The value must fit std::int64_t for the cast to be defined; 3 prints as
  // "3" and 0.25 as "0.250000".
  void Sample(const char* name, double value, const std::string& extraLabels = {}) {
    char number[64];
    // Counts and times in whole seconds exactly, a duration to the microsecond.
    std::snprintf(number, sizeof number,
                  value == static_cast<double>(static_cast<std::int64_t>(value)) ? "%.0f" : "%.6f", value);
    text_ += std::string(name) + "{" + common_ + (extraLabels.empty() ? "" : "," + extraLabels) + "} " + number + "\n";
  }
  void One(const char* name, const char* type, const char* help, double value) {
    Family(name, type, help);
    Sample(name, value);
  }
  std::string text() const { return text_; }

 private:
  std::string common_;
  std::string text_;
};

}  // namespace

std::string MetricsText(const ScanFigures& figures, const MetricsLabels& labels) {
  const ScanSummary& s = *figures.summary;
  Writer out(labels);
  out.One("vestrel_scan_timestamp_seconds", "gauge", "When the last scan ended (Unix time).",
          static_cast<double>(figures.endedAt));
  out.One("vestrel_scan_complete", "gauge",
          "1 when the last scan checked every file and folder whole and was not interrupted, else 0.",
          figures.complete ? 1 : 0);
  out.One("vestrel_scan_exit_status", "gauge",
          "Exit status of the last scan (0 clean, 1 new hits, 2 error, 3 incomplete, 130 interrupted).",
          figures.exitStatus);
  out.One("vestrel_scan_duration_seconds", "gauge", "How long the last scan's walk took.", figures.seconds);
  out.One("vestrel_scan_signatures", "gauge", "Signatures the last scan searched for.",
          static_cast<double>(figures.signatures));
  out.One("vestrel_scan_folders", "gauge", "Folders the last scan entered.", static_cast<double>(s.folders));
  out.One("vestrel_scan_candidates", "gauge", "Files that matched the masks.", static_cast<double>(s.candidates));
  out.One("vestrel_scan_files_checked", "gauge", "Files whose text was read and searched.",
          static_cast<double>(s.loaded));
  out.Family("vestrel_scan_files_skipped", "gauge",
             "Files not checked, or not wholly (deep_view_truncated), by reason.");
  // The index doubles as the SkipReason value, so the reasons must run from 0 to kSkipReasonCount
  // - 1. A reason with no files still gets its sample, with 0, so its series does not come and go
  // between scans.
  for (std::size_t i = 0; i < kSkipReasonCount; ++i) {
    const auto why = static_cast<SkipReason>(i);
    // This reason concerns folders and is written in the next family. Vanished appears in both,
    // once from the files' counts and once from the folders'.
    if (why == SkipReason::FolderUnreadable) continue;
    out.Sample("vestrel_scan_files_skipped", static_cast<double>(s.files[i]), "reason=\"" + ReasonLabel(why) + "\"");
  }
  out.Family("vestrel_scan_folders_skipped", "gauge", "Folders not read (whole), by reason.");
  for (const SkipReason why : {SkipReason::FolderUnreadable, SkipReason::Vanished}) {
    out.Sample("vestrel_scan_folders_skipped", static_cast<double>(s.folder(why)),
               "reason=\"" + ReasonLabel(why) + "\"");
  }
  out.Family("vestrel_scan_hits", "gauge", "Hits of the last scan by pass, those the baseline knows included.");
  // The first pass has no counter of its own and gets what the other two leave: 10 flagged with 3
  // deep and 2 gif89 gives 5. The three samples thus add up to flagged.
  const std::size_t firstPass = s.flagged - s.flaggedDeep - s.flaggedGif89;
  out.Sample("vestrel_scan_hits", static_cast<double>(firstPass), "pass=\"first\"");
  out.Sample("vestrel_scan_hits", static_cast<double>(s.flaggedGif89), "pass=\"gif89\"");
  out.Sample("vestrel_scan_hits", static_cast<double>(s.flaggedDeep), "pass=\"deep\"");
  out.One("vestrel_scan_known_hits", "gauge", "Hits the baseline knows (accepted): not reported.",
          static_cast<double>(s.known));
  // Known hits are part of flagged, so 5 flagged with 2 known leaves 3 new.
  out.One("vestrel_scan_new_hits", "gauge", "Hits the baseline does not know: each needs a person's look.",
          static_cast<double>(s.flagged - s.known));
  return out.text();
}

std::string MetricsFileProblem(const std::string& file) {
  if (!file.ends_with(".prom") || file.ends_with("/.prom")) {
    return "the name must end in '.prom' (node_exporter's textfile collector reads only those)";
  }
  const std::size_t slash = file.rfind('/');
  // "a.prom" lies in ".", "/a.prom" in "/" and "/var/m/a.prom" in "/var/m". Without the middle
  // case the root folder would come out as an empty path, on which stat fails.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  struct stat st {};
  // stat follows links, so a symbolic link to a folder is accepted.
  if (::stat(folder.c_str(), &st) != 0) return "its folder: " + std::string(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return "its folder is not a folder";
  return {};
}

std::string WriteMetricsFile(const std::string& file, const std::string& text) {
  WriteOptions options;
  // Readable by everyone, since the collector may run as another user than the scan; only the
  // owner may write.
  options.mode = 0644;
  options.exactMode = true;
  const FileWrite written = WriteFileSafely(file, text, options);
  return written.ok() ? std::string() : written.Problem();
}

}  // namespace vestrel
