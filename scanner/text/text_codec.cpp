#include "scanner/text/text_codec.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>

#include "scanner/text/ascii.h"

namespace vestrel {
namespace {

// ICU's table for the Windows flavour of code page 936 (0x80 is the euro
// sign, as on Windows).
constexpr const char* kAnsiConverterName = "windows-936-2000";

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

ConverterPtr OpenConverter(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr converter(ucnv_open(name, &status));
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

// Writes '?' for every character the code page cannot hold. ICU's own
// substitution silently drops the default-ignorable ones (U+FEFF, U+200B,
// ...), which would let such a character vanish from a line instead of
// marking it: "\uFEFF" + hex digits would read as a hexadecimal line.
void SubstituteEveryCharacter(const void*, UConverterFromUnicodeArgs* args, const UChar*, int32_t, UChar32,
                              UConverterCallbackReason reason, UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close or clone: nothing to write
  *status = U_ZERO_ERROR;
  ucnv_cbFromUWriteBytes(args, "?", 1, 0, status);
}

// ICU converters keep conversion state and are not thread-safe, so every
// thread keeps its own; opening one once per thread keeps the per-call cost
// down to a reset.
struct ThreadConverters {
  ConverterPtr ansi_decoder = OpenConverter(kAnsiConverterName);
  ConverterPtr ansi_encoder = MakeEncoder(false);
  ConverterPtr ansi_strict_encoder = MakeEncoder(true);
  std::map<int, ConverterPtr> by_code_page;

  static ConverterPtr MakeEncoder(bool strict) {
    ConverterPtr converter = OpenConverter(kAnsiConverterName);
    if (!converter) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    // No best-fit guesses: a character the code page cannot hold is either
    // '?' or, for the strict one, an error.
    ucnv_setFallback(converter.get(), false);
    if (strict) {
      ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    } else {
      ucnv_setFromUCallBack(converter.get(), SubstituteEveryCharacter, nullptr, nullptr, nullptr, &status);
    }
    return converter;
  }
};

ThreadConverters& Converters() {
  thread_local ThreadConverters converters;
  return converters;
}

// The Windows code pages that documents can name for their bytes (ANSI, OEM,
// Mac and ISO ones). Others read as the ANSI code page; the list also bounds
// the per-thread converter cache whatever numbers a hostile file names.
bool IsKnownCodePage(int code_page) {
  static constexpr std::array<int, 51> kKnown = {
      437,   708,   720,   737,   775,   850,   852,   855,   857,   858,   860,   861,   862,
      863,   864,   865,   866,   869,   874,   932,   936,   949,   950,   1250,  1251,  1252,
      1253,  1254,  1255,  1256,  1257,  1258,  1361,  10000, 10006, 10007, 10029, 20127, 20866,
      21866, 28591, 28592, 28593, 28594, 28595, 28596, 28597, 28598, 28599, 28605, 54936};
  return std::binary_search(kKnown.begin(), kKnown.end(), code_page);
}

UConverter* ConverterForCodePage(int code_page) {
  ThreadConverters& converters = Converters();
  if (code_page == 936 || !IsKnownCodePage(code_page)) {
    return converters.ansi_decoder.get();
  }
  auto found = converters.by_code_page.find(code_page);
  if (found != converters.by_code_page.end()) return found->second.get();
  // ICU knows Latin-1 by its ISO name only.
  ConverterPtr converter = code_page == 28591 ? OpenConverter("ISO-8859-1") : nullptr;
  for (const char* prefix : {"windows-", "cp", "ibm-"}) {
    if (converter) break;
    const std::string name = prefix + std::to_string(code_page);
    converter = OpenConverter(name.c_str());
  }
  // Remember failures too (as null), so a code page ICU lacks costs one lookup.
  UConverter* result = converter.get();
  converters.by_code_page.emplace(code_page, std::move(converter));
  return result;
}

// Decodes with the converter's default substitution (U+FFFD or U+001A for
// bytes that form no character). A byte-oriented code page never yields more
// UTF-16 units than it has bytes, but the loop grows the buffer if one does.
std::u16string DecodeWith(UConverter* converter, std::string_view bytes) {
  std::u16string text;
  if (bytes.empty()) return text;
  ucnv_reset(converter);
  text.resize(bytes.size() + 16);
  const char* source = bytes.data();
  const char* source_end = bytes.data() + bytes.size();
  std::size_t written = 0;
  for (;;) {
    UChar* target = text.data() + written;
    UChar* target_begin = target;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(converter, &target, text.data() + text.size(), &source, source_end, nullptr, true, &status);
    written += static_cast<std::size_t>(target - target_begin);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      text.resize(text.size() * 2);
      continue;
    }
    break;
  }
  text.resize(written);
  return text;
}

// Encodes; returns false when the converter stopped on an error.
bool EncodeWith(UConverter* converter, std::u16string_view text, std::string& bytes) {
  bytes.clear();
  if (text.empty()) return true;
  ucnv_reset(converter);
  bytes.resize(text.size() * 2 + 16);
  const UChar* source = text.data();
  const UChar* source_end = text.data() + text.size();
  std::size_t written = 0;
  for (;;) {
    char* target = bytes.data() + written;
    char* target_begin = target;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_fromUnicode(converter, &target, bytes.data() + bytes.size(), &source, source_end, nullptr, true, &status);
    written += static_cast<std::size_t>(target - target_begin);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      bytes.resize(bytes.size() * 2);
      continue;
    }
    bytes.resize(written);
    return U_SUCCESS(status);
  }
}

// The simple lower-case mapping of one code point, kept as it is when the
// mapping would change the number of UTF-16 units.
UChar32 LowerKeepingLength(UChar32 c) {
  const UChar32 lower = u_tolower(c);
  return U16_LENGTH(lower) == U16_LENGTH(c) ? lower : c;
}

// The lower-case form of every UTF-16 code unit outside the surrogate range
// (surrogates map to themselves), looked up instead of asking ICU per
// character: the content check lower-cases a window of every scanned file.
class LowerCaseTable {
 public:
  LowerCaseTable() {
    for (UChar32 c = 0; c <= 0xFFFF; ++c) {
      table_[c] = static_cast<char16_t>(U16_IS_SURROGATE(c) ? c : LowerKeepingLength(c));
    }
  }
  char16_t operator[](char16_t c) const { return table_[c]; }

 private:
  std::array<char16_t, 0x10000> table_;
};

const LowerCaseTable& LowerCaseUnits() {
  static const auto table = std::make_unique<LowerCaseTable>();
  return *table;
}

}  // namespace

std::u16string AnsiDecode(std::string_view bytes) { return DecodeWith(Converters().ansi_decoder.get(), bytes); }

std::optional<std::size_t> AnsiDecodeInto(std::string_view bytes, char16_t* out, std::size_t capacity) {
  if (bytes.empty()) return 0;
  UConverter* converter = Converters().ansi_decoder.get();
  ucnv_reset(converter);
  UChar* target = out;
  const char* source = bytes.data();
  UErrorCode status = U_ZERO_ERROR;
  ucnv_toUnicode(converter, &target, out + capacity, &source, bytes.data() + bytes.size(), nullptr, true, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return static_cast<std::size_t>(target - out);
}

std::u16string DecodeCodePage(std::string_view bytes, int code_page) {
  UConverter* converter = ConverterForCodePage(code_page);
  if (converter == nullptr) return AnsiDecode(bytes);
  return DecodeWith(converter, bytes);
}

std::string AnsiEncode(std::u16string_view text) {
  std::string bytes;
  EncodeWith(Converters().ansi_encoder.get(), text, bytes);
  return bytes;
}

bool AnsiCanEncode(std::u16string_view text) {
  std::string bytes;
  if (!EncodeWith(Converters().ansi_strict_encoder.get(), text, bytes)) {
    return false;
  }
  // A few characters have one-way mappings; only a true round trip counts.
  return AnsiDecode(bytes) == text;
}

std::u16string Utf8Decode(std::string_view bytes) {
  std::u16string text(bytes.size(), u'\0');
  if (bytes.empty()) return text;
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(text.data(), static_cast<int32_t>(text.size()), &length, bytes.data(),
                       static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
  text.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  return text;
}

std::string Utf8Encode(std::u16string_view text) {
  std::string bytes(text.size() * 3, '\0');
  if (text.empty()) return bytes;
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(bytes.data(), static_cast<int32_t>(bytes.size()), &length, text.data(),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  bytes.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  return bytes;
}

std::u16string LowerCase(std::u16string_view text) {
  std::u16string result(text);
  for (char16_t& c : result) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
  }
  return result;
}

std::u16string AnsiLowerCase(std::u16string_view text) {
  std::u16string result(text);
  AnsiLowerCaseInPlace(result);
  return result;
}

char16_t AnsiLowerCaseUnit(char16_t unit) { return LowerCaseUnits()[unit]; }

void AnsiLowerCaseInPlace(std::u16string& text) {
  constexpr std::size_t kBlock = 32;
  const LowerCaseTable& lower = LowerCaseUnits();
  const std::size_t size = text.size();
  char16_t* units = text.data();
  std::size_t i = 0;
  while (i < size) {
    // Fast path: a whole block of ASCII.
    if (i + kBlock <= size) {
      char16_t any_high = 0;
      for (std::size_t k = 0; k < kBlock; ++k) any_high |= units[i + k] & 0xFF80;
      if (any_high == 0) {
        for (std::size_t k = 0; k < kBlock; ++k) units[i + k] = LowerAscii(units[i + k]);
        i += kBlock;
        continue;
      }
    }
    // Slow path, one block unit by unit (or the tail of the text).
    const std::size_t end = std::min(size, i + kBlock);
    while (i < end) {
      const char16_t c = units[i];
      if (U16_IS_LEAD(c) && i + 1 < size && U16_IS_TRAIL(units[i + 1])) {
        const UChar32 mapped = LowerKeepingLength(U16_GET_SUPPLEMENTARY(c, units[i + 1]));
        units[i] = U16_LEAD(mapped);
        units[i + 1] = U16_TRAIL(mapped);
        i += 2;  // may step one past the block's end: the next block starts there
      } else {
        units[i] = lower[c];
        ++i;
      }
    }
  }
}

}  // namespace vestrel
