// "vestrel-cli baseline": what a person accepts as known hits of a site.
//   baseline accept SITE PATH...   accept these flagged files as they are now
//   baseline accept SITE --all     accept every hit a scan of the site finds now
//   baseline list SITE             what is accepted, by whom and when
// SITE is a site's name, the instance name of vestrel-scan@SITE: its
// baseline is /var/lib/vestrel/SITE.accepted.jsonl, its folder and options
// come from /etc/vestrel/sites/SITE.conf, or, with no such file, the name is
// the folder escaped as `systemd-escape --path` writes it. Nothing but this
// command ever adds to a baseline: a scheduled scan only reads it.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace vestrel {

// Adds the "baseline" subcommand; its exit status lands in *exitStatus
// (0 done, 2 nothing accepted: a refused path, a site or baseline that
// cannot be used, a scan or write that failed).
void AddBaselineCommands(CLI::App& app, int* exitStatus);

// Where a site's files are: VESTREL_SITES_DIR and VESTREL_STATE_DIR when
// set, else /etc/vestrel/sites and /var/lib/vestrel.
std::string SitesFolder();
std::string StateFolder();

}  // namespace vestrel
