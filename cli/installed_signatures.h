// The command's view of the installed signatures (signatures/provisioning.h):
// where it looks, and how it names what it found, for scan summaries and
// --version alike.
//   VESTREL_STATE_DIR       the state folder (default /var/lib/vestrel)
//   VESTREL_SIGNATURES_DIR  the local lists folder (default /etc/vestrel/signatures.d)
// Both exist so tests and package checks never touch the real folders; the
// trust rules apply wherever they point.
#pragma once

#include <string>
#include <vector>

#include "signatures/signatures.h"

namespace vestrel {

SignatureLocations CommandSignatureLocations();

// The signatures of a scan without --signatures: the database databaseFile
// (a --database) or, when empty, the installed search's; the local lists on
// top of either.
InstalledSignatures LoadCommandSignatures(const std::string& databaseFile);

// The digest the summaries give: SHA-256 of the signatures as UTF-8, one a
// line.
std::string SignatureListDigest(const SignatureList& signatures);

// "the database '/var/lib/vestrel/Database_Official_Dic.dll'" or "the
// built-in set", followed by " and the local list(s) '...'" when any.
std::string InstalledSourceText(const InstalledSignatures& installed);

// --version's text: the version line, then the database in use (its origin,
// file, signature count and digest) and the local lists; a database that
// cannot be used is named with why.
std::string VersionText(const std::string& versionLine);

}  // namespace vestrel
