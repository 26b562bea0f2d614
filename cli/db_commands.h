// "vestrel-cli db": tools for database maintainers.
//   db encrypt INPUT OUTPUT   plain UTF-8 list -> database file
//   db decrypt DATABASE       database file -> plain UTF-8 list on stdout
//   db verify DATABASE        counts and problems
//   db install [--force] FILE  checks a database and makes it the one in use
//                              (the state folder's, /var/lib/vestrel)
// Exit status: 0 done, 1 verify found problems, 2 the command could not do
// its work (an input that cannot be read or is refused, an output that
// cannot be written). The password comes from the settings (and
// VESTREL_DATABASE_PASSWORD) and is never printed.
#pragma once

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <string>
#include <string_view>

#include "signatures/signatures.h"

namespace vestrel {

// Adds the "db" subcommand. A subcommand that fails stores its exit status
// in *exitStatus when given; without it, it throws CLI::RuntimeError with
// that status.
void AddDbCommands(CLI::App& app, int* exitStatus = nullptr);

// The subcommands' bodies; each returns the exit status (see above), after
// making sure that everything it printed reached out.
int RunDbEncrypt(const std::string& inputPath, const std::string& outputPath, std::string_view password,
                 std::ostream& out, std::ostream& err);
int RunDbDecrypt(const std::string& databasePath, std::string_view password, std::ostream& out, std::ostream& err);
// Exit status 0 installed, 2 refused or not written.
int RunDbInstall(const std::string& databasePath, const SignatureLocations& locations, std::string_view password,
                 bool force, std::ostream& out, std::ostream& err);
int RunDbVerify(const std::string& databasePath, std::string_view password, std::ostream& out, std::ostream& err);

}  // namespace vestrel
