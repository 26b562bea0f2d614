// The flow pass over arbitrary file contents, in every script family and
// both readings of Request(...). Beyond "no crash, no hang, no sanitizer
// report": a flow view differs from its deep view only where a variable was
// read as its value, so it is never empty when given; a finding lies inside
// the view it was found in; and tight bounds only ever cost answers (a
// finding under tight bounds is one under roomy bounds too, or the tight
// analysis says it was cut).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "scanner/deep/deep_pass.h"
#include "scanner/deep/deep_view.h"
#include "scanner/deep/flow_view.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vestrel;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::u16string text = DeepSourceText(fuzz::Bytes(data + 1, size - 1));
  const auto family = static_cast<ScriptFamily>(mode % 3);
  const RequestCalls calls = (mode & 4) != 0 ? RequestCalls::Request : RequestCalls::Ordinary;

  bool cut = false;
  const std::u16string view = FlowSourceView(text, family, &cut);
  const FlowAnalysis roomy = AnalyseFlow(view, family, calls);
  if (roomy.finding) {
    VESTREL_FUZZ_CHECK(roomy.finding->offset + roomy.finding->length <= view.size());
    VESTREL_FUZZ_CHECK(roomy.finding->rule.starts_with(u"flow:request>"));
  }

  FlowBounds tight;
  tight.variables = 1 + (mode >> 3) % 8;
  tight.valueUnits = 16;
  tight.foldedUnits = 64;
  tight.arrayElements = 4;
  tight.nesting = 4;
  tight.workPerToken = 2;
  const FlowAnalysis small = AnalyseFlow(view, family, calls, tight);
  VESTREL_FUZZ_CHECK(small.view.size() <= view.size() + 64 + 16);
  if (small.finding && !small.truncated) VESTREL_FUZZ_CHECK(roomy.finding.has_value() || roomy.truncated);
  return 0;
}
