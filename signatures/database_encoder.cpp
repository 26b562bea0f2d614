/*
 * Turns a plain UTF-8 signature list into encrypted database lines. Each line passes a series of
 * checks; the first that fails is recorded with the line number and the line is left out, while
 * the rest are encrypted and end in CR LF. A result with problems therefore still holds the
 * accepted lines, so callers need to look at both.
 */
#include "signatures/database_encoder.h"

#include "scanner/scanner.h"
#include "signatures/database_lines.h"
#include "signatures/des.h"
#include "signatures/hex_line.h"
#include "signatures/list_limits.h"
#include "signatures/plain_list.h"

namespace vestrel {

// Takes the password as bytes already converted; EncodeSignatureList converts its UTF-8 password
// with PasswordBytes first.
std::string EncryptHexLine(std::string_view plainBytes, std::string_view passwordBytes) {
  return EncryptHexLineWith(Des(DeriveDesKey(passwordBytes)), plainBytes);
}

EncodedDatabase EncodeSignatureList(std::string_view plainUtf8, std::string_view passwordUtf8) {
  // Built once and shared by all lines, so the key is not derived again for each.
  const Des cipher(DeriveDesKey(PasswordBytes(passwordUtf8)));
  EncodedDatabase result;
  ForEachPlainListLine(plainUtf8, [&](std::size_t lineNumber, std::string_view line) {
    const std::u16string text = Utf8Decode(line);
    // U+FFFD marks a failed decode, unless the line itself spells that character as EF BF BD.
    if (text.find(u'\uFFFD') != std::u16string::npos && line.find("\xEF\xBF\xBD") == line.npos) {
      result.problems.push_back({lineNumber, "not valid UTF-8"});
      return;
    }
    if (text.find(u'\0') != std::u16string::npos) {
      result.problems.push_back({lineNumber, "holds a NUL character, which would end the signature"});
      return;
    }
    if (MatchesEveryFile(text)) {
      result.problems.push_back({lineNumber, "matches every file: it is nothing but wildcards"});
      return;
    }
    if (text.size() > kMaxSignatureLength) {
      result.problems.push_back({lineNumber, "is " + std::to_string(text.size()) +
                                                 " characters long; a scan takes at most " +
                                                 std::to_string(kMaxSignatureLength)});
      return;
    }
    if (!AnsiCanEncode(text)) {
      result.problems.push_back({lineNumber, "holds characters that code page 936 cannot hold"});
      return;
    }
    result.fileBytes += EncryptHexLineWith(cipher, AnsiEncode(text));
    result.fileBytes += "\r\n";
    ++result.signatureCount;
  });
  return result;
}

}  // namespace vestrel
