/*
 * Searches captured output and splits it into lines, which the JSON reader parses one by one.
 */
#include "tests/support/output_text.h"

#include <sstream>

namespace vestrel::test_support {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // "a\n\nb\n" gives "a", "" and "b": the final line feed adds no empty line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> records;
  for (const std::string& line : Lines(text)) records.push_back(nlohmann::json::parse(line));
  return records;
}

}  // namespace vestrel::test_support
