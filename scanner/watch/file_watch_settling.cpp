/*
 * Holds changed files back until their events pause. Touch keeps a list ordered by the last
 * counted event, and a map from path to list node; TakeDue takes from the front, and NextDue reads
 * the front. The order holds only if callers pass times that never go backwards.
 */
#include "scanner/watch/file_watch_settling.h"

namespace vestrel {

SettlingFiles::SettlingFiles(Clock::duration quiet, Clock::duration longest, std::size_t capacity)
    : quiet_(quiet), longest_(longest), capacity_(capacity == 0 ? 1 : capacity) {}

void SettlingFiles::Touch(std::size_t root, const std::string& path, std::optional<WatchTrigger> trigger,
                          Clock::time_point now) {
  const auto found = byPath_.find(path);
  if (found == byPath_.end()) {
    if (!trigger) return;
    order_.push_back({path, root, *trigger, now, now});
    byPath_.emplace(path, std::prev(order_.end()));
    return;
  }
  Waiting& waiting = *found->second;
  if (trigger) waiting.trigger = *trigger;
  // A burst that has lasted `longest` keeps its place: it is due a quiet
  // period after the last event that counted, whatever follows.
  if (now - waiting.first >= longest_) return;
  waiting.last = now;
  // Splicing moves the node itself, so the iterator kept in byPath_ stays valid.
  order_.splice(order_.end(), order_, found->second);
}

std::vector<SettlingFiles::Settled> SettlingFiles::TakeDue(Clock::time_point now) {
  std::vector<Settled> due;
  // With capacity 2 and three files waiting, the first leaves early.
  while (!order_.empty() && (order_.front().last + quiet_ <= now || order_.size() > capacity_)) {
    Waiting& front = order_.front();
    due.push_back({front.root, std::move(front.path), front.trigger});
    // front.path has been moved from by now, so the key is read from due.
    byPath_.erase(due.back().path);
    order_.pop_front();
  }
  return due;
}

std::optional<SettlingFiles::Clock::time_point> SettlingFiles::NextDue() const {
  if (order_.empty()) return std::nullopt;
  return order_.front().last + quiet_;
}

}  // namespace vestrel
