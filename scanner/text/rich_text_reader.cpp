// Reads the plain text out of a rich-text (RTF) document, the way the hidden
// rich-text control does when a file is loaded into it.
//
// Scanned files are hostile: the reader never recurses (groups live on an
// explicit stack of bounded size), every loop consumes input, and malformed or
// truncated documents give whatever text was read up to that point.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "scanner/text/ascii.h"
#include "scanner/text/rich_text.h"
#include "scanner/text/text_codec.h"

namespace vestrel {
namespace {

constexpr std::string_view kRichTextMagic = "{\\rtf";
constexpr int kAnsiCodePage = 936;
// Deeper groups are still counted, but share the state of the deepest tracked
// one; real documents stay far below this, hostile ones cannot grow memory.
constexpr std::size_t kMaxTrackedDepth = 4096;
// The format allows 32 letters in a control word; longer runs are read but
// the extra letters are ignored.
constexpr std::size_t kMaxControlWordLength = 32;
// Parameters are clamped to a range that cannot overflow an int32.
constexpr std::int64_t kMaxParameter = 0x7FFFFFFF;

// Where the text of a group goes.
enum class Destination : std::uint8_t {
  kText,       // shown text
  kSkip,       // not shown (font table aside, tables, pictures, ...)
  kFontTable,  // not shown, but fonts say which code page their bytes use
};

struct GroupState {
  Destination destination = Destination::kText;
  int fallback_count = 1;  // \ucN: characters that stand in after each \uN
  int font = -1;           // \fN, -1 for the document's default font
};

// Control words whose group holds no shown text.
bool IsHiddenDestination(std::string_view word) {
  static const std::array<std::string_view, 67> kHidden = {
      "annotation",
      "atnauthor",
      "atndate",
      "atnicn",
      "atnid",
      "atnparent",
      "atnref",
      "atntime",
      "author",
      "bkmkend",
      "bkmkstart",
      "buptim",
      "colorschememapping",
      "colortbl",
      "comment",
      "creatim",
      "datastore",
      "defchp",
      "defpap",
      "docvar",
      "doccomm",
      "falt",
      "filetbl",
      "fldinst",
      "footer",
      "footerf",
      "footerl",
      "footerr",
      "footnote",
      "generator",
      "header",
      "headerf",
      "headerl",
      "headerr",
      "info",
      "keywords",
      "latentstyles",
      "listoverridetable",
      "listtable",
      "listtext",
      "mmathPr",
      "nonshppict",
      "objalias",
      "objclass",
      "objdata",
      "objname",
      "objsect",
      "objtopic",
      "operator",
      "panose",
      "pgdsctbl",
      "pict",
      "pntext",
      "pntxta",
      "pntxtb",
      "printim",
      "private",
      "revtbl",
      "rsidtbl",
      "shpinst",
      "stylesheet",
      "subject",
      "template",
      "themedata",
      "title",
      "xmlnstbl",
  };
  return std::find(kHidden.begin(), kHidden.end(), word) != kHidden.end();
}

// Control words that stand for one character of text.
char16_t SpecialCharacter(std::string_view word) {
  static const std::unordered_map<std::string_view, char16_t> kCharacters = {
      {"tab", u'\t'},           {"cell", u'\t'},        {"nestcell", u'\t'},    {"emdash", u'\u2014'},
      {"endash", u'\u2013'},    {"emspace", u'\u2003'}, {"enspace", u'\u2002'}, {"qmspace", u'\u2005'},
      {"bullet", u'\u2022'},    {"lquote", u'\u2018'},  {"rquote", u'\u2019'},  {"ldblquote", u'\u201C'},
      {"rdblquote", u'\u201D'}, {"zwj", u'\u200D'},     {"zwnj", u'\u200C'},    {"ltrmark", u'\u200E'},
      {"rtlmark", u'\u200F'},
  };
  auto found = kCharacters.find(word);
  return found == kCharacters.end() ? u'\0' : found->second;
}

bool IsLineBreakWord(std::string_view word) {
  return word == "par" || word == "line" || word == "sect" || word == "page" || word == "row" || word == "nestrow";
}

// The code page of a font's character set (\fcharsetN), 0 when the font
// follows the document's code page.
int CodePageOfCharset(int charset) {
  switch (charset) {
    case 0: return 1252;
    case 2: return 1252;
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 130: return 1361;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    case 254: return 437;
    case 255: return 437;
    default: return 0;
  }
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class RichTextReader {
 public:
  explicit RichTextReader(std::string_view input) : input_(input) {}

  std::u16string Read() {
    text_.reserve(input_.size() / 2);
    while (pos_ < input_.size()) {
      const char c = input_[pos_++];
      switch (c) {
        case '{': OpenGroup(); break;
        case '}':
          if (!CloseGroup()) {
            // The outermost group is closed: the document ends here.
            FlushBytes();
            return std::move(text_);
          }
          break;
        case '\\': ReadControl(); break;
        case '\r':
        case '\n': break;  // line breaks in the source are not text
        default: AddByte(c); break;
      }
    }
    FlushBytes();  // truncated document: keep what was read
    return std::move(text_);
  }

 private:
  // ---- groups ----
  void OpenGroup() {
    fallback_to_skip_ = 0;
    FlushBytes();
    if (stack_.size() < kMaxTrackedDepth) {
      stack_.push_back(state_);
    } else {
      ++untracked_depth_;
    }
    ++depth_;
  }

  // Returns false when the outermost group has been closed.
  bool CloseGroup() {
    fallback_to_skip_ = 0;
    FlushBytes();
    if (depth_ <= 1) return false;
    --depth_;
    if (untracked_depth_ > 0) {
      --untracked_depth_;
    } else {
      state_ = stack_.back();
      stack_.pop_back();
    }
    return true;
  }

  // ---- control words and symbols ----
  void ReadControl() {
    if (pos_ >= input_.size()) return;
    const char c = input_[pos_];
    if (IsLetter(c)) {
      ReadControlWord();
      return;
    }
    ++pos_;
    if (c == '\'') {
      ReadHexByte();
      return;
    }
    if (ConsumeFallback()) return;
    switch (c) {
      case '\\':
      case '{':
      case '}': AddByte(c); break;
      case '~': AddCharacter(u'\u00A0'); break;
      case '_': AddCharacter(u'\u2011'); break;
      case '-': AddCharacter(u'\u00AD'); break;
      case '\r':
      case '\n': AddLineBreak(); break;
      case '*':
        // An ignorable destination: this reader shows none of them.
        state_.destination = Destination::kSkip;
        break;
      default: break;  // \| \: and unknown symbols carry no text
    }
  }

  void ReadControlWord() {
    const std::size_t word_start = pos_;
    while (pos_ < input_.size() && IsLetter(input_[pos_])) ++pos_;
    const std::string_view word = input_.substr(word_start, std::min(pos_ - word_start, kMaxControlWordLength));

    bool has_parameter = false;
    std::int64_t parameter = 0;
    bool negative = false;
    if (pos_ + 1 < input_.size() && input_[pos_] == '-' && IsDigit(input_[pos_ + 1])) {
      negative = true;
      ++pos_;
    }
    while (pos_ < input_.size() && IsDigit(input_[pos_])) {
      has_parameter = true;
      parameter = std::min(kMaxParameter, parameter * 10 + (input_[pos_] - '0'));
      ++pos_;
    }
    if (negative) parameter = -parameter;
    if (pos_ < input_.size() && input_[pos_] == ' ') ++pos_;  // delimiter

    const int value = static_cast<int>(parameter);
    if (word == "bin") {
      // Binary data: skipped whatever the destination, counts as one
      // fallback character.
      const std::size_t length = has_parameter && parameter > 0 ? static_cast<std::size_t>(parameter) : 0;
      pos_ += std::min(length, input_.size() - pos_);
      ConsumeFallback();
      return;
    }
    if (ConsumeFallback()) return;
    HandleControlWord(word, has_parameter, value);
  }

  void HandleControlWord(std::string_view word, bool has_parameter, int value) {
    if (word == "u") {
      if (!has_parameter) return;
      // Negative values stand for code units above 0x7FFF.
      AddCharacter(static_cast<char16_t>(value < 0 ? value + 65536 : value));
      fallback_to_skip_ = state_.fallback_count;
      return;
    }
    if (word == "uc") {
      state_.fallback_count = has_parameter ? std::max(0, value) : 1;
      return;
    }
    if (word == "ansicpg") {
      if (has_parameter && value > 0) {
        FlushBytes();
        document_code_page_ = value;
        ++settings_version_;
      }
      return;
    }
    if (word == "deff") {
      default_font_ = value;
      ++settings_version_;
      return;
    }
    if (word == "f") {
      if (state_.destination == Destination::kFontTable) {
        table_font_ = value;
      } else {
        FlushBytes();
        state_.font = value;
      }
      return;
    }
    if (word == "fcharset") {
      if (state_.destination == Destination::kFontTable) {
        const int code_page = CodePageOfCharset(value);
        if (code_page != 0) {
          font_code_pages_[table_font_] = code_page;
          ++settings_version_;
        }
      }
      return;
    }
    if (word == "cpg") {
      if (state_.destination == Destination::kFontTable && value > 0) {
        font_code_pages_[table_font_] = value;
        ++settings_version_;
      }
      return;
    }
    if (word == "fonttbl") {
      state_.destination = Destination::kFontTable;
      return;
    }
    if (IsHiddenDestination(word)) {
      state_.destination = Destination::kSkip;
      return;
    }
    if (IsLineBreakWord(word)) {
      AddLineBreak();
      return;
    }
    if (const char16_t c = SpecialCharacter(word); c != u'\0') {
      AddCharacter(c);
    }
    // Every other control word (formatting) carries no text.
  }

  void ReadHexByte() {
    int value = 0;
    int digits = 0;
    for (; digits < 2 && pos_ < input_.size(); ++digits) {
      const int digit = HexValue(input_[pos_]);
      if (digit < 0) break;
      value = value * 16 + digit;
      ++pos_;
    }
    if (ConsumeFallback() || digits == 0) return;  // "\'" alone is no byte
    AddByte(static_cast<char>(value));
  }

  // After \uN the next fallback characters stand in for it and are dropped.
  bool ConsumeFallback() {
    if (fallback_to_skip_ <= 0) return false;
    --fallback_to_skip_;
    return true;
  }

  // ---- text ----
  bool Shown() const { return state_.destination == Destination::kText; }

  // Looked up for every byte of text, so the answer is kept until the font
  // or the code page settings change.
  int CurrentCodePage() {
    const int font = state_.font >= 0 ? state_.font : default_font_;
    if (font != memo_font_ || memo_version_ != settings_version_) {
      auto found = font_code_pages_.find(font);
      memo_code_page_ = found != font_code_pages_.end() ? found->second : document_code_page_;
      memo_font_ = font;
      memo_version_ = settings_version_;
    }
    return memo_code_page_;
  }

  // Bytes of text are gathered and decoded together, so that a double-byte
  // character written as two \'xx escapes decodes as one character.
  void AddByte(char byte) {
    if (ConsumeFallback() || !Shown()) return;
    const int code_page = CurrentCodePage();
    if (!pending_bytes_.empty() && code_page != pending_code_page_) {
      FlushBytes();
    }
    pending_code_page_ = code_page;
    pending_bytes_.push_back(byte);
  }

  void FlushBytes() {
    if (pending_bytes_.empty()) return;
    if (pending_code_page_ == kAnsiCodePage) {
      text_ += AnsiDecode(pending_bytes_);
    } else {
      text_ += DecodeCodePage(pending_bytes_, pending_code_page_);
    }
    pending_bytes_.clear();
  }

  void AddCharacter(char16_t c) {
    if (!Shown()) return;
    FlushBytes();
    text_.push_back(c);
  }

  void AddLineBreak() {
    if (!Shown()) return;
    FlushBytes();
    text_ += u"\r\n";
  }

  std::string_view input_;
  std::size_t pos_ = 0;
  std::u16string text_;

  GroupState state_;
  std::vector<GroupState> stack_;
  std::size_t depth_ = 0;
  std::size_t untracked_depth_ = 0;
  int fallback_to_skip_ = 0;

  int document_code_page_ = kAnsiCodePage;
  int default_font_ = -1;
  int table_font_ = -1;
  std::unordered_map<int, int> font_code_pages_;
  // Bumped whenever something that decides the code page changes.
  std::uint64_t settings_version_ = 0;
  std::uint64_t memo_version_ = ~std::uint64_t{0};
  int memo_font_ = -1;
  int memo_code_page_ = kAnsiCodePage;

  std::string pending_bytes_;
  int pending_code_page_ = kAnsiCodePage;
};

}  // namespace

std::optional<std::u16string> ReadRichText(std::string_view bytes) {
  if (!bytes.starts_with(kRichTextMagic)) return std::nullopt;
  return RichTextReader(bytes).Read();
}

}  // namespace vestrel
