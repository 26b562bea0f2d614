#include "scanner/search/signature_search.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iterator>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "scanner/bytefilter/literal_prefilter.h"
#include "scanner/pattern/literal_automaton.h"
#include "scanner/pattern/wildcard.h"
#include "scanner/text/text_codec.h"

namespace vestrel {

namespace {
// A literal run of a signature: where it starts and how long it is.
struct Anchor {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t id = 0;  // the same for the same literal run
};
}  // namespace

struct SignatureIndex::Compiled {
  std::vector<std::u16string> patterns;                       // lower-cased "*" + signature + "*"
  std::vector<std::vector<std::uint32_t>> signaturesOfPiece;  // by piece id, ascending
  std::vector<std::uint32_t> piecesNeeded;                    // distinct pieces, per signature
  std::vector<std::uint32_t> withoutPiece;                    // always tried, ascending
  // Per signature without "*" and NUL (a pattern of fixed length, confirmed
  // at the places where its longest literal run occurs): that run; else a
  // length of 0.
  std::vector<Anchor> anchors;
  std::vector<std::u16string> anchorLiterals;  // by anchor id
  std::unique_ptr<LiteralAutomaton> automaton;
  // Compiled on first use (searches of single texts never need it), or
  // ahead, on a thread of its own, for a scan.
  std::once_flag prefilterBuilt;
  std::unique_ptr<LiteralPrefilter> prefilter;
  std::future<std::unique_ptr<LiteralPrefilter>> prefilterAhead;

  // Per-thread scratch space, reused from text to text.
  struct Scratch {
    std::vector<std::uint8_t> seen;
    std::vector<std::uint32_t> foundPieces;
    std::vector<std::uint32_t> candidates;
    std::vector<std::uint32_t> piecesSeen;  // per signature
    // Where each anchor occurs in the current text, looked for once per text
    // however many candidates share the anchor.
    std::vector<std::uint8_t> anchorLocated;  // per anchor id
    std::vector<std::vector<std::uint32_t>> anchorPlaces;
    std::vector<std::uint32_t> anchorsLocated;
  };
};

namespace {

// A text that holds a piece holds its prefix, so a long piece is looked for
// by its first units only: the prefilter stays a necessary condition and the
// automaton stays small whatever a database holds.
constexpr std::size_t kMaxPieceUnits = 64;

// The first place at or after from where literal (not empty) occurs, or npos.
// Eight places at a time are tested for the literal's first and last units
// together: the anchors of the shipped set start with common characters such
// as "$", and their first unit alone would send most blocks to the closer
// look.
std::size_t FindLiteral(std::u16string_view text, std::u16string_view literal, std::size_t from) {
  using Units = std::uint16_t __attribute__((vector_size(16)));
  constexpr std::size_t kLanes = sizeof(Units) / sizeof(std::uint16_t);
  const std::size_t length = literal.size();
  if (text.size() < length) return std::u16string_view::npos;
  const std::size_t last = text.size() - length + 1;  // places to try
  const char16_t* const data = text.data();
  const char16_t first = literal.front();
  const char16_t final = literal.back();
  std::size_t at = from;
  // Every lane the one unit (written out: clang 14 crashes on a vector
  // compared with a scalar here).
  const auto splat = [](char16_t unit) {
    std::uint16_t lanes[kLanes];
    std::fill(std::begin(lanes), std::end(lanes), static_cast<std::uint16_t>(unit));
    Units v;
    std::memcpy(&v, lanes, sizeof v);
    return v;
  };
  const Units firsts = splat(first);
  const Units finals = splat(final);
  // The places of a block, first and last units.
  auto candidates = [&](std::size_t place) -> Units {
    Units heads, tails;
    std::memcpy(&heads, data + place, sizeof heads);
    std::memcpy(&tails, data + place + length - 1, sizeof tails);
    return (heads == firsts) & (tails == finals);
  };
  // A block of places reads its last units up to at + kLanes - 1 + length - 1,
  // within the text while at + kLanes <= last. Two blocks a step while
  // neither holds a candidate (the common case).
  for (; at + kLanes <= last; at += kLanes) {
    while (at + 2 * kLanes <= last) {
      const Units either = candidates(at) | candidates(at + kLanes);
      std::uint64_t halves[2];
      std::memcpy(halves, &either, sizeof halves);
      if ((halves[0] | halves[1]) != 0) break;
      at += 2 * kLanes;
    }
    if (at + kLanes > last) break;
    const Units both = candidates(at);
    std::uint64_t halves[2];
    std::memcpy(halves, &both, sizeof halves);
    for (int half = 0; half < 2; ++half) {
      // Each place is a lane of 16 bits; the places in order.
      for (std::uint64_t bits = halves[half]; bits != 0;) {
        const int shift = std::countr_zero(bits) / 16 * 16;
        const std::size_t place = at + static_cast<std::size_t>(half) * 4 + static_cast<std::size_t>(shift) / 16;
        if (std::memcmp(data + place, literal.data(), length * sizeof(char16_t)) == 0) return place;
        bits &= ~(std::uint64_t{0xFFFF} << shift);
      }
    }
  }
  for (; at < last; ++at) {
    if (data[at] == first && text.substr(at, length) == literal) return at;
  }
  return std::u16string_view::npos;
}

// Every place where literal occurs in subject, ascending, into places.
void LocateAll(std::u16string_view subject, std::u16string_view literal, std::vector<std::uint32_t>& places) {
  places.clear();
  for (std::size_t at = FindLiteral(subject, literal, 0); at != std::u16string_view::npos;
       at = FindLiteral(subject, literal, at + 1)) {
    places.push_back(static_cast<std::uint32_t>(at));
  }
}

// For a signature s of the fixed kind (see Compiled::anchors) and a subject
// without NUL, the same answer as WildcardMatch(subject, "*" + s + "*"): some
// place of the subject holds s, each "?" standing for one character. Only the
// places where s's longest literal run (its anchor) occurs are tried.
// places: every place where the anchor occurs in subject, ascending.
bool MatchesFixed(std::u16string_view subject, std::u16string_view body, Anchor anchor,
                  const std::vector<std::uint32_t>& places) {
  for (const std::size_t at : places) {
    if (at < anchor.offset) continue;
    const std::size_t start = at - anchor.offset;
    if (start + body.size() > subject.size()) return false;  // later places are further right still
    std::size_t k = 0;
    while (k < body.size() && (body[k] == u'?' || body[k] == subject[start + k])) ++k;
    if (k == body.size()) return true;
  }
  return false;
}

Anchor FindAnchor(std::u16string_view pattern) {
  // pattern is "*" + signature + "*", lower-cased.
  const std::u16string_view body = pattern.substr(1, pattern.size() - 2);
  if (body.find_first_of(std::u16string_view(u"*\0", 2)) != body.npos) return {};
  Anchor best;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == u'?') {
      if (i - start > best.length) best = {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(i - start)};
      start = i + 1;
    }
  }
  return best;
}

// The automaton's dense table costs states x distinct code units. A hostile
// database (long random signatures) could make that gigabytes; signatures
// beyond this budget are left out of the prefilter and always confirmed by
// the matcher instead, which gives the same answers, only slower.
constexpr std::size_t kAutomatonBudgetBytes = std::size_t{48} << 20;

// Pieces of one or two characters ("$", "(", "?>") occur in nearly every
// script, so they sort out nothing and make the automaton report at every
// step. A signature that has a longer piece is looked for by its longer
// pieces only; the prefilter stays a necessary condition.
constexpr std::size_t kShortPieceUnits = 2;

void DropShortPieces(std::vector<std::u16string>& pieces) {
  const bool hasLonger = std::any_of(pieces.begin(), pieces.end(),
                                     [](const std::u16string& piece) { return piece.size() > kShortPieceUnits; });
  if (hasLonger) std::erase_if(pieces, [](const std::u16string& piece) { return piece.size() <= kShortPieceUnits; });
}

class AutomatonBudget {
 public:
  AutomatonBudget() : unitSeen_(0x10000, false) {}

  // Takes the pieces into the budget when they fit, else leaves it unchanged.
  bool Take(const std::vector<std::u16string>& pieces) {
    std::size_t units = units_, classes = classes_;
    std::vector<char16_t> added;
    for (const auto& piece : pieces) {
      units += piece.size();
      for (const char16_t unit : piece) {
        if (!unitSeen_[unit]) {
          unitSeen_[unit] = true;
          added.push_back(unit);
          ++classes;
        }
      }
    }
    if ((units + 1) * (classes + 1) * sizeof(std::uint32_t) > kAutomatonBudgetBytes) {
      for (const char16_t unit : added) unitSeen_[unit] = false;
      return false;
    }
    units_ = units;
    classes_ = classes;
    return true;
  }

 private:
  std::vector<bool> unitSeen_;
  std::size_t units_ = 0;
  std::size_t classes_ = 0;
};

}  // namespace

SignatureIndex::SignatureIndex(SignatureList signatures, Prefilter prefilter, MatcherOptions options)
    : signatures_(std::move(signatures)), options_(std::move(options)), compiled_(std::make_unique<Compiled>()) {
  Compiled& c = *compiled_;
  if (prefilter == Prefilter::Ahead && options_.bytePrefilter) {
    try {
      // Its own copy of the list: the index may be moved meanwhile.
      c.prefilterAhead = std::async(std::launch::async, [list = signatures_, folder = options_.cacheFolder] {
        return std::make_unique<LiteralPrefilter>(list, folder);
      });
    } catch (const std::system_error&) {
      // No thread to spare: compiled on first use.
    }
  }
  c.patterns.reserve(signatures_.size());
  std::vector<std::u16string> pieces;
  std::unordered_map<std::u16string, std::uint32_t> pieceIds;
  std::unordered_map<std::u16string, std::uint32_t> anchorIds;
  AutomatonBudget budget;
  for (std::uint32_t i = 0; i < signatures_.size(); ++i) {
    c.patterns.push_back(AnsiLowerCase(u"*" + signatures_[i] + u"*"));
    c.anchors.push_back(FindAnchor(c.patterns.back()));
    if (Anchor& anchor = c.anchors.back(); anchor.length != 0) {
      const std::u16string literal = c.patterns.back().substr(1 + anchor.offset, anchor.length);
      const auto [it, added] = anchorIds.emplace(literal, static_cast<std::uint32_t>(c.anchorLiterals.size()));
      if (added) c.anchorLiterals.push_back(literal);
      anchor.id = it->second;
    }
    std::vector<std::u16string> ownPieces = LiteralPieces(c.patterns.back());
    for (auto& piece : ownPieces) {
      if (piece.size() > kMaxPieceUnits) piece.resize(kMaxPieceUnits);
    }
    DropShortPieces(ownPieces);
    if (!budget.Take(ownPieces)) ownPieces.clear();
    std::uint32_t needed = 0;
    for (auto& piece : ownPieces) {
      const auto [it, added] = pieceIds.emplace(piece, static_cast<std::uint32_t>(pieces.size()));
      if (added) {
        pieces.push_back(std::move(piece));
        c.signaturesOfPiece.emplace_back();
      }
      auto& owners = c.signaturesOfPiece[it->second];
      if (owners.empty() || owners.back() != i) {  // a piece that recurs in one pattern counts once
        owners.push_back(i);
        ++needed;
      }
    }
    c.piecesNeeded.push_back(needed);
    if (needed == 0 && !IsEmptySignature(signatures_[i])) c.withoutPiece.push_back(i);
  }
  c.automaton = std::make_unique<LiteralAutomaton>(pieces);
}

SignatureIndex::~SignatureIndex() = default;
SignatureIndex::SignatureIndex(SignatureIndex&&) noexcept = default;
SignatureIndex& SignatureIndex::operator=(SignatureIndex&&) noexcept = default;

const LiteralPrefilter* SignatureIndex::literalPrefilter() const {
  Compiled& c = *compiled_;
  std::call_once(c.prefilterBuilt, [&] {
    if (c.prefilterAhead.valid()) {
      c.prefilter = c.prefilterAhead.get();
    } else if (options_.bytePrefilter) {
      c.prefilter = std::make_unique<LiteralPrefilter>(signatures_, options_.cacheFolder);
    }
  });
  return c.prefilter.get();
}

namespace {
thread_local std::u16string lowered;  // FindFirst's lower-cased copy, reused
}  // namespace

std::size_t SignatureIndex::FindFirst(std::u16string_view text) const {
  // The matcher never looks past the first NUL, so neither does the index.
  lowered.assign(text.substr(0, std::min(text.size(), text.find(u'\0'))));
  AnsiLowerCaseInPlace(lowered);
  return FindFirstLowered(lowered);
}

std::size_t SignatureIndex::FindFirstInLowerCase(std::u16string_view text) const { return FindFirstLowered(text); }

std::size_t SignatureIndex::FindFirstLowered(std::u16string_view subject) const {
  const Compiled& c = *compiled_;
  thread_local Compiled::Scratch scratch;

  if (scratch.seen.size() < c.automaton->literalCount()) scratch.seen.resize(c.automaton->literalCount());
  scratch.foundPieces.clear();
  c.automaton->FindAll(subject, scratch.seen, scratch.foundPieces);

  if (scratch.piecesSeen.size() < signatures_.size()) scratch.piecesSeen.resize(signatures_.size());
  scratch.candidates.assign(c.withoutPiece.begin(), c.withoutPiece.end());
  for (const std::uint32_t piece : scratch.foundPieces) {
    scratch.seen[piece] = 0;
    for (const std::uint32_t i : c.signaturesOfPiece[piece]) {
      if (++scratch.piecesSeen[i] == c.piecesNeeded[i]) scratch.candidates.push_back(i);
    }
  }
  for (const std::uint32_t piece : scratch.foundPieces) {
    for (const std::uint32_t i : c.signaturesOfPiece[piece]) scratch.piecesSeen[i] = 0;
  }
  std::sort(scratch.candidates.begin(), scratch.candidates.end());
  if (scratch.anchorLocated.size() < c.anchorLiterals.size()) {
    scratch.anchorLocated.resize(c.anchorLiterals.size());
    scratch.anchorPlaces.resize(c.anchorLiterals.size());
  }
  // The anchors located for this text are forgotten however the loop ends
  // (an allocation can fail inside it).
  struct ForgetAnchors {
    Compiled::Scratch& scratch;
    ~ForgetAnchors() {
      for (const std::uint32_t id : scratch.anchorsLocated) scratch.anchorLocated[id] = 0;
      scratch.anchorsLocated.clear();
    }
  } forget{scratch};
  for (const std::uint32_t i : scratch.candidates) {
    const Anchor anchor = c.anchors[i];
    bool matches;
    if (anchor.length != 0) {
      if (!scratch.anchorLocated[anchor.id]) {
        scratch.anchorLocated[anchor.id] = 1;
        scratch.anchorsLocated.push_back(anchor.id);
        LocateAll(subject, c.anchorLiterals[anchor.id], scratch.anchorPlaces[anchor.id]);
      }
      const std::u16string_view body = std::u16string_view(c.patterns[i]).substr(1, c.patterns[i].size() - 2);
      matches = MatchesFixed(subject, body, anchor, scratch.anchorPlaces[anchor.id]);
    } else {
      matches = WildcardMatch(subject, c.patterns[i]);
    }
    if (matches) return i;
  }
  return npos;
}

}  // namespace vestrel
