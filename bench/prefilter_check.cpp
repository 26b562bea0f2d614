// Compares the scan of real files with the first passes' byte prefilter and
// without it, file for file (outcome, signature, pass), and reports how many
// files the prefilter rules out and what the checks cost each way.
//
// Usage: prefilter_check [--no-deep] SIGNATURES PATH...
//   --no-deep   without the deep pass (the first passes only)
//   SIGNATURES  a plain signature list (one a line, "#" comments)
//   PATH        files or folders (searched recursively; every regular file
//               below the 1 MiB candidate limit is checked)
// Prints one line per disagreement and a summary; exits 1 when the two
// disagree on any file, 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "scanner/bytefilter/literal_prefilter.h"
#include "scanner/deep/deep_pass.h"
#include "scanner/text/text_codec.h"
#include "scanner/walk/candidate_file.h"
#include "signatures/plain_list.h"

namespace {

using Clock = std::chrono::steady_clock;

// Running sums that CheckFile adds to for each file it checks. main prints them at the end and
// derives the exit status from disagreements alone, so hits do not make the run fail.
struct Totals {
  long files = 0;
  long ruledOut = 0;
  // Files matched by the scan without the prefilter, which serves as the reference.
  long hits = 0;
  long disagreements = 0;
  double withSeconds = 0;
  double withoutSeconds = 0;
};

std::string Describe(const vestrel::CandidateCheck& check) {
  std::string text = "outcome " + std::to_string(static_cast<int>(check.outcome));
  if (check.match) {
    text += ", signature " + std::to_string(check.match->signatureIndex) + " in pass " +
            std::to_string(static_cast<int>(check.match->pass));
  }
  return text;
}

// Puts the same file through CheckCandidateFile twice, with the prefilter and without, and
// compares the answers. A null deep leaves out the deep pass. The index must have a prefilter,
// because it is dereferenced untested here; main returns before any call when there is none.
void CheckFile(const std::filesystem::path& path, const vestrel::SignatureIndex& index,
               const vestrel::DeepSignatures* deep, Totals& totals) {
  std::error_code error;
  // The error_code overloads keep a vanished or unreadable entry from throwing. file_size gives
  // the largest uintmax_t on failure, so such a file meets the size test too and is left out.
  if (!std::filesystem::is_regular_file(path, error) ||
      std::filesystem::file_size(path, error) >= static_cast<std::uintmax_t>(vestrel::kSizeLimit)) {
    return;
  }
  ++totals.files;
  {
    // This read lies outside the timed part, and the block frees the bytes before the clock
    // starts. It also tends to leave the file in the system's cache, so the scan timed first does
    // not bear the disk read alone.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (index.literalPrefilter()->RulesOut(bytes)) ++totals.ruledOut;
  }
  using vestrel::FirstPassPrefilter;
  const auto start = Clock::now();
  const auto with =
      vestrel::CheckCandidateFile(path.string(), index, vestrel::kSizeLimit, deep, FirstPassPrefilter::Use);
  const auto middle = Clock::now();
  const auto without =
      vestrel::CheckCandidateFile(path.string(), index, vestrel::kSizeLimit, deep, FirstPassPrefilter::Skip);
  const auto end = Clock::now();
  totals.withSeconds += std::chrono::duration<double>(middle - start).count();
  totals.withoutSeconds += std::chrono::duration<double>(end - middle).count();
  if (without.match) ++totals.hits;
  // Once has_value agrees, a set with.match implies a set without.match, so both can be
  // dereferenced. Locations are not compared.
  const bool same = with.outcome == without.outcome && with.match.has_value() == without.match.has_value() &&
                    (!with.match || (with.match->signatureIndex == without.match->signatureIndex &&
                                     with.match->pass == without.match->pass));
  if (!same) {
    ++totals.disagreements;
    std::printf("DIFFERS %s: prefiltered %s; exact %s\n", path.c_str(), Describe(with).c_str(),
                Describe(without).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  bool withDeep = true;
  if (argc > 1 && std::string(argv[1]) == "--no-deep") {
    withDeep = false;
    ++first;
  }
  // first is the place of SIGNATURES, and at least one PATH must follow it. With --no-deep, a list
  // and a folder, argc is 4 and first is 2, which leaves the two arguments needed.
  if (argc - first < 2) {
    std::fprintf(stderr, "usage: prefilter_check [--no-deep] SIGNATURES PATH...\n");
    return 2;
  }
  const vestrel::SignatureList signatures = vestrel::ReadPlainSignatureFile(argv[first]);
  if (signatures.empty()) {
    std::fprintf(stderr, "prefilter_check: no signatures in %s\n", argv[first]);
    return 2;
  }
  const vestrel::SignatureIndex index(signatures);
  const auto buildStart = Clock::now();
  const vestrel::LiteralPrefilter* prefilter = index.literalPrefilter();
  // Covers the literalPrefilter call only; the index's constructor ran before the first stamp.
  const double buildSeconds = std::chrono::duration<double>(Clock::now() - buildStart).count();
  if (prefilter == nullptr) {
    std::fprintf(stderr, "prefilter_check: the prefilter is switched off (VESTREL_NO_BYTE_PREFILTER)\n");
    return 2;
  }
  std::printf("signatures: %zu, without a key: %zu%s; prefilter compiled in %.3f s\n", signatures.size(),
              prefilter->keylessCount(), prefilter->passesEverything() ? " (every file passes)" : "", buildSeconds);
  // Built even with --no-deep; CheckFile is then given a null pointer instead.
  const vestrel::DeepSignatures deep(signatures);
  Totals totals;
  for (int k = first + 1; k < argc; ++k) {
    const std::filesystem::path root(argv[k]);
    std::error_code error;
    if (std::filesystem::is_directory(root, error)) {
      for (auto it = std::filesystem::recursive_directory_iterator(
               root, std::filesystem::directory_options::skip_permission_denied, error);
           it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        CheckFile(it->path(), index, withDeep ? &deep : nullptr, totals);
      }
    } else {
      CheckFile(root, index, withDeep ? &deep : nullptr, totals);
    }
  }
  std::printf("files: %ld, ruled out by the prefilter: %ld (%.1f%%), hits: %ld, disagreements: %ld\n", totals.files,
              totals.ruledOut, totals.files ? 100.0 * totals.ruledOut / totals.files : 0.0, totals.hits,
              totals.disagreements);
  std::printf("check time%s: prefiltered %.3f s, exact %.3f s\n", withDeep ? " (deep pass on)" : " (no deep pass)",
              totals.withSeconds, totals.withoutSeconds);
  return totals.disagreements == 0 ? 0 : 1;
}
