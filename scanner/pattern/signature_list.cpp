#include "scanner/pattern/signature_list.h"

#include <algorithm>

#include "scanner/pattern/wildcard.h"
#include "scanner/text/text_codec.h"

namespace vestrel {

bool IsEmptySignature(std::u16string_view signature) { return signature.empty() || signature.front() == u'\0'; }

bool FindSignature(std::u16string_view text, const SignatureList& signatures, std::u16string& lastSignature,
                   const std::function<void()>& onMiss) {
  // A private copy: a message handled in onMiss may replace the caller's list.
  const SignatureList copy = signatures;
  const std::u16string subject = AnsiLowerCase(text);
  for (const auto& signature : copy) {
    // "**" would match every non-empty text: an empty signature (an empty or
    // undecodable database line) would flag every file.
    if (IsEmptySignature(signature)) {
      if (onMiss) onMiss();
      continue;
    }
    const std::u16string pattern = AnsiLowerCase(u"*" + signature + u"*");
    if (WildcardMatch(subject, pattern)) {
      lastSignature = signature;
      return true;
    }
    if (onMiss) onMiss();
  }
  return false;
}

std::vector<std::u16string> LiteralPieces(std::u16string_view pattern) {
  pattern = pattern.substr(0, std::min(pattern.size(), pattern.find(u'\0')));
  std::vector<std::u16string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= pattern.size(); ++i) {
    if (i == pattern.size() || pattern[i] == u'*' || pattern[i] == u'?') {
      if (i > start) pieces.emplace_back(pattern.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

}  // namespace vestrel
