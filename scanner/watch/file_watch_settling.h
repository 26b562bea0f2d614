// The files the watch has seen change, each waiting for its burst of writes
// to end: a file is checked once it has been quiet for a while, not once a
// write. A file written without a pause is checked all the same once its
// burst has lasted `longest`, so a writer cannot put the check off for good.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "scanner/watch/file_watch_events.h"

namespace vestrel {

class SettlingFiles {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settled {
    std::size_t root = 0;  // the watched PATH it lies in
    std::string path;      // native path
    WatchTrigger trigger = WatchTrigger::CloseWrite;
  };

  // quiet: how long a file must go without events; longest: the longest a
  // burst is waited out; capacity: files waiting at most (more, and the
  // longest-waiting is due at once, so memory stays bounded in a flood and
  // no file is dropped).
  SettlingFiles(Clock::duration quiet, Clock::duration longest, std::size_t capacity);

  // An event for the file: its burst starts or goes on, and the trigger
  // becomes the latest one. Without a trigger (a write, the file still
  // open) only a burst already waiting goes on.
  void Touch(std::size_t root, const std::string& path, std::optional<WatchTrigger> trigger, Clock::time_point now);

  // The files that are due, the longest-waiting first; they are forgotten.
  std::vector<Settled> TakeDue(Clock::time_point now);

  // When the next file is due; nothing when none is waiting.
  std::optional<Clock::time_point> NextDue() const;

  std::size_t size() const { return byPath_.size(); }

 private:
  struct Waiting {
    std::string path;
    std::size_t root = 0;
    WatchTrigger trigger = WatchTrigger::CloseWrite;
    Clock::time_point first, last;
  };
  Clock::duration quiet_, longest_;
  std::size_t capacity_;
  // By the time of the last event that counts, the oldest first: the front
  // is always the next due.
  std::list<Waiting> order_;
  std::unordered_map<std::string, std::list<Waiting>::iterator> byPath_;
};

}  // namespace vestrel
