#include "scanner/deep/deep_pass.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "scanner/deep/deep_gate.h"
#include "scanner/deep/deep_view.h"
#include "scanner/deep/flow_view.h"
#include "scanner/search/match_location.h"
#include "scanner/text/text_load.h"
#include "scanner/text/unit_blocks.h"

namespace vestrel {

std::u16string NormaliseSignature(std::u16string_view signature) {
  // The matcher never reads past a NUL, so neither does the deep form.
  signature = signature.substr(0, std::min(signature.size(), signature.find(u'\0')));
  std::u16string normalised;
  bool hasLiteral = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= signature.size(); ++i) {
    if (i < signature.size() && signature[i] != u'*' && signature[i] != u'?') continue;
    const std::u16string_view piece = signature.substr(start, i - start);
    const std::optional<std::u16string> view = NormaliseSignaturePiece(piece);
    if (!view) return {};
    hasLiteral = hasLiteral || !view->empty();
    normalised += *view;
    if (i < signature.size()) normalised += signature[i];
    start = i + 1;
  }
  // A form with fewer than three letters (what is left of "'} |)") would
  // match in most views: it has no deep form.
  constexpr int kMinLetters = 3;
  const auto letters = std::count_if(normalised.begin(), normalised.end(),
                                     [](char16_t c) { return (c >= u'a' && c <= u'z') || c > 0x7F; });
  if (!hasLiteral || letters < kMinLetters) normalised.clear();
  return normalised;
}

struct DeepSignatures::Lazy {
  std::once_flag gateBuilt;
  std::unique_ptr<DeepGate> gate;
};

DeepSignatures::DeepSignatures(const SignatureList& signatures, FlowPass flow, MatcherOptions options)
    : DeepSignatures(Build(signatures), std::move(options)) {
  flow_ = flow;
}

DeepSignatures::DeepSignatures(Built built, MatcherOptions options)
    : index_(std::move(built.normalised)),
      original_(std::move(built.original)),
      options_(std::move(options)),
      lazy_(std::make_unique<Lazy>()) {}

DeepSignatures::~DeepSignatures() = default;
DeepSignatures::DeepSignatures(DeepSignatures&&) noexcept = default;
DeepSignatures& DeepSignatures::operator=(DeepSignatures&&) noexcept = default;

const DeepGate* DeepSignatures::gate() const {
  if (!lazy_) return nullptr;  // moved from
  std::call_once(lazy_->gateBuilt, [this] {
    if (options_.deepGate && options_.bytePrefilter) {
      lazy_->gate = std::make_unique<DeepGate>(index_.signatures(), options_.cacheFolder);
    }
  });
  return lazy_->gate.get();
}

DeepSignatures::Built DeepSignatures::Build(const SignatureList& signatures) {
  Built built;
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    std::u16string normalised = NormaliseSignature(signatures[i]);
    if (normalised.empty()) continue;
    built.normalised.push_back(std::move(normalised));
    built.original.push_back(i);
  }
  return built;
}

std::size_t DeepSignatures::FindFirst(std::u16string_view deepView) const {
  const std::size_t found = index_.FindFirst(deepView);
  return found == SignatureIndex::npos ? SignatureIndex::npos : original_[found];
}

std::u16string DeepSourceText(std::string_view bytes) {
  UnitBuffer text, scratch;
  return std::u16string(LoadDeepSourceText(bytes, text, scratch));
}

namespace {

// Four blocks of eight units a step, then one: the compiler leaves the plain
// loop unit by unit.
bool HoldsSurrogate(std::u16string_view text) {
  const char16_t* const s = text.data();
  const std::size_t n = text.size();
  constexpr std::size_t kBlocks = 4;
  auto surrogates = [](const char16_t* at) -> UnitBlock {
    UnitBlock v;
    std::memcpy(&v, at, sizeof v);
    return (v & std::uint16_t{0xF800}) == std::uint16_t{0xD800};
  };
  std::size_t k = 0;
  for (; n - k >= kBlocks * kBlockUnits; k += kBlocks * kBlockUnits) {
    if (AnyLane(surrogates(s + k) | surrogates(s + k + kBlockUnits) | surrogates(s + k + 2 * kBlockUnits) |
                surrogates(s + k + 3 * kBlockUnits))) {
      return true;
    }
  }
  for (; n - k >= kBlockUnits; k += kBlockUnits) {
    UnitBlock v;
    std::memcpy(&v, s + k, sizeof v);
    if (AnyLane((v & std::uint16_t{0xF800}) == std::uint16_t{0xD800})) return true;
  }
  for (; k < n; ++k) {
    if ((s[k] & 0xF800) == 0xD800) return true;
  }
  return false;
}

// Where a match in the view is in the file's text: the view is built again
// with the origin of each unit of the match, whose first and last units give
// the place (a decoded unit gives its call's start). Should that view differ
// from the one searched, or its building fail (memory), the place is given in
// the view: the hit stands either way.
std::optional<MatchLocation> LocateInText(std::u16string_view text, std::u16string_view view,
                                          std::u16string_view signature) {
  const std::optional<MatchSpan> span = LocateSignature(view, signature);
  if (!span) return std::nullopt;
  try {
    const TracedDeepView traced = TraceDeepView(text, span->offset, span->length);
    if (traced.view == view && !traced.origins.empty()) {
      const std::size_t first = traced.origins.front();
      const std::size_t last = *std::max_element(traced.origins.begin(), traced.origins.end());
      return RenderedMatch(text, MatchSpan{first, last + 1 - first}, view, *span);
    }
  } catch (const std::bad_alloc&) {
  }
  return DescribeMatch(view, *span);
}

// The flow pass over a file whose deep view held no signature: the deep
// signatures in the flow view, then the flow of request input.
// Whether a (folded) view names request input at all. A view that does not
// has no flow to follow, and its constants are not worth the analysis: the
// flow pass serves code that takes input.
bool ViewNamesRequest(std::u16string_view view) {
  static constexpr std::u16string_view kMarkers[] = {
      u"$_get",         u"$_post",          u"$_cookie",   u"$_request", u"php://input",
      u"getallheaders", u"request_headers", u"input_post", u"input_get", u"input_cookie"};
  const auto holds = [&](std::u16string_view marker) { return view.find(marker) != view.npos; };
  // As FlowMayMatter reads the bytes.
  return std::any_of(std::begin(kMarkers), std::end(kMarkers), holds) || (holds(u"$_server") && holds(u"http_")) ||
         (holds(u"request") && holds(u"<%"));
}

std::optional<SignatureMatch> CheckFlow(std::u16string_view text, std::u16string_view deepView,
                                        const DeepSignatures& deep, bool* truncated) {
  if (!ViewNamesRequest(deepView)) return std::nullopt;
  const ScriptFamily family = GuessScriptFamily(text);
  std::u16string lineViews;
  bool cut = false;
  if (family == ScriptFamily::VbScript) lineViews = FlowSourceView(text, family, &cut);
  const std::u16string_view view = family == ScriptFamily::VbScript ? std::u16string_view(lineViews) : deepView;
  const RequestCalls requestCalls = family == ScriptFamily::VbScript || text.find(u"<%") != std::u16string_view::npos
                                        ? RequestCalls::Request
                                        : RequestCalls::Ordinary;
  FlowAnalysis flow = AnalyseFlow(view, family, requestCalls);
  if (truncated != nullptr && (cut || flow.truncated)) *truncated = true;
  if (!flow.view.empty()) {
    const std::size_t found = deep.index().FindFirst(flow.view);
    if (found != SignatureIndex::npos) {
      const std::u16string_view signature = deep.index().signatures()[found];
      std::optional<MatchLocation> location;
      if (const std::optional<MatchSpan> span = LocateSignature(flow.view, signature)) {
        location = DescribeMatch(flow.view, *span);
      }
      return SignatureMatch{deep.originalIndex()[found], MatchPass::Flow, std::move(location)};
    }
  }
  if (!flow.finding) return std::nullopt;
  const MatchSpan span{flow.finding->offset, flow.finding->length};
  std::optional<MatchLocation> location;
  try {
    if (family != ScriptFamily::VbScript) {
      const TracedDeepView traced = TraceDeepView(text, span.offset, span.length);
      if (traced.view == view && !traced.origins.empty()) {
        const std::size_t first = traced.origins.front();
        const std::size_t last = *std::max_element(traced.origins.begin(), traced.origins.end());
        location = RenderedMatch(text, MatchSpan{first, last + 1 - first}, view, span);
      }
    }
  } catch (const std::bad_alloc&) {
  }
  if (!location) location = DescribeMatch(view, span);
  return SignatureMatch{0, MatchPass::Flow, std::move(location), std::move(flow.finding->rule)};
}

}  // namespace

bool FlowMayMatter(std::string_view fileBytes) {
  // One pass over the bytes that stops only at the few characters a marker
  // is anchored at ($, <, _, : and q), each compared ASCII case-blind there.
  const auto at = [&](std::size_t i, std::string_view marker) {
    if (i > fileBytes.size() || fileBytes.size() - i < marker.size()) return false;
    for (std::size_t k = 0; k < marker.size(); ++k) {
      const char c = fileBytes[i + k];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != marker[k]) return false;
    }
    return true;
  };
  static const std::array<bool, 256> kAnchors = [] {
    std::array<bool, 256> anchors{};
    for (const unsigned char c : {'$', '<', '_', ':', 'q', 'Q'}) anchors[c] = true;
    return anchors;
  }();
  if (fileBytes.find("getallheaders") != fileBytes.npos || fileBytes.find("GetAllHeaders") != fileBytes.npos ||
      fileBytes.find("getAllHeaders") != fileBytes.npos) {
    return true;
  }
  bool server = false, header = false, request = false, page = false;
  for (std::size_t i = 0; i < fileBytes.size(); ++i) {
    if (!kAnchors[static_cast<unsigned char>(fileBytes[i])]) continue;
    switch (fileBytes[i]) {
      case '$':
        if (at(i, "$_get") || at(i, "$_post") || at(i, "$_cookie") || at(i, "$_request")) return true;
        server = server || at(i, "$_server");
        break;
      case ':':
        if (i >= 3 && at(i - 3, "php://input")) return true;
        break;
      case '_':
        if (at(i, "_request_headers")) return true;  // apache_request_headers
        if (i >= 5 && (at(i - 5, "input_post") || at(i - 5, "input_get") || at(i - 5, "input_cookie"))) return true;
        header = header || (i >= 4 && at(i - 4, "http_"));
        break;
      case 'q':
      case 'Q': request = request || (i >= 2 && at(i - 2, "request")); break;
      default:  // '<'
        page = page || at(i, "<%");
        break;
    }
    // $_SERVER counts with a client's header in it; Request only in server
    // pages (JavaScript has its own, and class libraries their Request class).
    if ((server && header) || (request && page)) return true;
  }
  return false;
}

std::optional<SignatureMatch> CheckDeepView(std::string_view fileBytes, const DeepSignatures& deep, DeepGating gating,
                                            bool* truncated) {
  if (truncated != nullptr) *truncated = false;
  const bool flowOn = deep.flow() == FlowPass::On;
  if (gating == DeepGating::Gated) {
    if (const DeepGate* gate = deep.gate(); gate != nullptr && !gate->MayMatch(fileBytes)) {
      if (!flowOn || !FlowMayMatter(fileBytes)) return std::nullopt;
    }
  }
  // Reused by every file this thread checks; a large file's buffers are
  // given back afterwards.
  thread_local UnitBuffer textBuffer, scratch, viewBuffer;
  struct Trim {
    ~Trim() {
      constexpr std::size_t kKeepUnits = std::size_t{1} << 20;
      textBuffer.Trim(kKeepUnits);
      scratch.Trim(kKeepUnits);
      viewBuffer.Trim(kKeepUnits);
    }
  } trim;
  const std::u16string_view text = LoadDeepSourceText(fileBytes, textBuffer, scratch);
  const std::u16string_view view = BuildDeepView(text, viewBuffer, truncated);
  // The view is folded as the index folds its text, and holds no NUL (NUL
  // reads as another character there); only surrogates, which the view
  // keeps as they are, still need the index's own lower-casing.
  const std::size_t found =
      HoldsSurrogate(view) ? deep.index().FindFirst(view) : deep.index().FindFirstInLowerCase(view);
  if (found == SignatureIndex::npos) return flowOn ? CheckFlow(text, view, deep, truncated) : std::nullopt;
  // The place is found in the view, for the normalised signature that
  // matched there, and given in the file's text.
  return SignatureMatch{deep.originalIndex()[found], MatchPass::Deep,
                        LocateInText(text, view, deep.index().signatures()[found])};
}

}  // namespace vestrel
