/*
 * Runs file checks on worker threads over a ring of slots and hands the results back in hand-over
 * order. Three counters that only grow, with taken_ <= claimed_ <= submitted_, tell which slots
 * await a worker, are being checked or await the walk. Submit fills the next slot, Work claims the
 * oldest unclaimed one and checks it with the lock released, and TakeOldest frees the oldest once
 * it is done.
 */
#include "scanner/walk/check_pool.h"

#include <algorithm>

namespace vestrel {

// A capacity of 0 becomes 1, since slots are found modulo the ring's size.
CheckPool::CheckPool(const SignatureIndex& index, unsigned workers, std::size_t capacity, std::int64_t sizeLimit,
                     const DeepSignatures* deep)
    : index_(index), sizeLimit_(sizeLimit), deep_(deep), slots_(std::max<std::size_t>(capacity, 1)) {
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

// A worker finishes the file in hand before it sees stopping_; files not yet claimed are dropped
// unchecked.
CheckPool::~CheckPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  workReady_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool CheckPool::Full() {
  const std::lock_guard lock(mutex_);
  return submitted_ - taken_ == slots_.size();
}

bool CheckPool::Empty() {
  const std::lock_guard lock(mutex_);
  return submitted_ == taken_;
}

void CheckPool::Submit(std::string nativePath, CandidateEntry entry, CandidateFolder folder) {
  {
    const std::lock_guard lock(mutex_);
    Slot& slot = slots_[submitted_ % slots_.size()];
    slot.nativePath = std::move(nativePath);
    slot.entry = entry;
    slot.folder = std::move(folder);
    // The slot's last file left this true; uncleared, it would pass the old result off as this
    // file's.
    slot.done = false;
    ++submitted_;
  }
  workReady_.notify_one();
}

std::optional<CandidateCheck> CheckPool::TakeOldest(bool wait) {
  std::unique_lock lock(mutex_);
  Slot& slot = slots_[taken_ % slots_.size()];
  if (wait) {
    oldestDone_.wait(lock, [&] { return slot.done; });
  } else if (!slot.done) {
    return std::nullopt;
  }
  ++taken_;
  return slot.result;
}

std::size_t CheckPool::CheckedInARow() const {
  std::size_t checked = 0;
  while (taken_ + checked < submitted_ && slots_[(taken_ + checked) % slots_.size()].done) ++checked;
  return checked;
}

void CheckPool::WaitForOldest(std::size_t count) {
  std::unique_lock lock(mutex_);
  // Capped at what is in flight: 64 asked with 10 in flight waits for 10, where 64 would never
  // come.
  walkWantsChecked_ = std::max<std::size_t>(1, std::min<std::size_t>(count, submitted_ - taken_));
  oldestDone_.wait(lock, [&] { return CheckedInARow() >= walkWantsChecked_; });
  walkWantsChecked_ = 0;
}

void CheckPool::Work() {
  std::string nativePath;
  CandidateFolder folder;
  for (;;) {
    std::uint64_t number;
    CandidateEntry entry;
    {
      std::unique_lock lock(mutex_);
      workReady_.wait(lock, [&] { return stopping_ || claimed_ < submitted_; });
      if (stopping_) return;
      number = claimed_++;
      // Moved out under the lock, so the check runs without touching the ring.
      nativePath = std::move(slots_[number % slots_.size()].nativePath);
      entry = slots_[number % slots_.size()].entry;
      folder = std::move(slots_[number % slots_.size()].folder);
    }
    CandidateCheck result =
        CheckCandidateFile(nativePath, index_, sizeLimit_, deep_, FirstPassPrefilter::Use, entry, &folder);
    folder.folder.reset();  // the walk may have left the folder: it closes with its last file
    bool wake;
    {
      const std::lock_guard lock(mutex_);
      Slot& slot = slots_[number % slots_.size()];
      slot.result = std::move(result);
      slot.done = true;
      // Only the walk waits: for the oldest file, or for the oldest few.
      wake = walkWantsChecked_ > 0 ? CheckedInARow() >= walkWantsChecked_ : number == taken_;
    }
    if (wake) oldestDone_.notify_one();
  }
}

}  // namespace vestrel
