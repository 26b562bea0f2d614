/*
 * Splits a plain UTF-8 list into its signature lines and decodes each; both readers go through
 * ForEachPlainListLine, so the line rules live in one place.
 */
#include "signatures/plain_list.h"

#include <algorithm>

#include "scanner/scanner.h"

namespace vestrel {
namespace {

bool IsBlank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace

void ForEachPlainListLine(std::string_view plainUtf8,
                          const std::function<void(std::size_t lineNumber, std::string_view line)>& onLine) {
  if (plainUtf8.starts_with("\xEF\xBB\xBF")) plainUtf8.remove_prefix(3);
  std::size_t lineNumber = 0;
  std::size_t start = 0;
  while (start < plainUtf8.size()) {
    std::size_t end = plainUtf8.find_first_of("\r\n", start);
    if (end == plainUtf8.npos) end = plainUtf8.size();
    const std::string_view line = plainUtf8.substr(start, end - start);
    // Steps over two characters for CR LF, else one: in "a\r\nb" end is 1 and start becomes 3.
    // After a last line without a break, start passes the size and the loop ends.
    start = end + ((end + 1 < plainUtf8.size() && plainUtf8[end] == '\r' && plainUtf8[end + 1] == '\n') ? 2 : 1);
    // Counted before the skip, so numbers match the file's own lines.
    ++lineNumber;
    if (line.starts_with('#') || IsBlank(line)) continue;
    onLine(lineNumber, line);
  }
}

SignatureList ReadPlainSignatureList(std::string_view plainUtf8) {
  SignatureList signatures;
  ForEachPlainListLine(plainUtf8, [&](std::size_t, std::string_view line) { signatures.push_back(Utf8Decode(line)); });
  return signatures;
}

SignatureList ReadPlainSignatureFile(const std::string& path) {
  return ReadPlainSignatureList(ReadWholeFile(path).bytes);
}

}  // namespace vestrel
