// Searching a text window for the first signature, in list order: the
// index that a scan builds once and searches for every file.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/pattern/signature_list.h"

namespace vestrel {

class LiteralPrefilter;

// How the compiled matchers of a signature list are built. The engine reads
// no environment: a front end sets these (from its options, settings or
// environment) and passes them down.
struct MatcherOptions {
  // The byte prefilters (the first passes' and the deep pass's gate); off,
  // every file is decoded and searched (benchmarks and comparisons).
  bool bytePrefilter = true;
  // The deep pass's gate alone (see deep_gate.h).
  bool deepGate = true;
  // Where compiled byte matchers are kept between scans (see
  // compiled_database_cache.h); "": compiled every time, nothing written.
  std::string cacheFolder;
};

// A signature list prepared once per scan and searched for many texts.
// Thread-safe for concurrent searches once built.
class SignatureIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Ahead: the byte prefilter (see literalPrefilter) starts compiling on a
  // thread of its own while the index is built, for a scan that will need
  // it; OnFirstUse: it is compiled when first asked for, if ever (searches
  // of single texts never need it).
  enum class Prefilter { OnFirstUse, Ahead };

  explicit SignatureIndex(SignatureList signatures, Prefilter prefilter = Prefilter::OnFirstUse,
                          MatcherOptions options = {});
  ~SignatureIndex();
  SignatureIndex(SignatureIndex&&) noexcept;
  SignatureIndex& operator=(SignatureIndex&&) noexcept;

  // Index of the first signature in list order that FindSignature would
  // accept for this text, or npos.
  std::size_t FindFirst(std::u16string_view text) const;
  // The same for a text that AnsiLowerCase leaves as it is (it is lower-cased
  // already and holds no surrogate, so a second lower-casing, which
  // FindFirst makes, would change nothing) and that holds no NUL: saves a
  // copy of the text and a look for the NUL.
  std::size_t FindFirstInLowerCase(std::u16string_view text) const;

  // The byte prefilter for these signatures (see literal_prefilter.h),
  // compiled on first use (or ahead, see above: then it waits for that), or
  // loaded from the options' cache folder when an earlier scan compiled the
  // same; null when the options turn it off. Thread-safe.
  const LiteralPrefilter* literalPrefilter() const;

  const SignatureList& signatures() const { return signatures_; }
  const MatcherOptions& options() const { return options_; }
  std::size_t size() const { return signatures_.size(); }

 private:
  // subject: lower-cased and cut at its first NUL.
  std::size_t FindFirstLowered(std::u16string_view subject) const;

  SignatureList signatures_;
  MatcherOptions options_;
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace vestrel
