// The deep pass: the signature list, each signature normalised by the deep
// view's rules, searched in the deep view of a whole file. It runs only when
// the other passes found nothing, so it never changes their hits.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content_check.h"
#include "deep_gate.h"
#include "signature_search.h"

namespace vestrel {

// A signature as the deep view reads it: each run between wildcards
// normalised like code (NormaliseSignaturePiece), the wildcards kept. Empty
// when nothing but wildcards would be left or a run has no deep form: such a
// signature never matches in the deep view (it still does in the others).
std::u16string NormaliseSignature(std::u16string_view signature);

// The second compiled index, prepared once per scan.
class DeepSignatures {
 public:
  explicit DeepSignatures(const SignatureList& signatures);

  // Position in the original list of the first signature (in list order)
  // found in this deep view, or SignatureIndex::npos.
  std::size_t FindFirst(std::u16string_view deepView) const;

  const SignatureIndex& index() const { return index_; }
  // Which files can match at all (see deep_gate.h); built on first use.
  const DeepGate& gate() const;
  // originalIndex()[k] is the original position of index().signatures()[k].
  const std::vector<std::size_t>& originalIndex() const { return original_; }

 private:
  struct Built {
    SignatureList normalised;
    std::vector<std::size_t> original;
  };
  static Built Build(const SignatureList& signatures);
  explicit DeepSignatures(Built built);

  SignatureIndex index_;
  std::vector<std::size_t> original_;
  mutable std::once_flag gateBuilt_;
  mutable std::unique_ptr<DeepGate> gate_;
};

// The text the deep view is built from: the whole file decoded as the first
// pass decodes it, NUL and other binary bytes kept as characters.
std::u16string DeepSourceText(std::string_view fileBytes);

// The deep pass over a whole file's bytes. Ungated builds the view of every
// file; gated, files that the gate turns away get none (same results). The
// scan runs ungated: on the Debian benchmark tree the gate lets most files
// through and its own search costs about what it saves (bench/README.md).
enum class DeepGating { Gated, Ungated };
std::optional<SignatureMatch> CheckDeepView(std::string_view fileBytes, const DeepSignatures& deep,
                                            DeepGating gating = DeepGating::Ungated);

}  // namespace vestrel
