/*
 * Checks files on worker threads and hands the results back in submission order. Submit puts a
 * path in a ring of slots, a worker in Work claims it and writes the result into the same slot,
 * and TakeOldest frees that slot. Callers ask Full before Submit and Empty before TakeOldest,
 * since neither tests this itself.
 */
#include "scanner/check_pool.h"

#include <algorithm>

namespace vestrel {

CheckPool::CheckPool(const SignatureIndex& index, unsigned workers, std::size_t capacity)
    : index_(index), slots_(std::max<std::size_t>(capacity, 1)) {
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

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
  // The counters only grow. With 4 slots, 9 submitted and 5 taken, the ring is full: number 9
  // would land in slot 1, still held by number 5.
  return submitted_ - taken_ == slots_.size();
}

bool CheckPool::Empty() {
  const std::lock_guard lock(mutex_);
  return submitted_ == taken_;
}

void CheckPool::Submit(std::string nativePath) {
  {
    const std::lock_guard lock(mutex_);
    Slot& slot = slots_[submitted_ % slots_.size()];
    slot.nativePath = std::move(nativePath);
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

void CheckPool::Work() {
  std::string nativePath;
  for (;;) {
    std::uint64_t number;
    {
      std::unique_lock lock(mutex_);
      workReady_.wait(lock, [&] { return stopping_ || claimed_ < submitted_; });
      // Stopping wins over waiting paths: unclaimed ones are dropped, while a check under way
      // finishes before join returns.
      if (stopping_) return;
      number = claimed_++;
      nativePath = std::move(slots_[number % slots_.size()].nativePath);
    }
    CandidateCheck result = CheckCandidateFile(nativePath, index_);
    bool oldest;
    {
      const std::lock_guard lock(mutex_);
      Slot& slot = slots_[number % slots_.size()];
      slot.result = std::move(result);
      slot.done = true;
      oldest = number == taken_;
    }
    // Only the walk waits, and only for the oldest file.
    if (oldest) oldestDone_.notify_one();
  }
}

}  // namespace vestrel
