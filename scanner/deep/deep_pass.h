// The deep pass: the signature list, each signature normalised by the deep
// view's rules, searched in the deep view of a whole file. It runs only when
// the other passes found nothing, so it never changes their hits.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/search/content_check.h"
#include "scanner/search/signature_search.h"

namespace vestrel {

// A signature as the deep view reads it: each run between wildcards
// normalised like code (NormaliseSignaturePiece), the wildcards kept. Empty
// when nothing but wildcards would be left or a run has no deep form: such a
// signature never matches in the deep view (it still does in the others).
std::u16string NormaliseSignature(std::u16string_view signature);

class DeepGate;

// Whether the deep pass goes on to the flow pass (flow_view.h) when the deep
// view holds no signature.
enum class FlowPass { On, Off };

// The second compiled index, prepared once per scan.
class DeepSignatures {
 public:
  // options: the gate's (on, off, its cache folder); the deep index itself
  // has no prefilter.
  explicit DeepSignatures(const SignatureList& signatures, FlowPass flow = FlowPass::Off, MatcherOptions options = {});
  ~DeepSignatures();
  DeepSignatures(DeepSignatures&&) noexcept;
  DeepSignatures& operator=(DeepSignatures&&) noexcept;

  // Position in the original list of the first signature (in list order)
  // found in this deep view, or SignatureIndex::npos.
  std::size_t FindFirst(std::u16string_view deepView) const;

  const SignatureIndex& index() const { return index_; }
  // originalIndex()[k] is the original position of index().signatures()[k].
  const std::vector<std::size_t>& originalIndex() const { return original_; }

  // The gate in front of the view (deep_gate.h), built on first use with its
  // matcher kept in the options' cache folder; null when the options turn
  // the deep gate or the byte prefilters off (benchmarks and comparisons).
  // Thread-safe.
  const DeepGate* gate() const;

  FlowPass flow() const { return flow_; }

 private:
  struct Built {
    SignatureList normalised;
    std::vector<std::size_t> original;
  };
  static Built Build(const SignatureList& signatures);
  DeepSignatures(Built built, MatcherOptions options);

  SignatureIndex index_;
  std::vector<std::size_t> original_;
  FlowPass flow_ = FlowPass::Off;
  MatcherOptions options_;
  struct Lazy;
  std::unique_ptr<Lazy> lazy_;
};

// The text the deep view is built from: the whole file decoded as the first
// pass decodes it, NUL and other binary bytes kept as characters.
std::u16string DeepSourceText(std::string_view fileBytes);

// Whether the deep pass asks its gate first (the scan does; comparisons
// also run it without).
enum class DeepGating { Gated, Ungated };

// The deep pass over a whole file's bytes. Gated, a file whose view cannot
// hold any signature is not decoded at all; the result is the same. With
// truncated given, it is set when the view hit one of its bounds (a payload
// beyond the decoded budget or the depth limit, left undecoded), so "nothing
// found" is not a whole answer; gated or not alike (a file the gate rules out
// needs no view, so it is not truncated). A hit's location is in the file's
// text (its line, column and printable excerpt; a decoded payload's match at
// the start of its call), with the view's text around it as the decoded
// excerpt.
//
// With the flow pass on, a file the deep view finds nothing in goes on to
// it: the deep signatures are searched in the flow view (the deep view with
// constant variables read as their values), then request input is followed
// into executors; a hit of either has MatchPass::Flow (a rule's hit names
// the rule in SignatureMatch::rule). Gated, only files the gate lets through
// or whose bytes name request input (FlowMayMatter) get it. A bound the
// flow pass hits sets truncated as the view's do. A view that names no
// request input ($_GET..., Request...) is not analysed.
std::optional<SignatureMatch> CheckDeepView(std::string_view fileBytes, const DeepSignatures& deep,
                                            DeepGating gating = DeepGating::Gated, bool* truncated = nullptr);

// Whether a file's bytes name request input the flow pass follows
// ($_GET..., php://input, getallheaders, filter_input's INPUT_POST...,
// $_SERVER with an HTTP_ name, Request in a page with <%): a file whose
// view the deep pass's gate rules out is analysed only then.
bool FlowMayMatter(std::string_view fileBytes);

}  // namespace vestrel
