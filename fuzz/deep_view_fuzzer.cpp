// The deep view over arbitrary file contents, in every script family.
// Beyond "no crash, no hang, no sanitizer report": the view never exceeds its
// limit (four times the text plus 4 MiB, or a small limit given here, which
// exercises the cut-off inside decoded payloads); with a small decoded
// budget and room to spare, it never holds more than the text and that
// budget (so the text is never crowded out by payloads); built again unit by
// unit to trace its units (TraceDeepView), it is the same view, its units
// from places of the text in order; and signatures normalise to forms
// without NUL that the index accepts.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "scanner/deep/deep_pass.h"
#include "scanner/deep/deep_view.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vestrel;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view bytes = fuzz::Bytes(data + 1, size - 1);

  const std::u16string text = DeepSourceText(bytes);
  const std::u16string view = BuildDeepView(text);
  VESTREL_FUZZ_CHECK(view.size() <= DeepViewLimit(text.size()));
  const TracedDeepView traced = TraceDeepView(text, 0, view.size());
  VESTREL_FUZZ_CHECK(traced.view == view);
  VESTREL_FUZZ_CHECK(std::is_sorted(traced.origins.begin(), traced.origins.end()));
  VESTREL_FUZZ_CHECK(traced.origins.empty() || traced.origins.back() < text.size());

  const auto family = static_cast<ScriptFamily>(mode % 3);
  const std::size_t smallLimit = (mode >> 2) * 16u;
  VESTREL_FUZZ_CHECK(BuildDeepView(text, family, smallLimit).size() <= smallLimit);
  const DeepViewBounds roomy{DeepViewLimit(text.size()), smallLimit};
  VESTREL_FUZZ_CHECK(BuildDeepView(text, family, roomy).size() <= text.size() + smallLimit);

  const std::u16string signature = NormaliseSignature(fuzz::Utf16Units(bytes.substr(0, 256)));
  VESTREL_FUZZ_CHECK(signature.find(u'\0') == std::u16string::npos);
  const DeepSignatures deep(SignatureList{fuzz::Utf16Units(bytes.substr(0, 256))});
  (void)deep.FindFirst(view);
  return 0;
}
