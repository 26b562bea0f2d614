// User-adjustable settings: the database password and the vendor's contact
// details. Read from a small "key = value" file; see README.md for where.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scanner/scanner.h"

namespace vestrel {

struct Settings {
  std::string databasePassword;
  std::string vendorHost;
  std::string vendorEmail;
  // Whether scans make the deep pass (on unless a settings file says
  // deep_scan = false).
  bool deepScan = true;
  // Whether the deep pass goes on to the flow pass (on unless a settings
  // file says flow_scan = false).
  bool flowScan = true;
  // Settings files that were passed over because someone else could have
  // written them, one sentence each; the front end shows them.
  std::vector<std::string> warnings = {};
};

// The built-in defaults, overridden by the settings file(s) and, for the
// database password, the environment variable VESTREL_DATABASE_PASSWORD when
// allowEnvironment is true.
Settings LoadSettings(bool allowEnvironment);

// The built-in defaults alone (the build uses these to encrypt the embedded
// database, so that no local settings file can change it).
Settings DefaultSettings();

// The settings files in the order they are read, later ones overriding
// earlier ones: /etc/vestrel/vestrel.conf, then
// $XDG_CONFIG_HOME/vestrel/vestrel.conf (or ~/.config/vestrel/vestrel.conf).
std::vector<std::string> SettingsFiles();

// Applies the "key = value" lines of one settings file: keys
// database_password, vendor_host, vendor_email, deep_scan and flow_scan (true/false,
// yes/no, on/off, 1/0; anything else is ignored); "#" starts a comment
// line; blanks around keys and values are dropped; unknown keys, lines
// without "=" and empty values are ignored.
void ApplySettingsText(std::string_view text, Settings& settings);

// LoadSettings with the given files instead of SettingsFiles(). A file is
// read only when it is a regular file that the effective user or root owns
// and no one else may write, in a folder that the effective user or root
// owns (a root run with another user's $HOME must not take that user's
// word); any other file there is ignored with a warning in
// Settings::warnings. A missing file is no warning.
Settings LoadSettingsFrom(const std::vector<std::string>& files, bool allowEnvironment);

// The folder for compiled matchers kept between scans: $XDG_CACHE_HOME/vestrel
// when that is an absolute path, else $HOME/.cache/vestrel; "" when neither
// is known.
std::string UserCacheFolder();

// The matcher options the front ends pass to the engine: the byte
// prefilters and the deep gate, unless the environment sets
// VESTREL_NO_BYTE_PREFILTER or VESTREL_NO_DEEP_GATE (benchmarks and
// comparisons); the user's cache folder when useCache, else none.
MatcherOptions MatcherOptionsFromEnvironment(bool useCache);

}  // namespace vestrel
