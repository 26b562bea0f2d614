// A vectorised search of a file's raw bytes (Vectorscan, Debian's
// maintained Hyperscan) that answers one question for a list of
// signatures: could any of them be present? Each signature is described by
// keys, byte literals that must all occur (any case) where it occurs; a
// trigger is a pattern whose presence alone means "maybe". Used as a
// necessary condition in front of the exact searches, never instead of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel {

class ByteKeyMatcher {
 public:
  static constexpr long kNoMatch = -1;
  static constexpr long kAlways = -2;

  // triggers: byte literals (matched without regard to case, as are keys;
  // compiled as literals, which takes a tenth of an expression compile).
  // keysOfSignature: per signature, its keys; a signature with no key makes
  // every text a "maybe". never[i] (when given): signature i can never be
  // present and is left out. cacheFolder: where the compiled matcher is kept
  // between runs (see compiled_database_cache.h); "" compiles it every time.
  ByteKeyMatcher(const std::vector<std::string>& triggers,
                 const std::vector<std::vector<std::string>>& keysOfSignature,
                 const std::vector<bool>& never, const std::string& cacheFolder = {});
  ~ByteKeyMatcher();
  ByteKeyMatcher(ByteKeyMatcher&&) noexcept;
  ByteKeyMatcher& operator=(ByteKeyMatcher&&) noexcept;

  // Why these bytes may hold a signature: the position of the trigger found,
  // or triggerCount() + the position of a signature whose keys all occur;
  // kAlways when every text is a "maybe" (a signature without keys, no
  // matcher could be built, or the scan failed); kNoMatch when none can be
  // present. Thread-safe.
  long Reason(std::string_view bytes) const;
  bool MayMatch(std::string_view bytes) const { return Reason(bytes) != kNoMatch; }

  std::size_t triggerCount() const { return triggerCount_; }
  const std::vector<std::string>& patterns() const { return patterns_; }  // triggers, then keys
  bool passesEverything() const { return passesEverything_; }

 private:
  struct Database;
  std::vector<std::vector<std::uint32_t>> signaturesOfKey_;  // by key, ascending
  std::vector<std::uint32_t> keysNeeded_;                    // by signature
  std::vector<std::string> patterns_;
  std::size_t triggerCount_ = 0;
  bool passesEverything_ = false;
  std::unique_ptr<Database> database_;
};

}  // namespace vestrel
