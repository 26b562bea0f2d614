// The default database built into the program (generated from the plain
// signature list by vestrel-dbtool at build time).
#pragma once

#include <string_view>

namespace vestrel {

// The embedded default database, byte for byte.
std::string_view EmbeddedDatabase();

}  // namespace vestrel
