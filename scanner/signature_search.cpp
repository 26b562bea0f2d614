#include "scanner/signature_search.h"

#include "scanner/text_codec.h"
#include "scanner/wildcard.h"

namespace vestrel {

bool FindSignature(std::u16string_view text, const SignatureList& signatures,
                   std::u16string& lastSignature, const std::function<void()>& onMiss) {
  // A private copy: a message handled in onMiss may replace the caller's list.
  const SignatureList copy = signatures;
  const std::u16string subject = AnsiLowerCase(text);
  for (const auto& signature : copy) {
    const std::u16string pattern = AnsiLowerCase(u"*" + signature + u"*");
    if (WildcardMatch(subject, pattern)) {
      lastSignature = signature;
      return true;
    }
    if (onMiss) onMiss();
  }
  return false;
}

struct SignatureIndex::Compiled {
  std::vector<std::u16string> patterns;  // lower-cased "*" + signature + "*"
};

SignatureIndex::SignatureIndex(SignatureList signatures)
    : signatures_(std::move(signatures)), compiled_(std::make_unique<Compiled>()) {
  compiled_->patterns.reserve(signatures_.size());
  for (const auto& signature : signatures_) {
    compiled_->patterns.push_back(AnsiLowerCase(u"*" + signature + u"*"));
  }
}

SignatureIndex::~SignatureIndex() = default;
SignatureIndex::SignatureIndex(SignatureIndex&&) noexcept = default;
SignatureIndex& SignatureIndex::operator=(SignatureIndex&&) noexcept = default;

std::size_t SignatureIndex::FindFirst(std::u16string_view text) const {
  std::u16string subject(text);
  AnsiLowerCaseInPlace(subject);
  for (std::size_t i = 0; i < compiled_->patterns.size(); ++i) {
    if (WildcardMatch(subject, compiled_->patterns[i])) return i;
  }
  return npos;
}

}  // namespace vestrel
