#include "signatures/database_encoder.h"

#include <algorithm>

#include "scanner/text_codec.h"
#include "signatures/database.h"
#include "signatures/database_lines.h"
#include "signatures/des.h"
#include "signatures/hex_line.h"

namespace vestrel {
namespace {

bool IsBlank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace

std::string EncryptHexLine(std::string_view plainBytes, std::string_view passwordBytes) {
  return EncryptHexLineWith(Des(DeriveDesKey(passwordBytes)), plainBytes);
}

EncodedDatabase EncodeSignatureList(std::string_view plainUtf8, std::string_view passwordUtf8) {
  if (plainUtf8.starts_with("\xEF\xBB\xBF")) plainUtf8.remove_prefix(3);
  const Des cipher(DeriveDesKey(PasswordBytes(passwordUtf8)));
  EncodedDatabase result;
  std::size_t lineNumber = 0;
  std::size_t start = 0;
  while (start < plainUtf8.size()) {
    std::size_t end = plainUtf8.find_first_of("\r\n", start);
    if (end == plainUtf8.npos) end = plainUtf8.size();
    const std::string_view line = plainUtf8.substr(start, end - start);
    start = end + ((end + 1 < plainUtf8.size() && plainUtf8[end] == '\r' && plainUtf8[end + 1] == '\n') ? 2 : 1);
    ++lineNumber;
    if (line.starts_with('#') || IsBlank(line)) continue;

    const std::u16string text = Utf8Decode(line);
    if (text.find(u'\uFFFD') != std::u16string::npos && line.find("\xEF\xBF\xBD") == line.npos) {
      result.problems.push_back({lineNumber, "not valid UTF-8"});
      continue;
    }
    if (text.find(u'\0') != std::u16string::npos) {
      result.problems.push_back({lineNumber, "holds a NUL character, which would end the signature"});
      continue;
    }
    if (!AnsiCanEncode(text)) {
      result.problems.push_back({lineNumber, "holds characters that code page 936 cannot hold"});
      continue;
    }
    result.fileBytes += EncryptHexLineWith(cipher, AnsiEncode(text));
    result.fileBytes += "\r\n";
    ++result.signatureCount;
  }
  return result;
}

}  // namespace vestrel
