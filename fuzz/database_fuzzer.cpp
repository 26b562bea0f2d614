// Database decryption and loading over arbitrary files and passwords.
//
// Input: one byte n, a password of n % 16 bytes, the file's bytes.
// Properties:
// - DecryptHexLine never yields a zero byte nor more bytes than the whole
//   8-byte blocks its hex digits fill, and agrees with the prepared-cipher
//   form; encrypting bytes and decrypting the hex gives them back up to the
//   first zero byte;
// - the signature list built line by line equals the one made the plain way:
//   decode the whole file (byte-order mark, else code page 936), end it at
//   its first NUL, split it into lines, encode each line in code page 936,
//   decrypt it, join the lines with CR LF and split the text again;
// - the bounded form gives up exactly when the list is longer than its bound.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "scanner/text/text_codec.h"
#include "signatures/database_lines.h"
#include "signatures/hex_line.h"

namespace {

using namespace vestrel;

std::u16string DecodeUtf16(std::string_view bytes, bool bigEndian) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    text.push_back(static_cast<char16_t>(bigEndian ? (first << 8 | second) : (second << 8 | first)));
  }
  return text;
}

std::u16string DecodeFile(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return Utf8Decode(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return DecodeUtf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return DecodeUtf16(bytes.substr(2), true);
  return AnsiDecode(bytes);
}

SignatureList PlainWayList(std::string_view file, std::string_view password) {
  std::u16string text = DecodeFile(file);
  if (const auto nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  const std::string key = PasswordBytes(password);
  std::u16string joined;
  for (const auto& line : SplitSignatureText(text)) {
    joined += AnsiDecode(DecryptHexLine(AnsiEncode(line), key));
    joined += u"\r\n";
  }
  return SplitSignatureText(joined);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t passwordLength = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::string_view password = fuzz::Bytes(data + 1, passwordLength);
  const std::string_view file = fuzz::Bytes(data + 1 + passwordLength, size - 1 - passwordLength);

  const std::string plain = DecryptHexLine(file, password);
  VESTREL_FUZZ_CHECK(plain.find('\0') == std::string::npos);
  VESTREL_FUZZ_CHECK(plain.size() <= (file.size() + 1) / 2 / 8 * 8 + 8);
  const Des cipher(DeriveDesKey(password));
  VESTREL_FUZZ_CHECK(DecryptHexLineWith(cipher, file).value_or(std::string()) == plain);
  if (!file.empty()) {
    const std::string hex = EncryptHexLineWith(cipher, file);
    VESTREL_FUZZ_CHECK(DecryptHexLineWith(cipher, hex) == std::string(file.substr(0, file.find('\0'))));
  }

  const SignatureList list = DecryptDatabaseSignatures(file, password);
  VESTREL_FUZZ_CHECK(list == SplitSignatureText(DecryptDatabaseText(file, password)));
  VESTREL_FUZZ_CHECK(list == PlainWayList(file, password));
  const std::size_t bound = data[0] / 16;
  const auto bounded = DecryptDatabaseSignaturesUpTo(file, password, bound);
  VESTREL_FUZZ_CHECK(bounded.has_value() == (list.size() <= bound));
  if (bounded) VESTREL_FUZZ_CHECK(*bounded == list);
  return 0;
}
