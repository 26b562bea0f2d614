#include "scanner/deep_pass.h"

#include <algorithm>

#include "scanner/deep_view.h"
#include "scanner/match_location.h"
#include "scanner/text_load.h"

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

DeepSignatures::DeepSignatures(const SignatureList& signatures) : DeepSignatures(Build(signatures)) {}

DeepSignatures::DeepSignatures(Built built)
    : index_(std::move(built.normalised)), original_(std::move(built.original)) {}

const DeepGate& DeepSignatures::gate() const {
  // Compiling the gate's byte matcher takes a good part of a second for the
  // shipped set: only when it is used.
  std::call_once(gateBuilt_, [this] { gate_ = std::make_unique<DeepGate>(index_.signatures()); });
  return *gate_;
}

DeepSignatures::Built DeepSignatures::Build(const SignatureList& signatures) {
  Built built;
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    std::u16string normalised = NormaliseSignature(signatures[i]);
    // A deep form without a run of three identifier characters ("e.v.a.l",
    // "$sl($ss": one- and two-letter literals joined, as the first pass reads
    // them once their double quotes are gone) is left out: the view joins
    // such literals, so it seldom holds that spelling, and the gate could
    // only let every file through for it (see deep_gate.h).
    if (normalised.empty() || DeepGate::KeysOf(normalised).empty()) continue;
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
  // Plain ASCII needs no decoder; line breaks need no care, as the view drops
  // them.
  const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; });
  if (ascii && !bytes.starts_with("{\\rtf")) return std::u16string(bytes.begin(), bytes.end());
  return LoadFirstPassText(bytes);
}

std::optional<SignatureMatch> CheckDeepView(std::string_view fileBytes, const DeepSignatures& deep,
                                            DeepGating gating) {
  if (gating == DeepGating::Gated && !deep.gate().MayMatch(fileBytes)) return std::nullopt;
  const std::u16string view = BuildDeepView(DeepSourceText(fileBytes));
  const std::size_t found = deep.index().FindFirst(view);
  if (found == SignatureIndex::npos) return std::nullopt;
  // The place is given in the view that was searched, for the normalised
  // signature that matched there.
  return SignatureMatch{deep.originalIndex()[found], MatchPass::Deep,
                        LocateMatch(view, deep.index().signatures()[found])};
}

}  // namespace vestrel
