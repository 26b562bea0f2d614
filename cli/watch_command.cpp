/*
 * Runs a folder watch from the command line until a signal or a failure ends it. Parsing fills a
 * WatchOptions, and the subcommand's callback passes it to RunWatch, which prepares the scan, then
 * gives a Watcher an inotify source, the settings and a WatchReport. The Watcher calls back into
 * the report, which writes records and adds to the counts that the closing summary is made from.
 * Records and summary share two RecordOutputs, and a failure of either turns the exit status into
 * an error.
 */
#include "cli/watch_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "cli/file_digest.h"
#include "cli/output_format.h"
#include "cli/scan_command.h"
#include "cli/standard_streams.h"
#include "cli/stop_signals.h"

namespace vestrel {
namespace {

constexpr int kExitStopped = 0;
constexpr int kExitError = 2;

// The scan's record (one JSON object on one line) with the trigger as its
// last key, so readers of scan output read these too.
std::string WithTrigger(std::string record, WatchTrigger trigger) {
  // Needs an object with at least one key, as a comma follows: {"a":1} becomes
  // {"a":1,"trigger":"rescan"}. The caller adds the newline afterwards, since one at the end here
  // would be popped in place of the brace.
  record.pop_back();  // its closing "}"
  return record + ",\"trigger\":\"" + WatchTriggerName(trigger) + "\"}";
}

struct WatchOptions {
  std::shared_ptr<SharedScanOptions> shared;
  bool scanFirst = false;
  unsigned quietMs = 100;
};

// Writes to stderr directly, so it works before the RecordOutputs exist and can still be tried
// after one of them has failed.
void Fail(const std::string& message) { std::fprintf(stderr, "vestrel-cli: %s\n", message.c_str()); }

int RunWatch(const WatchOptions& options) {
  std::optional<PreparedScan> prepared = PrepareSharedScan(*options.shared);
  if (!prepared) return kExitError;
  WatchSettings settings;
  for (const ScanRoot& root : prepared->roots) {
    // One root that is not a folder refuses the whole watch, before any inotify source is made.
    if (!root.isFolder) {
      Fail("'" + EscapeForText(root.path) + "' is not a folder: watch takes folders");
      return kExitError;
    }
    settings.roots.push_back(root.path);
  }
  settings.scan = prepared->scan;
  settings.quiet = std::chrono::milliseconds(options.quietMs);
  settings.scanFirst = options.scanFirst;

  std::string error;
  std::unique_ptr<WatchEventSource> source = MakeInotifySource(error);
  if (!source) {
    Fail(error);
    return kExitError;
  }
  RecordOutput out(STDOUT_FILENO, "standard output");
  RecordOutput err(STDERR_FILENO, "standard error");
  // A stream closed at start may by now be /dev/null, where writes succeed and hits would vanish,
  // so the remembered state is asked.
  if (StandardOutputClosed()) {
    Fail("cannot write to standard output: it is closed");
    return kExitError;
  }
  // Lives until the return, so SIGPIPE stays ignored while the summary is written and a second
  // signal still ends the process.
  const StopSignals signals;
  WatchReport::Settings reportSettings;
  reportSettings.out = &out;
  reportSettings.err = &err;
  reportSettings.json = prepared->json;
  reportSettings.quiet = prepared->quiet;
  reportSettings.listVanished = prepared->listSkipped;
  // Points into prepared, which is declared earlier and so outlives the report.
  reportSettings.baseline = prepared->baseline ? &*prepared->baseline : nullptr;
  WatchReport report(reportSettings);
  Watcher watcher(*source, report, prepared->compiled->index(), prepared->candidates, settings);
  const auto start = std::chrono::steady_clock::now();
  const std::string failure = watcher.Run(StopSignals::requested());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Asked before the watcher's own failure, so an output error is the one named when both are set.
  // Neither case prints a summary.
  if (report.Failed()) {
    Fail((out.failed() ? out : err).Problem() + "; the watch was stopped");
    return kExitError;
  }
  if (!failure.empty()) {
    Fail(EscapeForText(failure));
    return kExitError;
  }
  if (!prepared->quiet) err.Write(SummaryText(report.summary(), prepared->source, seconds, true));
  if (prepared->json && !prepared->quiet) out.Write(SummaryJson(report.summary(), prepared->source, true));
  // Closing can bring up a write error not seen before, so status 0 waits for it.
  if (!out.Close() || err.failed()) {
    Fail((out.failed() ? out : err).Problem());
    return kExitError;
  }
  return kExitStopped;
}

}  // namespace

void WatchReport::Message(const std::string& text) { settings_.err->Write("vestrel-cli: " + text + "\n"); }

void WatchReport::Watching(std::size_t folders) {
  summary_.folders = folders;
  if (!settings_.quiet) Message("watching " + std::to_string(folders) + (folders == 1 ? " folder" : " folders"));
}

void WatchReport::Rescanning(std::string_view reason) {
  // Said even with --quiet: lost events are worth knowing of.
  Message("checking every file below the watched folders: " + std::string(reason));
}

// NotChecked relies on this count: a file checked in part adds one candidate here and only its
// skip reason there.
void WatchReport::Checked(std::u16string_view, WatchTrigger) {
  ++summary_.candidates;
  ++summary_.loaded;
}

void WatchReport::Flagged(const Hit& hit, WatchTrigger trigger) {
  ++summary_.flagged;
  if (hit.pass == MatchPass::Deep) ++summary_.flaggedDeep;
  // A hit without a digest cannot be compared with the baseline and is always printed. A known one
  // still counts as flagged: one such hit gives flagged 1, known 1 and no record.
  if (settings_.baseline != nullptr && !hit.sha256.empty() &&
      settings_.baseline->Knows(hit.nativePath, HexDigits(hit.sha256))) {
    ++summary_.known;
    return;
  }
  settings_.out->Write((settings_.json ? WithTrigger(HitJson(hit), trigger) : HitLine(hit)) + "\n");
}

void WatchReport::NotChecked(std::u16string_view path, const std::optional<std::string>& nativePath, SkipReason why,
                             WatchTrigger trigger, bool folder) {
  if (folder) {
    ++summary_.folder(why);
  } else {
    // Checked in part: counted among the checked files already.
    if (why != SkipReason::DeepViewTruncated) ++summary_.candidates;
    ++summary_.file(why);
  }
  // A file made and deleted at once (an editor's, an upload's temporary)
  // cannot be run from where it was: counted, named on request.
  if (why == SkipReason::Vanished && !settings_.listVanished) return;
  // JSON skip records go to standard output among the hits, text ones to standard error; --quiet
  // silences neither.
  if (settings_.json) {
    settings_.out->Write(WithTrigger(SkippedJson(path, why, nativePath), trigger) + "\n");
  } else {
    settings_.err->Write("skipped (" + std::string(SkipReasonText(why)) +
                         "): " + EscapeForText(nativePath ? *nativePath : Utf8Encode(path)) + "\n");
  }
}

void AddWatchCommand(CLI::App& app, int* exitStatus) {
  auto options = std::make_shared<WatchOptions>();
  CLI::App* watch = app.add_subcommand(
      "watch", "Check files below folders as they are written, moved in or made (inotify), until stopped");
  watch->footer(
      "Hits are printed at once; with --json each record has a \"trigger\": close_write, moved_to, create or "
      "rescan. SIGINT or SIGTERM ends the watch with a summary. Exit status: 0 stopped by a signal, 2 usage "
      "error, or the watch could not go on (a PATH that cannot be watched or is gone, the limit of inotify "
      "watches reached, output that could not be written).");
  options->shared = AddSharedScanOptions(watch, "Folders to watch, with every folder below them");
  watch->add_flag("--scan-first", options->scanFirst,
                  "Check every file below the PATHs once the watches are set (the records' trigger: rescan)");
  watch
      ->add_option("--debounce", options->quietMs,
                   "Check a file once it has had no event for MS milliseconds (a burst of writes is checked "
                   "once; a file written without a pause is checked after 5 seconds all the same)")
      ->capture_default_str()
      ->check(CLI::Range(0u, 60000u))
      ->type_name("MS");
  // Runs during parsing, after this function has returned: the captured shared_ptr keeps the
  // options alive, while exitStatus must be kept valid by the caller.
  watch->callback([options, exitStatus] { *exitStatus = RunWatch(*options); });
}

}  // namespace vestrel
