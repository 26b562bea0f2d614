#include "scanner/signature_search.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "scanner/literal_automaton.h"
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

std::u16string LongestLiteralPiece(std::u16string_view pattern) {
  pattern = pattern.substr(0, std::min(pattern.size(), pattern.find(u'\0')));
  std::u16string_view longest;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= pattern.size(); ++i) {
    if (i == pattern.size() || pattern[i] == u'*' || pattern[i] == u'?') {
      if (i - start > longest.size()) longest = pattern.substr(start, i - start);
      start = i + 1;
    }
  }
  return std::u16string(longest);
}

// The index: every pattern that the matcher can accept needs each of its
// literal pieces (the runs between "*" and "?") somewhere in the text before
// its first NUL. One automaton pass over the text finds which signatures'
// longest pieces occur; only those, plus the signatures without any piece,
// are then tried with the matcher itself, in list order. The matcher has the
// last word, so the result is exactly the signature-by-signature one.
struct SignatureIndex::Compiled {
  std::vector<std::u16string> patterns;                    // lower-cased "*" + signature + "*"
  std::vector<std::vector<std::uint32_t>> signaturesOfPiece;  // by piece id, ascending
  std::vector<std::uint32_t> withoutPiece;                 // always tried, ascending
  std::unique_ptr<LiteralAutomaton> automaton;

  // Per-thread scratch space, reused from text to text.
  struct Scratch {
    std::u16string subject;
    std::vector<std::uint8_t> seen;
    std::vector<std::uint32_t> foundPieces;
    std::vector<std::uint32_t> candidates;
  };
};

SignatureIndex::SignatureIndex(SignatureList signatures)
    : signatures_(std::move(signatures)), compiled_(std::make_unique<Compiled>()) {
  Compiled& c = *compiled_;
  c.patterns.reserve(signatures_.size());
  std::vector<std::u16string> pieces;
  std::unordered_map<std::u16string, std::uint32_t> pieceIds;
  for (std::uint32_t i = 0; i < signatures_.size(); ++i) {
    c.patterns.push_back(AnsiLowerCase(u"*" + signatures_[i] + u"*"));
    std::u16string piece = LongestLiteralPiece(c.patterns.back());
    if (piece.empty()) {
      c.withoutPiece.push_back(i);
      continue;
    }
    const auto [it, added] = pieceIds.emplace(piece, static_cast<std::uint32_t>(pieces.size()));
    if (added) {
      pieces.push_back(std::move(piece));
      c.signaturesOfPiece.emplace_back();
    }
    c.signaturesOfPiece[it->second].push_back(i);
  }
  c.automaton = std::make_unique<LiteralAutomaton>(pieces);
}

SignatureIndex::~SignatureIndex() = default;
SignatureIndex::SignatureIndex(SignatureIndex&&) noexcept = default;
SignatureIndex& SignatureIndex::operator=(SignatureIndex&&) noexcept = default;

std::size_t SignatureIndex::FindFirst(std::u16string_view text) const {
  const Compiled& c = *compiled_;
  thread_local Compiled::Scratch scratch;
  // The matcher never looks past the first NUL, so neither does the index.
  text = text.substr(0, std::min(text.size(), text.find(u'\0')));
  scratch.subject.assign(text);
  AnsiLowerCaseInPlace(scratch.subject);

  if (scratch.seen.size() < c.automaton->literalCount()) scratch.seen.resize(c.automaton->literalCount());
  scratch.foundPieces.clear();
  c.automaton->FindAll(scratch.subject, scratch.seen, scratch.foundPieces);

  scratch.candidates.assign(c.withoutPiece.begin(), c.withoutPiece.end());
  for (const std::uint32_t piece : scratch.foundPieces) {
    scratch.seen[piece] = 0;
    const auto& owners = c.signaturesOfPiece[piece];
    scratch.candidates.insert(scratch.candidates.end(), owners.begin(), owners.end());
  }
  std::sort(scratch.candidates.begin(), scratch.candidates.end());
  for (const std::uint32_t i : scratch.candidates) {
    if (WildcardMatch(scratch.subject, c.patterns[i])) return i;
  }
  return npos;
}

}  // namespace vestrel
