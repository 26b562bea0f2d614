// The two byte filters in front of the exact searches, against those
// searches: the first passes' prefilter (literal_prefilter.h) and the deep
// pass's gate (deep_gate.h) may let any file through, but a file they rule
// out must hold no match.
//
// Input: one mode byte, then the rest. Mode bit 0 clear: the rest is the
// file, searched with the shipped signature list. Bit 0 set: the rest is up
// to three signatures and the file, separated by 0xFF bytes (each signature
// decoded from the code page), so that contexts of any shape meet files made
// to fit them; bit 1 set as well also builds the gate for them. Properties:
// - the prefilter rules out the file only when the first passes' check of
//   its loaded text finds nothing, and rules it out from a prefix (its first
//   48 KiB, or less) only when the same holds for the whole file;
// - the gate rules out the file only when the ungated deep pass finds
//   nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "scanner/bytefilter/literal_prefilter.h"
#include "scanner/deep/deep_gate.h"
#include "scanner/deep/deep_pass.h"
#include "scanner/search/content_check.h"
#include "scanner/text/text_codec.h"
#include "scanner/text/text_load.h"
#include "signatures/plain_list.h"

namespace {

using namespace vestrel;

struct Filters {
  explicit Filters(const SignatureList& list, bool withGate = true) : index(list), prefilter(list), deep(list) {
    if (withGate) gate.emplace(deep.index().signatures());
  }
  SignatureIndex index;
  LiteralPrefilter prefilter;
  DeepSignatures deep;
  std::optional<DeepGate> gate;
};

const Filters& Shipped() {
  static const Filters filters(ReadPlainSignatureFile(VESTREL_SIGNATURE_SOURCE));
  return filters;
}

void Check(const Filters& filters, std::string_view file) {
  const bool firstPassesMatch = CheckLoadedText(LoadFirstPassText(file), filters.index).has_value();
  if (filters.prefilter.RulesOut(file)) VESTREL_FUZZ_CHECK(!firstPassesMatch);
  for (const std::size_t prefix : {kTextWindow + 1, std::size_t{48 * 1024}}) {
    if (prefix < file.size() && filters.prefilter.RulesOutFromPrefix(file.substr(0, prefix))) {
      VESTREL_FUZZ_CHECK(!firstPassesMatch);
    }
  }
  if (filters.gate && !filters.gate->MayMatch(file)) {
    VESTREL_FUZZ_CHECK(!CheckDeepView(file, filters.deep, DeepGating::Ungated).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view rest = fuzz::Bytes(data + 1, size - 1);
  if ((mode & 1) == 0) {
    Check(Shipped(), rest);
    return 0;
  }
  const std::vector<std::string_view> parts = fuzz::Split(rest, '\xFF');
  SignatureList signatures;
  for (std::size_t i = 0; i + 1 < parts.size() && signatures.size() < 3; ++i) {
    signatures.push_back(AnsiDecode(parts[i].substr(0, 64)));
  }
  Check(Filters(signatures, (mode & 2) != 0), parts.back());
  return 0;
}
