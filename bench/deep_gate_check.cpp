// Compares the gated deep pass with the ungated one over real files, file
// for file (signature and place, and whether the view was truncated), and
// reports how many files the gate lets through, why, how many views hit a
// bound, and what the deep pass costs with and without it.
//
// Usage: deep_gate_check [--rounds N] SIGNATURES PATH...
//   SIGNATURES  a plain signature list (one a line, "#" comments)
//   PATH        files or folders (searched recursively; every regular file
//               below the 1 MiB candidate limit is read), or "-" for a list
//               of files on the standard input
//   --rounds N  timed rounds (default 3); the files are read into memory
//               first, and the fastest round of each way is reported
// Prints one line per disagreement and a summary; exits 1 when the two
// disagree on any file, 2 on a usage error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "scanner/deep/deep_gate.h"
#include "scanner/deep/deep_pass.h"
#include "scanner/text/text_codec.h"
#include "scanner/walk/candidate_file.h"
#include "signatures/plain_list.h"

namespace {

using Clock = std::chrono::steady_clock;

struct File {
  std::string path;
  std::string bytes;
};

void Add(const std::filesystem::path& path, std::vector<File>& files) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) ||
      std::filesystem::file_size(path, error) >= static_cast<std::uintmax_t>(vestrel::kSizeLimit)) {
    return;
  }
  std::ifstream in(path, std::ios::binary);
  files.push_back({path.string(), std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())});
}

bool Same(const std::optional<vestrel::SignatureMatch>& a, const std::optional<vestrel::SignatureMatch>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->signatureIndex != b->signatureIndex || a->pass != b->pass) return false;
  if (a->location.has_value() != b->location.has_value()) return false;
  return !a->location || (a->location->line == b->location->line && a->location->column == b->location->column &&
                          a->location->excerpt == b->location->excerpt);
}

template <typename Work>
double Seconds(Work work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  int rounds = 3;
  // VESTREL_GATE_ONLY: only the gate's rounds (for profiles).
  const bool gateRoundsOnly = std::getenv("VESTREL_GATE_ONLY") != nullptr;
  if (argc > 2 && std::string(argv[1]) == "--rounds") {
    rounds = std::max(1, std::atoi(argv[2]));
    first = 3;
  }
  if (argc < first + 2) {
    std::fprintf(stderr, "usage: deep_gate_check [--rounds N] SIGNATURES PATH...\n");
    return 2;
  }
  const vestrel::SignatureList signatures = vestrel::ReadPlainSignatureFile(argv[first]);
  if (signatures.empty()) {
    std::fprintf(stderr, "deep_gate_check: no signatures in %s\n", argv[first]);
    return 2;
  }
  const vestrel::DeepSignatures deep(signatures);
  const vestrel::DeepGate* gate = deep.gate();
  if (gate == nullptr) {
    std::fprintf(stderr, "deep_gate_check: the gate is switched off by the environment\n");
    return 2;
  }
  std::printf("deep signatures: %zu, gate keys: %zu%s\n", deep.index().size(), gate->matcher().patterns().size(),
              gate->matcher().passesEverything() ? " (some signature has no key: every file passes)" : "");

  std::vector<File> files;
  for (int k = first + 1; k < argc; ++k) {
    if (std::string(argv[k]) == "-") {  // paths from the standard input, one a line
      for (std::string line; std::getline(std::cin, line);) Add(line, files);
      continue;
    }
    const std::filesystem::path root(argv[k]);
    std::error_code error;
    if (std::filesystem::is_directory(root, error)) {
      for (auto it = std::filesystem::recursive_directory_iterator(
               root, std::filesystem::directory_options::skip_permission_denied, error);
           it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        Add(it->path(), files);
      }
    } else {
      Add(root, files);
    }
  }

  long passed = 0, hits = 0, disagreements = 0, truncatedViews = 0;
  std::vector<std::string> truncatedPaths;
  std::map<std::pair<int, std::size_t>, long> reasons;  // files let through, by why
  std::map<std::pair<int, std::size_t>, double> reasonBytes;
  double allBytes = 0;
  for (const File& file : files) {
    if (gateRoundsOnly) break;
    const vestrel::FilterVerdict verdict = gate->Why(file.bytes);
    const std::pair<int, std::size_t> reason{static_cast<int>(verdict.kind), verdict.which};
    if (verdict.passes()) {
      ++passed;
      ++reasons[reason];
      reasonBytes[reason] += static_cast<double>(file.bytes.size());
    }
    allBytes += static_cast<double>(file.bytes.size());
    bool gatedTruncated = false, ungatedTruncated = false;
    const auto gated = vestrel::CheckDeepView(file.bytes, deep, vestrel::DeepGating::Gated, &gatedTruncated);
    const auto ungated = vestrel::CheckDeepView(file.bytes, deep, vestrel::DeepGating::Ungated, &ungatedTruncated);
    if (ungated) ++hits;
    if (ungatedTruncated) {
      ++truncatedViews;
      truncatedPaths.push_back(file.path);
    }
    if (!Same(gated, ungated) || gatedTruncated != ungatedTruncated) {
      ++disagreements;
      std::printf(
          "DIFFERS %s: gated %s%s, ungated %s%s\n", file.path.c_str(),
          gated ? std::to_string(gated->signatureIndex).c_str() : "no hit", gatedTruncated ? " (truncated)" : "",
          ungated ? std::to_string(ungated->signatureIndex).c_str() : "no hit", ungatedTruncated ? " (truncated)" : "");
    }
  }
  const auto total = static_cast<long>(files.size());
  std::printf("files: %ld, let through by the gate: %ld (%.1f%%), deep hits: %ld, disagreements: %ld\n", total, passed,
              total ? 100.0 * static_cast<double>(passed) / static_cast<double>(total) : 0.0, hits, disagreements);
  // Why, the commonest first (at most kShown).
  std::vector<std::pair<std::pair<int, std::size_t>, long>> byCount(reasons.begin(), reasons.end());
  std::stable_sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  constexpr std::size_t kShown = 25;
  for (std::size_t k = 0; k < byCount.size() && k < kShown; ++k) {
    const auto [reason, count] = byCount[k];
    using Kind = vestrel::FilterVerdict::Kind;
    const auto [kind, which] = reason;
    const std::string why =
        kind == static_cast<int>(Kind::Trigger)     ? std::string("trigger: ") + vestrel::DeepGate::TriggerName(which)
        : kind == static_cast<int>(Kind::Signature) ? "keys of " + vestrel::Utf8Encode(deep.index().signatures()[which])
                                                    : std::string("every-file rule");
    std::printf("  %6ld let through (%4.1f%% of the bytes) by %s\n", count, 100.0 * reasonBytes[reason] / allBytes,
                why.c_str());
  }
  if (byCount.size() > kShown) std::printf("  (and %zu more reasons)\n", byCount.size() - kShown);
  std::printf("views truncated by a bound: %ld\n", truncatedViews);
  for (std::size_t k = 0; k < truncatedPaths.size() && k < kShown; ++k)
    std::printf("  %s\n", truncatedPaths[k].c_str());
  double passedBytes = 0;
  for (const auto& [reason, bytes] : reasonBytes) passedBytes += bytes;
  std::printf("bytes let through: %.1f%%\n", allBytes > 0 ? 100.0 * passedBytes / allBytes : 0.0);

  // Timed rounds, the three ways alternated; the fastest of each.
  double gateOnly = 1e9, gated = 1e9, ungated = 1e9;
  long sink = 0;
  for (int round = 0; round < rounds; ++round) {
    gateOnly = std::min(gateOnly, Seconds([&] {
                          for (const File& file : files) sink += gate->MayMatch(file.bytes) ? 1 : 0;
                        }));
    if (gateRoundsOnly) continue;
    gated = std::min(gated, Seconds([&] {
                       for (const File& file : files) {
                         sink += vestrel::CheckDeepView(file.bytes, deep, vestrel::DeepGating::Gated) ? 1 : 0;
                       }
                     }));
    ungated = std::min(ungated, Seconds([&] {
                         for (const File& file : files) {
                           sink += vestrel::CheckDeepView(file.bytes, deep, vestrel::DeepGating::Ungated) ? 1 : 0;
                         }
                       }));
  }
  std::printf(
      "deep pass over files in memory (fastest of %d rounds): gated %.3f s (the gate alone %.3f s), "
      "ungated %.3f s%s\n",
      rounds, gated, gateOnly, ungated, sink < 0 ? " " : "");
  return disagreements == 0 ? 0 : 1;
}
