// What a scan takes as its signature list: limits on its size, so that a
// hostile or mistaken database cannot hold the start of a scan for minutes
// or gigabytes (compiling the matchers grows with the signatures' number and
// length), and no signature that matches every file. Both loading paths (the
// database file, a plain list) and the maintainers' tools use these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "scanner/scanner.h"

namespace vestrel {

// The limits, measured (README.md, "The signature database"): a list at all
// of them starts a scan in a few seconds and a few hundred MB, and the
// shipped set (under 4,000 signatures, 100,000 characters, none longer than
// 100) stays far below each.
inline constexpr std::size_t kMaxSignatures = 20'000;
inline constexpr std::size_t kMaxSignatureCharacters = 1'048'576;  // all signatures together
inline constexpr std::size_t kMaxSignatureLength = 65'536;

// Database files and plain lists beyond this many bytes are not read: a
// list at the limits above takes under 5 MiB as a database, and decrypting
// this much junk (a wrong password, a foreign file) takes about a second.
inline constexpr std::int64_t kMaxDatabaseFileBytes = std::int64_t{64} * 1024 * 1024;

// "it holds N signatures; a scan takes at most ...", or "" when count is
// within kMaxSignatures.
std::string SignatureCountProblem(std::size_t count);

// Why a list is beyond the limits above (which limit, by how much), or ""
// when it is within them.
std::string SignatureLimitProblem(const SignatureList& signatures);

// True for a signature that matches every file, or nearly: nothing but the
// wildcards "*" and "?" before its first NUL ("*" matches any text, "??" any
// of two characters or more).
bool MatchesEveryFile(std::u16string_view signature);

// Why a scan must not use this list: SignatureLimitProblem, or the first
// signature that matches every file (a scan with it would flag the whole
// site and hide the real hits among them); "" when the list is usable. The
// window and the command both ask this before a scan.
std::string SignatureListProblem(const SignatureList& signatures);

}  // namespace vestrel
