// Worker threads that load and check candidate files for the walk, so reading
// and searching run in parallel while the walk stays on its own thread and
// sees the results in the order it handed the files over.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scanner/search/signature_search.h"
#include "scanner/walk/candidate_file.h"

namespace vestrel {

class CheckPool {
 public:
  // At most capacity files are in flight (handed over and not yet taken
  // back): that bounds the memory whatever the size of the tree.
  // deep: the deep pass's signatures, or null for none.
  CheckPool(const SignatureIndex& index, unsigned workers, std::size_t capacity, std::int64_t sizeLimit = kSizeLimit,
            const DeepSignatures* deep = nullptr);
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  bool Full();
  bool Empty();
  // Hands one file to the workers (see CheckCandidateFile for folder: the
  // pool holds the folder open until the file is checked). The pool must not
  // be full.
  void Submit(std::string nativePath, CandidateEntry entry = CandidateEntry::Unknown, CandidateFolder folder = {});
  // The result of the oldest file not yet taken, in hand-over order. With
  // wait, blocks until that file is checked; without, nullopt if it is not
  // yet. The pool must not be empty.
  std::optional<CandidateCheck> TakeOldest(bool wait);
  // Blocks until the oldest count files not yet taken (or all of them, if
  // fewer are in flight) are checked. Waiting for several at once wakes the
  // walk once for all of them.
  void WaitForOldest(std::size_t count);
  std::size_t capacity() const { return slots_.size(); }

 private:
  struct Slot {
    std::string nativePath;
    CandidateEntry entry = CandidateEntry::Unknown;
    CandidateFolder folder;
    CandidateCheck result;
    bool done = false;
  };

  void Work();
  // How many of the oldest files are checked, in a row. Under the lock.
  std::size_t CheckedInARow() const;

  const SignatureIndex& index_;
  std::int64_t sizeLimit_;
  const DeepSignatures* deep_;
  std::vector<Slot> slots_;  // a ring: file number n lives in slots_[n % size]
  std::uint64_t submitted_ = 0;
  std::uint64_t claimed_ = 0;
  std::uint64_t taken_ = 0;
  std::size_t walkWantsChecked_ = 0;  // what WaitForOldest waits for; 0 when it does not
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable oldestDone_;
  std::vector<std::thread> threads_;
};

}  // namespace vestrel
