// A scan's figures for monitoring, in the Prometheus text exposition format
// as node_exporter's textfile collector reads it (a "*.prom" file in its
// folder): files checked, skipped by reason, hits by pass, new hits,
// duration, the signatures searched, whether the scan was complete, and
// when it ended. Every sample carries the site's labels, so one folder
// holds one file per site.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/scan_summary.h"

namespace vestrel {

struct MetricsLabels {
  std::string site;                // the site file's name; no label when empty
  std::vector<std::string> roots;  // the scan's PATHs as printed
};

struct ScanFigures {
  const ScanSummary* summary = nullptr;
  std::size_t signatures = 0;
  double seconds = 0;
  bool complete = false;  // every file checked whole, and not interrupted
  int exitStatus = 0;
  std::int64_t endedAt = 0;  // Unix time, seconds
};

// The file's text, every metric with its HELP and TYPE lines.
std::string MetricsText(const ScanFigures& figures, const MetricsLabels& labels);

// Why a --metrics file name cannot be used (it does not end in ".prom", its
// folder is not there), or empty; checked before a scan, so a typo fails
// at once rather than after a night's scan.
std::string MetricsFileProblem(const std::string& file);

// Writes the text through the safe writer (readable by all: the collector
// runs as its own user). Empty when written, else why not.
std::string WriteMetricsFile(const std::string& file, const std::string& text);

}  // namespace vestrel
