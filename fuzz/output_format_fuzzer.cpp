// How the command prints names and hits: any bytes a file name can hold, and
// any signature text.
//
// Input: path bytes, a NUL byte, signature bytes (UTF-8, broken or not).
// Properties:
// - the text form holds no control character (C0, DEL, C1), is valid UTF-8,
//   has no "|" that is not escaped, and unescapes to the exact bytes;
// - a hit line splits at its one unescaped "|" into path and signature;
// - the JSON form is one valid JSON object without control characters or
//   C1 bytes, whose path_base64 (present exactly when the path is not UTF-8)
//   gives the exact bytes back.
#include <cstddef>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "cli/output_format.h"
#include "fuzz/fuzz_input.h"
#include "scanner/text/text_codec.h"

namespace {

bool ValidUtf8(std::string_view bytes) { return vestrel::Utf8Encode(vestrel::Utf8Decode(bytes)) == bytes; }

bool HasControl(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) < 0xA0) return true;
  }
  return false;
}

// Undoes EscapeForText; nullopt for an escape it never writes.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '|') return std::nullopt;
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': out += '\\'; break;
      case '|': out += '|'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 'x':
        if (i + 2 >= text.size()) return std::nullopt;
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      default: return std::nullopt;
    }
  }
  return out;
}

std::string FromBase64(std::string_view text) { return vestrel::DecodeBase64(text).value_or(""); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vestrel;
  const std::string_view bytes = fuzz::Bytes(data, size);
  const std::size_t cut = bytes.find('\0');
  const std::string_view pathBytes = bytes.substr(0, cut);
  const std::string_view signatureBytes = cut == std::string_view::npos ? std::string_view() : bytes.substr(cut + 1);

  const std::string escaped = EscapeForText(bytes);
  VESTREL_FUZZ_CHECK(!HasControl(escaped));
  VESTREL_FUZZ_CHECK(ValidUtf8(escaped));
  VESTREL_FUZZ_CHECK(Unescape(escaped) == std::string(bytes));

  Hit hit;
  hit.nativePath = std::string(pathBytes);
  hit.path = Utf8Decode(pathBytes);
  hit.signature = Utf8Decode(signatureBytes);
  hit.pass = size % 2 ? MatchPass::First : MatchPass::Gif89;

  const std::string line = HitLine(hit);
  VESTREL_FUZZ_CHECK(!HasControl(line));
  std::size_t bar = std::string::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '|') {
      VESTREL_FUZZ_CHECK(bar == std::string::npos);
      bar = i;
    }
  }
  VESTREL_FUZZ_CHECK(bar != std::string::npos);
  VESTREL_FUZZ_CHECK(Unescape(line.substr(0, bar)) == std::string(pathBytes));
  VESTREL_FUZZ_CHECK(Unescape(line.substr(bar + 1)) == Utf8Encode(hit.signature));

  const std::string json = HitJson(hit);
  VESTREL_FUZZ_CHECK(!HasControl(json));
  const nlohmann::json parsed = nlohmann::json::parse(json);  // throws (and so fails) when invalid
  VESTREL_FUZZ_CHECK(parsed.is_object());
  VESTREL_FUZZ_CHECK(parsed.at("signature").get<std::string>() == Utf8Encode(hit.signature));
  VESTREL_FUZZ_CHECK(parsed.contains("path_base64") == !ValidUtf8(pathBytes));
  if (parsed.contains("path_base64")) {
    VESTREL_FUZZ_CHECK(FromBase64(parsed.at("path_base64").get<std::string>()) == std::string(pathBytes));
  } else {
    VESTREL_FUZZ_CHECK(parsed.at("path").get<std::string>() == std::string(pathBytes));
  }
  return 0;
}
