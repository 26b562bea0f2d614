// Searching a text window for the first signature, in list order.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel {

class LiteralPrefilter;

// The ordered signatures of one scan; may hold empty texts.
using SignatureList = std::vector<std::u16string>;

// True for a signature with nothing before its first NUL. It never matches:
// as a pattern ("**") it would match every non-empty text, so one empty or
// undecodable database line would flag every file.
bool IsEmptySignature(std::u16string_view signature);

// The reference search: skips empty signatures and tries "*" + signature + "*" against the lower-cased
// text for each signature in order. On a hit sets lastSignature to the
// signature as stored and returns true; otherwise leaves it alone. onMiss (if
// given) runs after every signature that did not match.
bool FindSignature(std::u16string_view text, const SignatureList& signatures,
                   std::u16string& lastSignature,
                   const std::function<void()>& onMiss = {});

// The runs of a pattern (up to its first NUL) that hold neither "*" nor "?",
// in pattern order: a text that the pattern matches contains each of them.
std::vector<std::u16string> LiteralPieces(std::u16string_view pattern);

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

  explicit SignatureIndex(SignatureList signatures, Prefilter prefilter = Prefilter::OnFirstUse);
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
  // loaded from the user's cache folder when an earlier scan compiled the
  // same; null when the environment variable
  // VESTREL_NO_BYTE_PREFILTER is set (for benchmarks). Thread-safe.
  const LiteralPrefilter* literalPrefilter() const;

  const SignatureList& signatures() const { return signatures_; }
  std::size_t size() const { return signatures_.size(); }

 private:
  // subject: lower-cased and cut at its first NUL.
  std::size_t FindFirstLowered(std::u16string_view subject) const;

  SignatureList signatures_;
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace vestrel
