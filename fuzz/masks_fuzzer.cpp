// The mask text split, the mask parser and MatchesMask.
//
// Input: mask text, a NUL byte, a name. Properties:
// - ExtractStrings gives non-empty pieces, with ";", CR and LF only inside
//   quotation marks (a quoted run goes on to its closing mark);
// - MatchesMask either answers or raises MaskError at a position within the
//   mask or just after it;
// - for masks without "[" the answer equals a literal reading of the rules
//   (memoised recursion over the mask text itself): "*" any run, "?" one
//   character, a "?" directly after a "*" adds nothing, a-z without regard to
//   case, more than 30 "*" groups malformed;
// - MatchesFileTypes agrees with MatchesMask over the lower-cased texts.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "scanner/text/text_codec.h"
#include "scanner/walk/masks.h"

namespace {

char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

class ReferenceMask {
 public:
  ReferenceMask(std::u16string_view name, std::u16string_view mask)
      : name_(name), mask_(mask), memo_((name.size() + 1) * (mask.size() + 1), kUnknown) {}

  bool Match() { return M(0, 0); }

 private:
  static constexpr std::uint8_t kUnknown = 2;

  bool M(std::size_t i, std::size_t j) {
    std::uint8_t& slot = memo_[i * (mask_.size() + 1) + j];
    if (slot == kUnknown) slot = Compute(i, j);
    return slot == 1;
  }

  bool Compute(std::size_t i, std::size_t j) {
    if (j == mask_.size()) return i == name_.size();
    const char16_t p = mask_[j];
    if (p == u'*') {
      std::size_t next = j + 1;
      while (next < mask_.size() && (mask_[next] == u'*' || (mask_[next] == u'?' && mask_[next - 1] == u'*'))) ++next;
      for (std::size_t k = i; k <= name_.size(); ++k) {
        if (M(k, next)) return true;
      }
      return false;
    }
    if (i == name_.size()) return false;
    if (p == u'?') return M(i + 1, j + 1);
    return Fold(p) == Fold(name_[i]) && M(i + 1, j + 1);
  }

  std::u16string_view name_;
  std::u16string_view mask_;
  std::vector<std::uint8_t> memo_;
};

// A run of "*" is one group; a "?" directly after a "*" adds nothing, so it
// does not end the run either ("*?*" is one group, like "**").
int StarGroups(std::u16string_view mask) {
  int groups = 0;
  bool inRun = false;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == u'*') {
      if (!inRun) ++groups;
      inRun = true;
    } else if (!(mask[i] == u'?' && i > 0 && mask[i - 1] == u'*')) {
      inRun = false;
    }
  }
  return groups;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vestrel;
  const std::string_view bytes = fuzz::Bytes(data, size);
  const std::size_t cut = bytes.find('\0');
  const std::u16string maskText = fuzz::NarrowAlphabetText(bytes.substr(0, cut));
  const std::u16string name =
      cut == std::string_view::npos ? std::u16string() : fuzz::NarrowAlphabetText(bytes.substr(cut + 1));

  const std::vector<std::u16string> masks = ExtractStrings(maskText);
  for (const auto& piece : masks) {
    VESTREL_FUZZ_CHECK(!piece.empty());
    char16_t quote = 0;
    for (const char16_t c : piece) {
      if (quote == 0 && (c == u'"' || c == u'\'')) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      } else if (quote == 0) {
        VESTREL_FUZZ_CHECK(c != u';' && c != u'\r' && c != u'\n');
      }
    }
  }

  bool fileTypesAnswer = false;
  bool fileTypesRaised = false;
  try {
    fileTypesAnswer = MatchesFileTypes(name, masks);
  } catch (const MaskError&) {
    fileTypesRaised = true;
  }
  bool anyMatched = false;
  bool raisedFirst = false;
  for (const auto& mask : masks) {
    try {
      const bool matched = MatchesMask(LowerCase(name), LowerCase(mask));
      if (mask.find(u'[') == std::u16string::npos) {
        VESTREL_FUZZ_CHECK(StarGroups(mask) <= 30);
        VESTREL_FUZZ_CHECK(matched == ReferenceMask(name, mask).Match());
      }
      if (matched) {
        anyMatched = true;
        break;
      }
    } catch (const MaskError& error) {
      VESTREL_FUZZ_CHECK(error.position() >= 1 && static_cast<std::size_t>(error.position()) <= mask.size() + 1);
      if (mask.find(u'[') == std::u16string::npos) VESTREL_FUZZ_CHECK(StarGroups(mask) > 30);
      raisedFirst = true;
      break;
    }
  }
  VESTREL_FUZZ_CHECK(fileTypesRaised == raisedFirst);
  if (!fileTypesRaised) VESTREL_FUZZ_CHECK(fileTypesAnswer == anyMatched);
  return 0;
}
