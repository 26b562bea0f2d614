// vestrel-cli: the headless scanner for servers.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "cli/baseline_command.h"
#include "cli/db_commands.h"
#include "cli/installed_signatures.h"
#include "cli/output_format.h"
#include "cli/quarantine_command.h"
#include "cli/scan_command.h"
#include "cli/standard_streams.h"
#include "cli/watch_command.h"
#include "vestrel_version.h"

int main(int argc, char** argv) {
  vestrel::GuardStandardStreams();
  CLI::App app{"Vestrel: finds web-page trojans and backdoors in a web site's files", "vestrel-cli"};
  // A callback, not a ready string, so the signatures are loaded only when --version is given and
  // not on every run.
  app.set_version_flag(
      "--version", [] { return vestrel::VersionText("vestrel-cli " VESTREL_VERSION); },
      "Print the version and the signatures in use (source, count, digest), and exit");
  app.require_subcommand(1);
  app.footer(vestrel::ExitCodesText());
  // The subcommands get this variable's address, so it must live until parse has returned.
  int exitStatus = 0;
  vestrel::AddScanCommand(app, &exitStatus);
  vestrel::AddDbCommands(app, &exitStatus);
  vestrel::AddQuarantineCommand(app, &exitStatus);
  vestrel::AddBaselineCommands(app, &exitStatus);
  vestrel::AddWatchCommand(app, &exitStatus);
  // A mistyped command would otherwise read "A subcommand is required".
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    std::string names;
    // The empty filter makes CLI11 list every registered subcommand; the call without an argument
    // would give only those already parsed, which is none yet.
    for (const CLI::App* command : app.get_subcommands({})) {
      known = known || command->get_name() == argv[1];
      names += (names.empty() ? "" : ", ") + command->get_name();
    }
    if (!known) {
      std::fprintf(stderr, "vestrel-cli: unknown command '%s' (commands: %s; see vestrel-cli --help)\n",
                   vestrel::EscapeForText(argv[1]).c_str(), names.c_str());
      return 2;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 throws for --help and --version too; exit prints their text and returns 0.
    const int status = app.exit(error);
    // Usage errors exit with 2; --help is no error.
    return status == 0 ? 0 : 2;
  }
  return exitStatus;
}
