/*
 * Decides whether a signature list is fit for a scan and words the reason if not. The checks run
 * from cheap to costly, the count, then the lengths, then the search for wildcard-only entries,
 * and the first problem found is the one reported. An empty string means no objection.
 */
#include "signatures/list_limits.h"

#include <algorithm>

namespace vestrel {

std::string SignatureCountProblem(std::size_t count) {
  if (count <= kMaxSignatures) return {};
  return "it holds " + std::to_string(count) + " signatures; a scan takes at most " + std::to_string(kMaxSignatures);
}

std::string SignatureLimitProblem(const SignatureList& signatures) {
  if (std::string problem = SignatureCountProblem(signatures.size()); !problem.empty()) return problem;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    if (signatures[i].size() > kMaxSignatureLength) {
      return "signature " + std::to_string(i + 1) + " is " + std::to_string(signatures[i].size()) +
             " characters long; a scan takes at most " + std::to_string(kMaxSignatureLength);
    }
    // Cannot overflow: count and length are already bounded, so the sum stays within 20,000 times
    // 65,536.
    characters += signatures[i].size();
  }
  if (characters > kMaxSignatureCharacters) {
    return "its signatures hold " + std::to_string(characters) + " characters; a scan takes at most " +
           std::to_string(kMaxSignatureCharacters);
  }
  return {};
}

bool MatchesEveryFile(std::u16string_view signature) {
  // Without a NUL, find gives npos and substr keeps the whole signature. An empty remainder does
  // not count as matching.
  signature = signature.substr(0, signature.find(u'\0'));
  return !signature.empty() &&
         std::all_of(signature.begin(), signature.end(), [](char16_t c) { return c == u'*' || c == u'?'; });
}

std::string SignatureListProblem(const SignatureList& signatures) {
  if (std::string problem = SignatureLimitProblem(signatures); !problem.empty()) return problem;
  const auto every = std::find_if(signatures.begin(), signatures.end(),
                                  [](const std::u16string& signature) { return MatchesEveryFile(signature); });
  if (every == signatures.end()) return {};
  // Cut at the NUL as in MatchesEveryFile, so the message shows just the part that was judged.
  const std::u16string_view shown = std::u16string_view(*every).substr(0, every->find(u'\0'));
  return "signature " + std::to_string(every - signatures.begin() + 1) + ", \"" + Utf8Encode(shown) +
         "\", matches every file (it is nothing but wildcards)";
}

}  // namespace vestrel
