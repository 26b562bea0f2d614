#include "scanner/search/match_location.h"

#include <algorithm>
#include <vector>

#include "scanner/search/signature_search.h"
#include "scanner/text/text_codec.h"

namespace vestrel {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::optional<MatchSpan> LocateSignature(std::u16string_view textIn, std::u16string_view signature) {
  if (IsEmptySignature(signature)) return std::nullopt;
  std::u16string text(textIn.substr(0, std::min(textIn.size(), textIn.find(u'\0'))));
  AnsiLowerCaseInPlace(text);
  // The search matches "*" + signature + "*", lower-cased as a whole.
  std::u16string starred;  // built by appends: GCC 12 misreads "x" + string as overlapping copies
  starred.reserve(signature.size() + 2);
  starred.append(1, u'*').append(signature).append(1, u'*');
  const std::u16string pattern = AnsiLowerCase(starred);
  std::u16string_view body(pattern);
  body.remove_prefix(1);
  // A NUL ends the pattern: what precedes it must end the text.
  const std::size_t nul = body.find(u'\0');
  const bool mustEndText = nul != body.npos;
  if (mustEndText) {
    body = body.substr(0, nul);
  } else {
    body.remove_suffix(1);
  }
  // Leading stars only widen the span; trailing ones (two or more in the
  // pattern) need one more character after the match.
  bool needsOneMore = false;
  while (!body.empty() && body.back() == u'*') {
    body.remove_suffix(1);
    needsOneMore = !mustEndText;
  }
  while (!body.empty() && body.front() == u'*') body.remove_prefix(1);
  std::u16string steps;  // the body with runs of stars made one
  for (const char16_t c : body) {
    if (c != u'*' || steps.empty() || steps.back() != u'*') steps.push_back(c);
  }

  // One pass over the text with every start at once: start[j] is the
  // smallest start from which the first j steps match the text read so far.
  const std::size_t m = steps.size();
  const std::size_t n = text.size();
  std::vector<std::size_t> start(m + 1, kNone), next(m + 1, kNone);
  std::size_t bestStart = kNone, bestEnd = 0;
  for (std::size_t e = 0;; ++e) {
    if (bestStart == kNone) start[0] = std::min(start[0], e);
    for (std::size_t j = 0; j < m; ++j) {
      if (steps[j] == u'*') start[j + 1] = std::min(start[j + 1], start[j]);
    }
    const bool accepts = mustEndText ? e == n : (!needsOneMore || e < n);
    if (start[m] != kNone && accepts && start[m] < bestStart) {
      bestStart = start[m];
      bestEnd = e;
    }
    if (e == n) break;
    // No thread that is still alive can start further left than the best.
    if (bestStart != kNone && !mustEndText && *std::min_element(start.begin(), start.end()) >= bestStart) break;
    std::fill(next.begin(), next.end(), kNone);
    const char16_t c = text[e];
    for (std::size_t j = 0; j < m; ++j) {
      if (start[j] == kNone) continue;
      if (steps[j] == u'*') {
        next[j] = std::min(next[j], start[j]);
      } else if (steps[j] == u'?' || steps[j] == c) {
        next[j + 1] = std::min(next[j + 1], start[j]);
      }
    }
    start.swap(next);
  }
  if (bestStart == kNone) return std::nullopt;
  return MatchSpan{bestStart, bestEnd - bestStart};
}

MatchLocation DescribeMatch(std::u16string_view text, MatchSpan span) {
  MatchLocation location;
  location.span = span;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < span.offset && i < text.size(); ++i) {
    if (text[i] == u'\n' || (text[i] == u'\r' && (i + 1 >= text.size() || text[i + 1] != u'\n'))) {
      ++location.line;
      lineStart = i + 1;
    }
  }
  location.column = 1;
  for (std::size_t i = lineStart; i < span.offset && i < text.size(); ++i) {
    if (!IsLowSurrogate(text[i]) || i == lineStart || IsLowSurrogate(text[i - 1])) ++location.column;
  }

  // The match in the middle, as much text on either side as fits.
  std::size_t first = span.offset, last = std::min(text.size(), span.offset + span.length);
  if (last - first >= kExcerptLength) {
    last = first + kExcerptLength;
  } else {
    const std::size_t room = kExcerptLength - (last - first);
    const std::size_t after = std::min(text.size() - last, room - std::min(first, room / 2));
    first -= std::min(first, room - after);  // what the end cannot use, the start can
    last += after;
  }
  // Never half a surrogate pair at either edge.
  if (first < last && IsLowSurrogate(text[first])) ++first;
  if (last > first && last < text.size() && IsLowSurrogate(text[last])) --last;
  location.excerpt = std::u16string(text.substr(first, last - first));
  return location;
}

std::optional<MatchLocation> LocateMatch(std::u16string_view text, std::u16string_view signature) {
  const std::optional<MatchSpan> span = LocateSignature(text, signature);
  if (!span) return std::nullopt;
  return DescribeMatch(text, *span);
}

std::u16string PrintableLine(std::u16string_view text) {
  std::u16string line(text);
  for (char16_t& c : line) {
    if (c == u'\0') {
      c = u'\u2400';
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      c = u' ';
    }
  }
  return line;
}

MatchLocation RenderedMatch(std::u16string_view text, MatchSpan textSpan, std::u16string_view rendered,
                            MatchSpan renderedSpan) {
  MatchLocation location = DescribeMatch(text, textSpan);
  location.excerpt = PrintableLine(location.excerpt);
  location.decodedExcerpt = PrintableLine(DescribeMatch(rendered, renderedSpan).excerpt);
  return location;
}

}  // namespace vestrel
