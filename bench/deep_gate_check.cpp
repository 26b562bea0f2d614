// Compares the gated deep pass with the ungated one over real files, file
// for file, and reports how many files the gate lets through and what the
// views cost with and without it.
//
// Usage: deep_gate_check SIGNATURES PATH...
//   SIGNATURES  a plain signature list (one a line, "#" comments)
//   PATH        files or folders (searched recursively; every regular file
//               below the 1 MiB candidate limit is read), or "-" for a list
//               of files on the standard input
// Prints one line per disagreement and a summary; exits 1 when the two
// disagree on any file, 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "scanner/candidate_file.h"
#include "scanner/deep_pass.h"
#include "scanner/text_codec.h"

namespace {

using Clock = std::chrono::steady_clock;

vestrel::SignatureList ReadSignatures(const char* path) {
  std::ifstream in(path, std::ios::binary);
  vestrel::SignatureList signatures;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    signatures.push_back(vestrel::Utf8Decode(line));
  }
  return signatures;
}

struct Totals {
  long files = 0;
  long passed = 0;
  long hits = 0;
  long disagreements = 0;
  double gatedSeconds = 0;
  double ungatedSeconds = 0;
  double gateSeconds = 0;
  std::map<long, long> reasons;  // files let through, by the pattern that let them
};

void CheckFile(const std::filesystem::path& path, const vestrel::DeepSignatures& deep, Totals& totals) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) ||
      std::filesystem::file_size(path, error) >= static_cast<std::uintmax_t>(vestrel::kSizeLimit)) {
    return;
  }
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ++totals.files;
  const long reason = deep.gate().Reason(bytes);
  if (reason != vestrel::ByteKeyMatcher::kNoMatch) {
    ++totals.passed;
    ++totals.reasons[reason];
  }
  const auto gateStart = Clock::now();
  deep.gate().MayMatch(bytes);
  totals.gateSeconds += std::chrono::duration<double>(Clock::now() - gateStart).count();
  const auto start = Clock::now();
  const auto gated = vestrel::CheckDeepView(bytes, deep, vestrel::DeepGating::Gated);
  const auto middle = Clock::now();
  const auto ungated = vestrel::CheckDeepView(bytes, deep, vestrel::DeepGating::Ungated);
  const auto end = Clock::now();
  totals.gatedSeconds += std::chrono::duration<double>(middle - start).count();
  totals.ungatedSeconds += std::chrono::duration<double>(end - middle).count();
  if (ungated) ++totals.hits;
  const bool same = gated.has_value() == ungated.has_value() &&
                    (!gated || gated->signatureIndex == ungated->signatureIndex);
  if (!same) {
    ++totals.disagreements;
    std::printf("DIFFERS %s: gated %s, ungated %s\n", path.c_str(),
                gated ? std::to_string(gated->signatureIndex).c_str() : "no hit",
                ungated ? std::to_string(ungated->signatureIndex).c_str() : "no hit");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: deep_gate_check SIGNATURES PATH...\n");
    return 2;
  }
  const vestrel::SignatureList signatures = ReadSignatures(argv[1]);
  if (signatures.empty()) {
    std::fprintf(stderr, "deep_gate_check: no signatures in %s\n", argv[1]);
    return 2;
  }
  const vestrel::DeepSignatures deep(signatures);
  const vestrel::ByteKeyMatcher& matcher = deep.gate().matcher();
  std::printf("deep signatures: %zu, gate patterns: %zu%s\n", deep.index().size(), matcher.patterns().size(),
              matcher.passesEverything() ? " (some signature has no key: every file passes)" : "");
  if (std::string(argv[2]) == "--patterns") {
    for (const std::string& pattern : matcher.patterns()) std::printf("%s\n", pattern.c_str());
    return 0;
  }
  Totals totals;
  for (int k = 2; k < argc; ++k) {
    if (std::string(argv[k]) == "-") {  // paths from the standard input, one a line
      for (std::string line; std::getline(std::cin, line);) CheckFile(line, deep, totals);
      continue;
    }
    const std::filesystem::path root(argv[k]);
    std::error_code error;
    if (std::filesystem::is_directory(root, error)) {
      for (auto it = std::filesystem::recursive_directory_iterator(
               root, std::filesystem::directory_options::skip_permission_denied, error);
           it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        CheckFile(it->path(), deep, totals);
      }
    } else {
      CheckFile(root, deep, totals);
    }
  }
  std::printf("files: %ld, let through by the gate: %ld (%.1f%%), deep hits: %ld, disagreements: %ld\n",
              totals.files, totals.passed, totals.files ? 100.0 * totals.passed / totals.files : 0.0, totals.hits,
              totals.disagreements);
  for (const auto& [reason, count] : totals.reasons) {
    const auto at = static_cast<std::size_t>(reason);
    std::string why = reason < 0 ? "every-file rule"
                      : at < matcher.triggerCount()
                          ? "trigger " + matcher.patterns()[at]
                      : at - matcher.triggerCount() < deep.index().size()
                          ? "keys of " + vestrel::Utf8Encode(deep.index().signatures()[at - matcher.triggerCount()])
                          : std::string("a comment in VBScript");
    std::printf("  %6ld let through by %s\n", count, why.c_str());
  }
  std::printf("deep pass time: gated %.3f s (the gate alone %.3f s), ungated %.3f s\n", totals.gatedSeconds,
              totals.gateSeconds, totals.ungatedSeconds);
  return totals.disagreements == 0 ? 0 : 1;
}
