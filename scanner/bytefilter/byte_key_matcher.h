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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scanner/pattern/flat_lists.h"

namespace vestrel {

// One condition a signature sets on the bytes: its key occurs, and where it
// occurs the bytes around it read as the signature's fixed-length part
// around the key (its context) reads, in a text whose line breaks are all
// CR LF (as the first passes' text is). The bytes are read outwards from the
// key, one byte a character, a line break of any kind as CR LF; a byte
// outside ASCII met before the context is read ends the reading on that
// side with "cannot tell" (the code page may make one character of two
// bytes), and the condition then holds unless the other side does not fit.
struct ByteKey {
  // Marks a position of the context where any one character is allowed.
  static constexpr char kAnyByte = '\0';

  ByteKey() = default;
  ByteKey(std::string key) : key(std::move(key)) {}  // NOLINT: a key without context
  ByteKey(std::string key, std::string context, std::size_t keyOffset)
      : key(std::move(key)), context(std::move(context)), keyOffset(keyOffset) {}

  // Whether the condition holds at an occurrence of the key that ends at
  // keyEnd in bytes (lower-case ASCII in the context; bytes in any case).
  bool HoldsAt(std::string_view bytes, std::size_t keyEnd) const;
  bool operator==(const ByteKey&) const = default;

  std::string key;            // printable ASCII, lower case
  std::string context;        // empty, or the key with what surrounds it
  std::size_t keyOffset = 0;  // where the key starts in the context
};

// Why a byte filter lets a text through, or that it rules the text out.
struct FilterVerdict {
  enum class Kind : std::uint8_t {
    RuledOut,   // no signature can be present
    Always,     // every text passes: a signature without keys, no matcher, or a search that failed
    Trigger,    // a trigger was found: `which`
    Signature,  // every key of signature `which` occurs
  };
  Kind kind = Kind::RuledOut;
  std::size_t which = 0;

  static constexpr FilterVerdict RuledOut() { return {}; }
  static constexpr FilterVerdict Always() { return {Kind::Always, 0}; }
  static constexpr FilterVerdict Trigger(std::size_t trigger) { return {Kind::Trigger, trigger}; }
  static constexpr FilterVerdict Signature(std::size_t signature) { return {Kind::Signature, signature}; }
  bool passes() const { return kind != Kind::RuledOut; }
  bool operator==(const FilterVerdict&) const = default;
};

class ByteKeyMatcher {
 public:
  // triggers: byte literals (matched without regard to case, as are keys;
  // compiled as literals, which takes a tenth of an expression compile).
  // keysOfSignature: per signature, its keys, every one of which must hold
  // somewhere; a signature with no key makes every text a "maybe". never[i]
  // (when given): signature i can never be present and is left out.
  // cacheFolder: where the compiled matcher is kept between runs (see
  // compiled_database_cache.h); "" compiles it every time.
  // expressions: triggers and keys are regular expressions (matched with
  // "." taking any byte) rather than literals. lowerCase: the texts searched
  // are lower-cased already (ASCII), and so are the keys: they are matched
  // as they are, which is cheaper than ignoring case.
  ByteKeyMatcher(const std::vector<std::string>& triggers, const std::vector<std::vector<ByteKey>>& keysOfSignature,
                 const std::vector<bool>& never, const std::string& cacheFolder = {}, bool expressions = false,
                 bool lowerCase = false);
  ~ByteKeyMatcher();
  ByteKeyMatcher(ByteKeyMatcher&&) noexcept;
  ByteKeyMatcher& operator=(ByteKeyMatcher&&) noexcept;

  // Why these bytes may hold a signature (a trigger found by its position,
  // a signature whose keys all occur, or every text passes), or that none
  // can be present. Thread-safe.
  // present: keys (by position among the keys, after the triggers) known
  // to occur without being searched for; they meet their conditions that
  // have no context.
  FilterVerdict Why(std::string_view bytes, std::span<const std::uint32_t> present = {}) const;
  bool MayMatch(std::string_view bytes) const { return Why(bytes).passes(); }

  std::size_t triggerCount() const { return triggerCount_; }
  const std::vector<std::string>& patterns() const { return patterns_; }  // triggers, then keys
  bool passesEverything() const { return passesEverything_; }

 private:
  struct Database;
  // A condition is one key of one signature; most have no context (the
  // deep pass's gate: none), so the contexts are kept apart.
  std::vector<std::uint32_t> conditionContexts_;  // by condition: its place in contexts_, or UINT32_MAX
  std::vector<ByteKey> contexts_;
  std::vector<std::uint32_t> conditionSignatures_;
  FlatLists<std::uint32_t> conditionsOfKey_;  // by key pattern, ascending
  std::vector<std::uint32_t> keysNeeded_;     // by signature: its conditions
  std::vector<std::string> patterns_;
  std::size_t triggerCount_ = 0;
  bool passesEverything_ = false;
  std::unique_ptr<Database> database_;
};

}  // namespace vestrel
