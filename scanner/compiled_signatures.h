// A signature list compiled once and searched for many files: the index of
// the first passes, the deep pass's signatures and gate, and the byte
// prefilter. Both front ends and the tests build one and hand its matchers
// to a Scanner or a Watcher. Reads no environment: what is built, and where
// compiled matchers are cached (if anywhere), is the options'.
#pragma once

#include <memory>

#include "scanner/deep/deep_pass.h"
#include "scanner/search/signature_search.h"
#include "scanner/walk/folder_scanner.h"

namespace vestrel {

struct EngineOptions {
  bool deepPass = true;
  FlowPass flow = FlowPass::On;  // with the deep pass only
  MatcherOptions matchers;
};

class CompiledSignatures {
 public:
  // Builds the three side by side: the deep pass's index and gate on a
  // thread of their own, the byte prefilter on another, the index on this
  // one. A build that fails (memory) throws.
  CompiledSignatures(const SignatureList& signatures, const EngineOptions& options);
  ~CompiledSignatures();
  // The matchers point into this object: it stays where it was made.
  CompiledSignatures(const CompiledSignatures&) = delete;
  CompiledSignatures& operator=(const CompiledSignatures&) = delete;

  const SignatureIndex& index() const { return *index_; }
  // Null without the deep pass.
  const DeepSignatures* deep() const { return deep_.get(); }
  Scanner::Matchers matchers() const { return {index_.get(), deep_.get()}; }

 private:
  std::unique_ptr<SignatureIndex> index_;
  std::unique_ptr<DeepSignatures> deep_;
};

}  // namespace vestrel
