// vestrel-cli: the headless scanner for servers.
#include <CLI/CLI.hpp>

#include "cli/db_commands.h"
#include "cli/scan_command.h"
#include "vestrel_version.h"

int main(int argc, char** argv) {
  CLI::App app{"Vestrel: finds web-page trojans and backdoors in a web site's files", "vestrel-cli"};
  app.set_version_flag("--version", "vestrel-cli " VESTREL_VERSION, "Print the version and exit");
  app.require_subcommand(1);
  int exitStatus = 0;
  vestrel::AddScanCommand(app, &exitStatus);
  vestrel::AddDbCommands(app, &exitStatus);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    // Usage errors exit with 2; --help is no error.
    return status == 0 ? 0 : 2;
  }
  return exitStatus;
}
