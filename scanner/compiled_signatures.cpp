/*
 * Builds the index and the deep pass at once, each thread writing its own member, and joins before
 * leaving; if both fail, the index's exception wins.
 */
#include "scanner/compiled_signatures.h"

#include <exception>
#include <system_error>
#include <thread>

namespace vestrel {

CompiledSignatures::CompiledSignatures(const SignatureList& signatures, const EngineOptions& options) {
  std::exception_ptr deepFailure;
  std::thread deepBuilder;
  if (options.deepPass) {
    const auto build = [this, &deepFailure, &signatures, &options] {
      try {
        deep_ = std::make_unique<DeepSignatures>(signatures, options.flow, options.matchers);
        deep_->gate();  // its gate too (built on first use otherwise)
      } catch (...) {
        // An exception escaping a thread's function would end the process, so it waits here until
        // after the join.
        deepFailure = std::current_exception();
      }
    };
    try {
      deepBuilder = std::thread(build);
    } catch (const std::system_error&) {
      // No thread could start: build here, before the index.
      build();
    }
  }
  try {
    index_ =
        std::make_unique<SignatureIndex>(SignatureList(signatures), SignatureIndex::Prefilter::Ahead, options.matchers);
  } catch (...) {
    // Destroying a joinable thread terminates, and the builder still writes to this object.
    if (deepBuilder.joinable()) deepBuilder.join();
    throw;
  }
  if (deepBuilder.joinable()) deepBuilder.join();
  if (deepFailure) std::rethrow_exception(deepFailure);
}

CompiledSignatures::~CompiledSignatures() = default;

}  // namespace vestrel
