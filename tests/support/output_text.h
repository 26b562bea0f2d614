// Looking into what a command printed: a part of the text, its lines, its
// JSON records.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vestrel::test_support {

bool Has(const std::string& text, const std::string& part);

// The lines of the text, without their line feeds.
std::vector<std::string> Lines(const std::string& text);

// One JSON value a line; a line that is not JSON (an empty one too) throws,
// which fails the test that printed it.
std::vector<nlohmann::json> JsonLines(const std::string& text);

}  // namespace vestrel::test_support
