// Shared helpers of the hostile-input tests: files and folders with arbitrary
// byte names and modes, runs of the built command as an unprivileged user,
// and readers of its output.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/output_text.h"
#include "tests/support/temporary_tree.h"

namespace vestrel::hostile {

// The signature every test plants in the files it wants flagged.
inline constexpr char kMarker[] = "hostile_marker_7f3a";
inline constexpr char kFlaggedContent[] = "<?php hostile_marker_7f3a(); ?>\n";

using test_support::TemporaryTree;

// Creates or replaces a file; fails the current test on error.
void WriteFile(const std::string& path, std::string_view bytes, mode_t mode = 0644);
void MakeFolder(const std::string& path, mode_t mode = 0755);
// A signature list file holding the marker (and any further lines).
std::string WriteSignatureList(const TemporaryTree& folder, const std::vector<std::string>& extra = {});

using test_support::RunCli;  // the built vestrel-cli, no shell
using test_support::RunOptions;
using test_support::RunResult;
using test_support::WithTimeout;

// Runs the built vestrel-cli as nobody/nogroup when this process is root
// (from a copy where that user can run it), with a minute's time limit.
RunResult RunCliUnprivileged(const std::vector<std::string>& arguments);

// What a sanitized build (VESTREL_SANITIZE) adds to a process's resident
// size: shadow memory and the freed-memory quarantine. Memory bounds of
// tests allow for it, so they still catch growth with the input.
#ifdef VESTREL_SANITIZED
inline constexpr long kSanitizerResidentMiB = 512;
#else
inline constexpr long kSanitizerResidentMiB = 0;
#endif

// Why unprivileged runs are impossible here, or nullopt when they work.
std::optional<std::string> UnprivilegedRunProblem();

// Runs body in a forked copy of this process (a single thread: the caller's)
// and returns what it returned, or nullopt when it threw, crashed or took
// longer than a minute. For walks under limits that must not touch the test
// process itself (see DropToNobody, LimitAddressSpace).
std::optional<std::string> RunForked(const std::function<std::string()>& body);
// In a forked child: becomes nobody/nogroup when root (as RunCliUnprivileged
// does); false when that failed.
bool DropToNobody();
// In a forked child: leaves the process headroom bytes of memory to take
// beyond what it uses now (what it had freed is taken first, so it does not
// count); false when that failed.
bool LimitAddressSpace(std::size_t headroom);

// The counts of the command's summary line on stderr.
struct Summary {
  long folders = -1, candidates = -1, loaded = -1, skipped = -1;
  long unreadable = -1, notRegular = -1, tooLarge = -1, flagged = -1;
};
std::optional<Summary> ParseSummary(const std::string& err);

using test_support::Lines;

// Undoes the command's text escaping ("\\", "\|", "\t", "\r", "\n", "\xNN").
// nullopt for a malformed escape.
std::optional<std::string> Unescape(std::string_view escaped);
// Splits an output line at its first "|" not escaped by a backslash.
std::optional<std::pair<std::string, std::string>> SplitHitLine(std::string_view line);

std::string Base64Decode(std::string_view text);

// The first byte offset of a control character (C0 but LF, DEL, or C1 in
// UTF-8) in text, or npos.
std::size_t FindControlCharacter(std::string_view text);

}  // namespace vestrel::hostile
