#include "scanner/bytefilter/byte_key_matcher.h"

#include <hs/hs.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <unordered_map>

#include "scanner/bytefilter/compiled_database_cache.h"
#include "scanner/text/ascii.h"

namespace vestrel {
namespace {

std::atomic<unsigned long> nextGeneration{1};

constexpr std::uint32_t kNoContext = UINT32_MAX;  // a condition without context

// One scan's state: the conditions met so far and, per signature, how many
// of its conditions; the scan stops at a trigger or at the first signature
// whose conditions are all met.
struct ScanState {
  std::string_view bytes;
  unsigned int triggerCount;
  const FlatLists<std::uint32_t>& conditionsOfKey;
  const std::vector<std::uint32_t>& contextOf;  // by condition
  const std::vector<ByteKey>& contexts;
  const std::vector<std::uint32_t>& signatureOf;  // by condition
  const std::vector<std::uint32_t>& keysNeeded;
  std::vector<std::uint8_t>& met;        // by condition, all zero between scans
  std::vector<std::uint32_t>& metList;   // the conditions met, to clear them
  std::vector<std::uint32_t>& keysSeen;  // per signature, all zero between scans
  long reason = -1;
};

int OnMatch(unsigned int id, unsigned long long, unsigned long long to, unsigned int, void* context) {
  auto& state = *static_cast<ScanState*>(context);
  if (id < state.triggerCount) {
    state.reason = id;
    return 1;
  }
  for (const std::uint32_t condition : state.conditionsOfKey[id - state.triggerCount]) {
    if (state.met[condition] != 0) continue;
    if (const std::uint32_t place = state.contextOf[condition];
        place != kNoContext && !state.contexts[place].HoldsAt(state.bytes, static_cast<std::size_t>(to))) {
      continue;
    }
    state.met[condition] = 1;
    state.metList.push_back(condition);
    const std::uint32_t signature = state.signatureOf[condition];
    if (++state.keysSeen[signature] == state.keysNeeded[signature]) {
      state.reason = static_cast<long>(state.triggerCount + signature);
      return 1;
    }
  }
  return 0;
}

// Scratch spaces of one thread, one for each matcher it uses (the first
// passes' prefilter and the deep pass's gate take turns on every file;
// sharing one space, each turn would allocate it anew).
struct ThreadScratch {
  struct Slot {
    hs_scratch_t* scratch = nullptr;
    unsigned long generation = 0;
  };
  static constexpr std::size_t kSlots = 4;
  Slot slots[kSlots];
  std::size_t next = 0;  // the slot a new matcher takes
  ~ThreadScratch() {
    for (Slot& slot : slots) hs_free_scratch(slot.scratch);
  }
  // The space for this database, allocated on its first use here; null
  // when it cannot be.
  hs_scratch_t* For(const hs_database_t* database, unsigned long generation) {
    for (Slot& slot : slots) {
      if (slot.generation == generation) return slot.scratch;
    }
    Slot& slot = slots[next];
    next = (next + 1) % kSlots;
    slot.generation = 0;
    if (hs_alloc_scratch(database, &slot.scratch) != HS_SUCCESS) return nullptr;
    slot.generation = generation;
    return slot.scratch;
  }
};

}  // namespace

struct ByteKeyMatcher::Database {
  hs_database_t* database = nullptr;
  unsigned long generation = nextGeneration.fetch_add(1);
  ~Database() { hs_free_database(database); }
};

namespace {

enum class Reading { Fits, DoesNotFit, CannotTell };

bool Fits(char wanted, char unit) { return wanted == ByteKey::kAnyByte || wanted == unit; }

// Reads the characters after a key, from its end on, against the context's
// units after it. A line break of any kind is CR LF in the text.
Reading ReadForward(std::string_view bytes, std::size_t at, std::string_view wanted) {
  std::size_t k = 0;
  while (k < wanted.size()) {
    if (at >= bytes.size()) return Reading::DoesNotFit;
    const char byte = bytes[at];
    if (static_cast<unsigned char>(byte) >= 0x80) return Reading::CannotTell;
    if (byte == '\r' || byte == '\n') {
      at += (byte == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n') ? 2 : 1;
      if (!Fits(wanted[k++], '\r')) return Reading::DoesNotFit;
      if (k < wanted.size() && !Fits(wanted[k++], '\n')) return Reading::DoesNotFit;
      continue;
    }
    if (!Fits(wanted[k++], LowerAscii(byte))) return Reading::DoesNotFit;
    ++at;
  }
  return Reading::Fits;
}

// Reads the characters before a key, from its start back, against the
// context's units before it, last first.
Reading ReadBackward(std::string_view bytes, std::size_t at, std::string_view wanted) {
  std::size_t k = wanted.size();
  while (k > 0) {
    if (at == 0) return Reading::DoesNotFit;
    const char byte = bytes[at - 1];
    if (static_cast<unsigned char>(byte) >= 0x80) return Reading::CannotTell;
    if (byte == '\r' || byte == '\n') {
      at -= (byte == '\n' && at >= 2 && bytes[at - 2] == '\r') ? 2 : 1;
      if (!Fits(wanted[--k], '\n')) return Reading::DoesNotFit;
      if (k > 0 && !Fits(wanted[--k], '\r')) return Reading::DoesNotFit;
      continue;
    }
    if (!Fits(wanted[--k], LowerAscii(byte))) return Reading::DoesNotFit;
    --at;
  }
  return Reading::Fits;
}

}  // namespace

bool ByteKey::HoldsAt(std::string_view bytes, std::size_t keyEnd) const {
  if (context.empty()) return true;
  const std::string_view whole = context;
  const Reading after = ReadForward(bytes, keyEnd, whole.substr(keyOffset + key.size()));
  if (after == Reading::DoesNotFit) return false;
  const Reading before = ReadBackward(bytes, keyEnd - key.size(), whole.substr(0, keyOffset));
  return before != Reading::DoesNotFit;
}

ByteKeyMatcher::ByteKeyMatcher(const std::vector<std::string>& triggers,
                               const std::vector<std::vector<ByteKey>>& keysOfSignature, const std::vector<bool>& never,
                               const std::string& cacheFolder, bool expressions, bool lowerCase) {
  std::unordered_map<std::string, std::uint32_t> keyIds;
  std::vector<std::string> keys;
  std::vector<bool> keyHasContext;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> conditionsOfKey;  // (key, condition)
  keysNeeded_.resize(keysOfSignature.size());
  for (std::uint32_t i = 0; i < keysOfSignature.size(); ++i) {
    if (i < never.size() && never[i]) continue;
    if (keysOfSignature[i].empty()) {
      passesEverything_ = true;
      return;
    }
    for (std::size_t k = 0; k < keysOfSignature[i].size(); ++k) {
      const ByteKey& key = keysOfSignature[i][k];
      // The same condition twice in one signature counts once.
      if (std::find(keysOfSignature[i].begin(), keysOfSignature[i].begin() + static_cast<std::ptrdiff_t>(k), key) !=
          keysOfSignature[i].begin() + static_cast<std::ptrdiff_t>(k)) {
        continue;
      }
      const auto [it, added] = keyIds.emplace(key.key, static_cast<std::uint32_t>(keys.size()));
      if (added) {
        keys.push_back(key.key);
        keyHasContext.push_back(false);
      }
      const auto condition = static_cast<std::uint32_t>(conditionSignatures_.size());
      conditionsOfKey.emplace_back(it->second, condition);
      if (key.context.empty()) {
        conditionContexts_.push_back(kNoContext);
      } else {
        keyHasContext[it->second] = true;
        conditionContexts_.push_back(static_cast<std::uint32_t>(contexts_.size()));
        contexts_.push_back(key);
      }
      conditionSignatures_.push_back(i);
      ++keysNeeded_[i];
    }
  }
  conditionsOfKey_ = FlatLists<std::uint32_t>(keys.size(), conditionsOfKey);

  patterns_ = triggers;
  triggerCount_ = patterns_.size();
  patterns_.insert(patterns_.end(), keys.begin(), keys.end());
  if (patterns_.empty()) return;  // nothing can be present
  DatabaseRecipe recipe;
  recipe.literals = !expressions;
  recipe.patterns = patterns_;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    // A key with a context is looked at wherever it occurs; any other only
    // where it first does.
    const bool everyOccurrence = i >= triggerCount_ && keyHasContext[i - triggerCount_];
    recipe.flags.push_back((lowerCase ? 0u : HS_FLAG_CASELESS) | (everyOccurrence ? 0u : HS_FLAG_SINGLEMATCH) |
                           (expressions ? HS_FLAG_DOTALL : 0u));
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

FilterVerdict ByteKeyMatcher::Why(std::string_view bytes, std::span<const std::uint32_t> present) const {
  if (passesEverything_) return FilterVerdict::Always();
  if (!database_) return FilterVerdict::RuledOut();  // no trigger and no signature
  if (bytes.size() > UINT_MAX) return FilterVerdict::Always();
  thread_local ThreadScratch local;
  hs_scratch_t* const scratch = local.For(database_->database, database_->generation);
  if (scratch == nullptr) return FilterVerdict::Always();
  thread_local std::vector<std::uint8_t> met;  // by condition, all zero between scans
  thread_local std::vector<std::uint32_t> metList;
  thread_local std::vector<std::uint32_t> keysSeen;  // per signature, all zero between scans
  if (met.size() < conditionSignatures_.size()) met.resize(conditionSignatures_.size());
  if (keysSeen.size() < keysNeeded_.size()) keysSeen.resize(keysNeeded_.size());
  metList.clear();
  ScanState state{bytes,
                  static_cast<unsigned int>(triggerCount_),
                  conditionsOfKey_,
                  conditionContexts_,
                  contexts_,
                  conditionSignatures_,
                  keysNeeded_,
                  met,
                  metList,
                  keysSeen};
  const auto clear = [&] {
    for (const std::uint32_t condition : metList) {
      met[condition] = 0;
      keysSeen[conditionSignatures_[condition]] = 0;
    }
  };
  for (const std::uint32_t key : present) {
    if (key >= conditionsOfKey_.size()) continue;
    for (const std::uint32_t condition : conditionsOfKey_[key]) {
      if (met[condition] != 0 || conditionContexts_[condition] != kNoContext) continue;
      met[condition] = 1;
      metList.push_back(condition);
      const std::uint32_t signature = conditionSignatures_[condition];
      if (++keysSeen[signature] == keysNeeded_[signature]) {
        clear();
        return FilterVerdict::Signature(signature);
      }
    }
  }
  const hs_error_t result =
      hs_scan(database_->database, bytes.data(), static_cast<unsigned int>(bytes.size()), 0, scratch, OnMatch, &state);
  clear();
  if (result == HS_SCAN_TERMINATED) {
    const auto found = static_cast<std::size_t>(state.reason);
    return found < triggerCount_ ? FilterVerdict::Trigger(found) : FilterVerdict::Signature(found - triggerCount_);
  }
  return result == HS_SUCCESS ? FilterVerdict::RuledOut() : FilterVerdict::Always();
}

}  // namespace vestrel
