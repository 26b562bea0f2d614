// Reading a database file: its text decoding, its lines, their decryption and
// the signature list they make.
#include "signatures/database_lines.h"

#include <algorithm>
#include <cstdint>

#include "scanner/scanner.h"
#include "signatures/des.h"
#include "signatures/hex_line.h"

namespace vestrel {
namespace {

bool IsAscii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Splits at CR LF, LF or CR (a final break adds no empty line) and stops at
// the first NUL. Unit is char (byte-based encodings) or char16_t.
template <typename Unit, typename OnLine>
void SplitLines(std::basic_string_view<Unit> text, OnLine onLine) {
  const std::size_t nul = text.find(Unit{0});
  if (nul != text.npos) text = text.substr(0, nul);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != Unit{'\r'} && text[end] != Unit{'\n'}) ++end;
    onLine(text.substr(start, end - start));
    if (end < text.size() && text[end] == Unit{'\r'} && end + 1 < text.size() && text[end + 1] == Unit{'\n'}) {
      ++end;
    }
    start = end + 1;
  }
}

// Splits the UTF-16 text of a byte-order-marked file like SplitLines, without
// decoding it as a whole: a line reaches onLine as its bytes when it is all
// ASCII, as nullopt otherwise, so a huge line costs at most its ASCII bytes.
template <typename OnLine>
void SplitUtf16Lines(std::string_view bytes, bool bigEndian, OnLine onLine) {
  const std::size_t units = bytes.size() / 2;  // an odd last byte is no character
  auto unitAt = [&](std::size_t i) -> char16_t {
    const auto first = static_cast<unsigned char>(bytes[2 * i]);
    const auto second = static_cast<unsigned char>(bytes[2 * i + 1]);
    return static_cast<char16_t>(bigEndian ? (first << 8 | second) : (second << 8 | first));
  };
  std::string line;
  std::size_t i = 0;
  while (i < units) {
    line.clear();
    bool ascii = true;
    char16_t unit = 0;
    while (i < units && (unit = unitAt(i)) != u'\r' && unit != u'\n' && unit != 0) {
      if (unit >= 0x80) ascii = false;
      if (ascii) line.push_back(static_cast<char>(unit));
      ++i;
    }
    const bool atNul = i < units && unit == 0;
    if (atNul && line.empty() && ascii) return;  // the text ends at its first NUL
    onLine(ascii ? std::optional<std::string_view>(line) : std::nullopt);
    if (atNul) return;
    if (i < units && unit == u'\r' && i + 1 < units && unitAt(i + 1) == u'\n') ++i;
    ++i;
  }
}

}  // namespace

std::string PasswordBytes(std::string_view passwordUtf8) {
  if (IsAscii(passwordUtf8)) return std::string(passwordUtf8);
  return AnsiEncode(Utf8Decode(passwordUtf8));
}

void ForEachFileLine(std::string_view fileBytes,
                     const std::function<void(std::optional<std::string_view> asciiLine)>& onLine) {
  auto startsWith = [&](std::string_view mark) { return fileBytes.substr(0, mark.size()) == mark; };
  auto byteLine = [&](std::string_view line) {
    onLine(IsAscii(line) ? std::optional<std::string_view>(line) : std::nullopt);
  };
  if (startsWith("\xEF\xBB\xBF")) {
    // UTF-8 never uses CR, LF or NUL bytes inside a longer character.
    SplitLines<char>(fileBytes.substr(3), byteLine);
  } else if (startsWith("\xFF\xFE") || startsWith("\xFE\xFF")) {
    SplitUtf16Lines(fileBytes.substr(2), fileBytes[0] == '\xFE', onLine);
  } else {
    // Nor does code page 936 inside a two-byte character.
    SplitLines<char>(fileBytes, byteLine);
  }
}

void ForEachDatabaseLine(std::string_view fileBytes, std::string_view passwordUtf8,
                         const std::function<void(const DatabaseLine&)>& onLine) {
  const Des cipher(DeriveDesKey(PasswordBytes(passwordUtf8)));
  DatabaseLine current;
  ForEachFileLine(fileBytes, [&](std::optional<std::string_view> ascii) {
    ++current.number;
    current.hex = ascii.value_or(std::string_view());
    current.plain.clear();
    if (!ascii) {
      current.status = LineStatus::NotHex;
    } else if (ascii->empty()) {
      current.status = LineStatus::Empty;
    } else if (auto plain = DecryptHexLineWith(cipher, *ascii)) {
      current.status = LineStatus::Decrypted;
      current.plain = std::move(*plain);
    } else {
      current.status = LineStatus::NotHex;
    }
    onLine(current);
  });
}

std::u16string DecryptDatabaseText(std::string_view fileBytes, std::string_view password) {
  std::u16string text;
  ForEachDatabaseLine(fileBytes, password, [&](const DatabaseLine& line) {
    text += AnsiDecode(line.plain);
    text += u"\r\n";
  });
  return text;
}

void AppendLineItems(std::u16string_view decryptedLine, SignatureList& items) {
  // The joined text is split again; each line contributes its own text plus
  // the CR LF after it, and the final break adds no item.
  std::u16string withBreak(decryptedLine);
  withBreak += u"\r\n";
  SplitLines<char16_t>(std::u16string_view(withBreak), [&](std::u16string_view item) { items.emplace_back(item); });
}

SignatureList SplitSignatureText(std::u16string_view text) {
  SignatureList items;
  SplitLines<char16_t>(text, [&](std::u16string_view item) { items.emplace_back(item); });
  return items;
}

SignatureList DecryptDatabaseSignatures(std::string_view fileBytes, std::string_view passwordUtf8) {
  return *DecryptDatabaseSignaturesUpTo(fileBytes, passwordUtf8, SIZE_MAX);
}

std::optional<SignatureList> DecryptDatabaseSignaturesUpTo(std::string_view fileBytes, std::string_view passwordUtf8,
                                                           std::size_t maxItems) {
  SignatureList items;
  bool tooMany = false;
  ForEachDatabaseLine(fileBytes, passwordUtf8, [&](const DatabaseLine& line) {
    if (tooMany) return;
    AppendLineItems(AnsiDecode(line.plain), items);
    if (items.size() > maxItems) {
      tooMany = true;
      SignatureList().swap(items);
    }
  });
  if (tooMany) return std::nullopt;
  return items;
}

bool DecryptedToText(const DatabaseLine& line) {
  if (line.status != LineStatus::Decrypted || line.plain.empty()) return false;
  const std::u16string text = AnsiDecode(line.plain);
  if (AnsiEncode(text) != line.plain) return false;
  // Controls, and the private-use characters of the code page's user-defined
  // areas, which no maintainer writes but random bytes often hit.
  return std::none_of(text.begin(), text.end(), [](char16_t c) {
    return (c < 0x20 && c != u'\t' && c != u'\r' && c != u'\n') || (c >= 0x7F && c <= 0x9F) ||
           (c >= 0xE000 && c <= 0xF8FF);
  });
}

std::optional<CheckedSignatures> DecryptCheckedSignaturesUpTo(std::string_view fileBytes, std::string_view passwordUtf8,
                                                              std::size_t maxItems) {
  CheckedSignatures checked;
  bool tooMany = false;
  SignatureList items;
  ForEachDatabaseLine(fileBytes, passwordUtf8, [&](const DatabaseLine& line) {
    if (tooMany) return;
    ++checked.lines;
    if (!DecryptedToText(line)) {
      ++checked.undecodableLines;
      if (checked.firstUndecodableLines.size() < kUndecodableLinesNamed) {
        checked.firstUndecodableLines.push_back(line.number);
      }
      return;
    }
    items.clear();
    AppendLineItems(AnsiDecode(line.plain), items);
    for (std::u16string& item : items) {
      if (!item.empty()) checked.signatures.push_back(std::move(item));
    }
    if (checked.signatures.size() > maxItems) {
      tooMany = true;
      SignatureList().swap(checked.signatures);
    }
  });
  if (tooMany) return std::nullopt;
  return checked;
}

}  // namespace vestrel
