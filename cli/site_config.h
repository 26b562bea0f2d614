// A site's settings for scheduled scans: /etc/vestrel/sites/NAME.conf, where
// NAME is the instance name of vestrel-scan@NAME. It names the site's folder
// and the options of its scan. The file is read strictly: a key it does not
// know, a value that is wrong or a key given twice stops the scan with the
// file, line and key named, so a typo never turns into a scan with other
// options than meant. Only a regular file of root (or of the user running
// the command) that no one else may write, in such a folder, is trusted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel {

struct SiteConfig {
  std::string name;  // the file's name without ".conf" (the site's name in metrics)
  std::string path;  // the site's folder (absolute)
  std::optional<std::string> masks;
  std::vector<std::string> excludes;
  std::optional<std::string> maxSize;  // as written; a valid size
  std::optional<bool> deep;
  // How many days an incremental scan may go without a full check.
  std::optional<int> fullCheckEveryDays;
};

// A site's name: the site file's name without its folder and ".conf".
std::string SiteNameOf(const std::string& file);

// Parses the text of a site file; file is the file's name as messages show
// it. nullopt, with error set to "FILE, line N: ...", when anything in it is
// wrong.
std::optional<SiteConfig> ParseSiteConfig(std::string_view text, const std::string& file, std::string& error);

// Reads and parses a site file after the checks above.
std::optional<SiteConfig> ReadSiteConfig(const std::string& file, std::string& error);

// The folder an instance name stands for when it is a path escaped as
// `systemd-escape --path` writes it ("var-www-shop" -> "/var/www/shop",
// "\x2d" for "-"); nullopt for a name that is no such escape.
std::optional<std::string> UnescapedSitePath(std::string_view name);

}  // namespace vestrel
