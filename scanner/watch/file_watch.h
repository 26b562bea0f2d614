// The watch: checks files below some folders as they are written, moved in
// or made, with the walk's masks, excludes, size limit and deep pass, and
// reports each result at once.
//
// Every folder below the watched folders is watched (but those the
// excludes leave out; links to folders are not followed); a folder that
// appears is watched and then listed, since files may have arrived before
// its watch did. A file is checked once a burst of events for it has ended
// (see file_watch_settling.h). When events were lost (the queue
// overflowed), every watched folder is walked again and checked whole.
// Memory grows with the number of watched folders and of files waiting to
// be checked (bounded); a folder that cannot be watched is reported, and
// reaching the user's limit of watches ends the watch with an error rather
// than watching less.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "scanner/search/signature_search.h"
#include "scanner/walk/file_type_filter.h"
#include "scanner/walk/folder_scanner.h"
#include "scanner/walk/scan_host.h"
#include "scanner/watch/file_watch_events.h"
#include "scanner/watch/file_watch_filter.h"
#include "scanner/watch/file_watch_settling.h"

namespace vestrel {

struct WatchSettings {
  // The watched folders, as they are shown (folder paths; each once).
  std::vector<std::string> roots;
  // The walk's settings: excludes, size limit, deep pass, links; jobs for
  // the walks of a rescan.
  ScanOptions scan;
  // How long a file must go without events before it is checked, and the
  // longest a burst of writes puts its check off.
  std::chrono::milliseconds quiet{100};
  std::chrono::milliseconds longest{5000};
  // Files waiting to be checked at most (see SettlingFiles).
  std::size_t waitingFiles = 16384;
  // Walk and check every watched folder once the watches are in place.
  bool scanFirst = false;
};

// What the watch reports, on the thread that runs it.
class WatchHost {
 public:
  virtual ~WatchHost() = default;
  // True when the watch should end (its output failed).
  virtual bool Failed() { return false; }
  // Every folder is watched now (the count), and the events are waited for.
  virtual void Watching(std::size_t folders) { (void)folders; }
  // Everything was walked and checked again (after lost events, or first).
  virtual void Rescanning(std::string_view reason) { (void)reason; }
  virtual void Checked(std::u16string_view path, WatchTrigger trigger) = 0;
  virtual void Flagged(const Hit& hit, WatchTrigger trigger) = 0;
  // A file that was not checked (or not wholly), or a folder that is not
  // watched or could not be read; nativePath when known.
  virtual void NotChecked(std::u16string_view path, const std::optional<std::string>& nativePath, SkipReason why,
                          WatchTrigger trigger, bool folder) = 0;
};

class Watcher {
 public:
  // The filter's masks and the index outlive the watcher.
  Watcher(WatchEventSource& source, WatchHost& host, const SignatureIndex& index, const FileTypeFilter& candidates,
          WatchSettings settings);
  ~Watcher();

  // Watches until stop is set (by a signal handler). Empty after a stop;
  // otherwise why the watch cannot go on (the limit of watches reached,
  // events that cannot be read).
  std::string Run(const std::atomic<bool>& stop);

  std::size_t watchedFolders() const { return folders_.size(); }

 private:
  struct Folder {
    std::size_t root = 0;
    std::string path;       // native
    std::string belowRoot;  // native, "" for the root, else "a/b"
  };
  struct Root {
    std::string path;
    std::shared_ptr<const std::string> realPath;  // "" when unknown: nothing is inside
  };

  // Watches the folder and every folder below it; with listFiles, the
  // candidates in them wait to be checked with this trigger. False with
  // fatal_ set when the watch limit is reached.
  bool AddTree(std::size_t root, const std::string& path, const std::string& belowRoot, bool listFiles,
               WatchTrigger trigger);
  void ForgetTree(const std::string& path);
  // Every watch set again, every file checked.
  bool Rescan(std::string_view reason);
  bool Handle(const WatchEvent& event, SettlingFiles::Clock::time_point now);
  // A candidate's event: it waits for its burst to end.
  void Consider(std::size_t root, const std::string& path, std::optional<WatchTrigger> trigger,
                SettlingFiles::Clock::time_point now);
  void CheckDue(SettlingFiles::Clock::time_point now);
  void Check(const SettlingFiles::Settled& file);
  std::u16string Shown(const std::string& nativePath) const;
  bool Stopping() { return stop_->load() || host_.Failed(); }

  WatchEventSource& source_;
  WatchHost& host_;
  const SignatureIndex& index_;
  const FileTypeFilter& candidates_;
  WatchSettings settings_;
  WatchFilter filter_;
  SettlingFiles settling_;
  std::vector<Root> roots_;
  std::unordered_map<int, Folder> folders_;
  const std::atomic<bool>* stop_ = nullptr;
  std::string fatal_;
};

}  // namespace vestrel
