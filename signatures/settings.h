// User-adjustable settings: the database password and the vendor's contact
// details. Read from a small "key = value" file; see README.md for where.
#pragma once

#include <string>

namespace vestrel {

struct Settings {
  std::string databasePassword;
  std::string vendorHost;
  std::string vendorEmail;
};

// The built-in defaults, overridden by the settings file(s) and, for the
// database password, the environment variable VESTREL_DATABASE_PASSWORD when
// allowEnvironment is true.
Settings LoadSettings(bool allowEnvironment);

}  // namespace vestrel
