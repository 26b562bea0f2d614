/*
 * Decides with one Hyperscan scan whether a text could hold a trigger or all the keys of some
 * signature, and stops at the first that does. The constructor numbers the distinct keys, links
 * each to the signatures that need it, and compiles triggers and keys into one database. Reason
 * scans with it, and OnMatch counts keys per signature. Whatever prevents a scan gives kAlways, so
 * failure never reads as "no match". Scratch space and counters are per thread and outlive a call,
 * so each call must leave the counters at zero.
 */
#include "scanner/byte_key_matcher.h"

#include <hs/hs.h>

#include <atomic>
#include <climits>
#include <map>

#include "scanner/compiled_database_cache.h"

namespace vestrel {
namespace {

// Starts at 1, so that the 0 in a new ThreadScratch equals no database's number.
std::atomic<unsigned long> nextGeneration{1};

// One scan's state: the keys seen so far and, per signature, how many of
// its keys; the scan stops at a trigger or at the first signature whose keys
// have all been seen.
struct ScanState {
  unsigned int triggerCount;
  const std::vector<std::vector<std::uint32_t>>& signaturesOfKey;
  const std::vector<std::uint32_t>& keysNeeded;
  std::vector<std::uint32_t>& keysFound;
  std::vector<std::uint32_t>& keysSeen;  // per signature
  long reason = -1;
};

// Ids below triggerCount are triggers, the rest keys. With 2 triggers and signatures {ab, cd} and
// {cd}, "cd" has id 3, so key 1; signature 0 then has 1 of 2, signature 1 has 1 of 1, and the
// reason is 2 + 1 = 3.
int OnMatch(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* context) {
  auto& state = *static_cast<ScanState*>(context);
  if (id < state.triggerCount) {
    state.reason = id;
    return 1;
  }
  const std::uint32_t key = id - state.triggerCount;
  state.keysFound.push_back(key);  // once each: single-match patterns
  for (const std::uint32_t signature : state.signaturesOfKey[key]) {
    if (++state.keysSeen[signature] == state.keysNeeded[signature]) {
      state.reason = static_cast<long>(state.triggerCount + signature);
      return 1;
    }
  }
  return 0;
}

// One scratch space per thread, grown for whichever database it serves.
struct ThreadScratch {
  hs_scratch_t* scratch = nullptr;
  unsigned long generation = 0;
  ~ThreadScratch() { hs_free_scratch(scratch); }
};

}  // namespace

struct ByteKeyMatcher::Database {
  hs_database_t* database = nullptr;
  unsigned long generation = nextGeneration.fetch_add(1);
  ~Database() { hs_free_database(database); }
};

ByteKeyMatcher::ByteKeyMatcher(const std::vector<std::string>& triggers,
                               const std::vector<std::vector<std::string>>& keysOfSignature,
                               const std::vector<bool>& never, const std::string& cacheFolder) {
  std::map<std::string, std::uint32_t> keyIds;
  std::vector<std::string> keys;
  keysNeeded_.resize(keysOfSignature.size());
  for (std::uint32_t i = 0; i < keysOfSignature.size(); ++i) {
    // A skipped signature keeps its index, so reasons still count from the caller's list.
    if (i < never.size() && never[i]) continue;
    if (keysOfSignature[i].empty()) {
      passesEverything_ = true;
      return;
    }
    for (const std::string& key : keysOfSignature[i]) {
      const auto [it, added] = keyIds.emplace(key, static_cast<std::uint32_t>(keys.size()));
      if (added) {
        keys.push_back(key);
        signaturesOfKey_.emplace_back();
      }
      auto& owners = signaturesOfKey_[it->second];
      // Signatures are visited in rising order, so a repeat of i can only be the last owner.
      if (owners.empty() || owners.back() != i) {  // a key twice in one signature counts once
        owners.push_back(i);
        ++keysNeeded_[i];
      }
    }
  }

  patterns_ = triggers;
  triggerCount_ = patterns_.size();
  patterns_.insert(patterns_.end(), keys.begin(), keys.end());
  if (patterns_.empty()) return;  // nothing can be present
  DatabaseRecipe recipe;
  recipe.literals = true;
  recipe.patterns = patterns_;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    // Without single match, one key occurring twice would count as two different keys.
    recipe.flags.push_back(HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH);
    recipe.ids.push_back(static_cast<unsigned int>(i));
  }
  auto database = std::make_unique<Database>();
  database->database = CompiledDatabaseCache(cacheFolder).LoadOrCompile(recipe);
  if (database->database == nullptr) {
    passesEverything_ = true;  // no matcher: every text is a "maybe"
    return;
  }
  database_ = std::move(database);
}

ByteKeyMatcher::~ByteKeyMatcher() = default;
ByteKeyMatcher::ByteKeyMatcher(ByteKeyMatcher&&) noexcept = default;
ByteKeyMatcher& ByteKeyMatcher::operator=(ByteKeyMatcher&&) noexcept = default;

long ByteKeyMatcher::Reason(std::string_view bytes) const {
  if (passesEverything_) return kAlways;
  if (!database_) return kNoMatch;  // no trigger and no signature
  // hs_scan takes its length as an unsigned int; a longer text would be cut by the cast below.
  if (bytes.size() > UINT_MAX) return kAlways;
  thread_local ThreadScratch local;
  // Compares numbers, not pointers: a new database may get the address of a freed one.
  if (local.generation != database_->generation) {
    if (hs_alloc_scratch(database_->database, &local.scratch) != HS_SUCCESS) return kAlways;
    local.generation = database_->generation;
  }
  thread_local std::vector<std::uint32_t> keysFound;
  thread_local std::vector<std::uint32_t> keysSeen;  // per signature, all zero between scans
  keysFound.clear();
  if (keysSeen.size() < keysNeeded_.size()) keysSeen.resize(keysNeeded_.size());
  ScanState state{static_cast<unsigned int>(triggerCount_), signaturesOfKey_, keysNeeded_, keysFound, keysSeen};
  const hs_error_t result = hs_scan(database_->database, bytes.data(), static_cast<unsigned int>(bytes.size()), 0,
                                    local.scratch, OnMatch, &state);
  // Runs before any return, also after a stopped scan. Only signatures of keys found can be
  // non-zero, so the cost follows the matches, not the list.
  for (const std::uint32_t key : keysFound) {
    for (const std::uint32_t signature : signaturesOfKey_[key]) keysSeen[signature] = 0;
  }
  if (result == HS_SCAN_TERMINATED) return state.reason;
  return result == HS_SUCCESS ? kNoMatch : kAlways;
}

}  // namespace vestrel
