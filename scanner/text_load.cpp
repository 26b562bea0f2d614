// Plain-text reads of a file's bytes: the rich-text control's fallback when
// the content is not rich text, and the plain-text box of the second pass.
// The two test byte-order marks in different orders.

#include "scanner/text_load.h"

#include <algorithm>

#include "scanner/text_codec.h"

namespace vestrel {
namespace {

constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

enum class Encoding { kAnsi, kUtf8, kUtf16Le, kUtf16Be };

// UTF-16 code units are taken as they are (unpaired surrogates included); an
// odd trailing byte is dropped.
std::u16string DecodeUtf16(std::string_view bytes, bool little_endian) {
  std::u16string text(bytes.size() / 2, u'\0');
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned first = data[2 * i];
    const unsigned second = data[2 * i + 1];
    text[i] = static_cast<char16_t>(little_endian ? first | (second << 8)
                                                  : (first << 8) | second);
  }
  return text;
}

std::u16string Decode(std::string_view bytes, Encoding encoding) {
  switch (encoding) {
    case Encoding::kUtf8:
      return Utf8Decode(bytes.substr(kUtf8Mark.size()));
    case Encoding::kUtf16Le:
      return DecodeUtf16(bytes.substr(kUtf16LeMark.size()), true);
    case Encoding::kUtf16Be:
      return DecodeUtf16(bytes.substr(kUtf16BeMark.size()), false);
    case Encoding::kAnsi:
      break;
  }
  return AnsiDecode(bytes);
}

// CR, LF and CR LF all become CR LF.
std::u16string NormalizeLineBreaks(std::u16string text) {
  const std::size_t size = text.size();
  const char16_t* in = text.data();
  std::size_t lone_breaks = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (in[i] == u'\n') {
      lone_breaks += (i == 0 || in[i - 1] != u'\r') ? 1 : 0;
    } else if (in[i] == u'\r') {
      lone_breaks += (i + 1 == size || in[i + 1] != u'\n') ? 1 : 0;
    }
  }
  if (lone_breaks == 0) return text;

  std::u16string result(size + lone_breaks, u'\0');
  char16_t* out = result.data();
  for (std::size_t i = 0; i < size; ++i) {
    const char16_t c = in[i];
    if (c == u'\r' && (i + 1 == size || in[i + 1] != u'\n')) {
      *out++ = u'\r';
      *out++ = u'\n';
    } else if (c == u'\n' && (i == 0 || in[i - 1] != u'\r')) {
      *out++ = u'\r';
      *out++ = u'\n';
    } else {
      *out++ = c;
    }
  }
  return result;
}

}  // namespace

std::u16string DecodePlainText(std::string_view bytes) {
  Encoding encoding = Encoding::kAnsi;
  if (bytes.starts_with(kUtf16LeMark)) {
    encoding = Encoding::kUtf16Le;
  } else if (bytes.starts_with(kUtf16BeMark)) {
    encoding = Encoding::kUtf16Be;
  } else if (bytes.starts_with(kUtf8Mark)) {
    encoding = Encoding::kUtf8;
  }
  return NormalizeLineBreaks(Decode(bytes, encoding));
}

std::u16string LoadFirstPassText(std::string_view bytes) {
  if (std::optional<std::u16string> rich = ReadRichText(bytes)) {
    return std::move(*rich);
  }
  return DecodePlainText(bytes);
}

std::u16string ReadPlainBoxText(std::string_view bytes) {
  Encoding encoding = Encoding::kAnsi;
  if (bytes.starts_with(kUtf8Mark)) {
    encoding = Encoding::kUtf8;
  } else if (bytes.starts_with(kUtf16LeMark)) {
    encoding = Encoding::kUtf16Le;
  } else if (bytes.starts_with(kUtf16BeMark)) {
    encoding = Encoding::kUtf16Be;
  } else {
    // No byte of a code page 936 character is zero, so the text can be cut
    // at the first zero byte before decoding.
    bytes = bytes.substr(0, bytes.find('\0'));
  }
  std::u16string text = Decode(bytes, encoding);
  text.resize(std::min(text.size(), text.find(u'\0')));
  return NormalizeLineBreaks(std::move(text));
}

}  // namespace vestrel
