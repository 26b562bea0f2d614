#include "cli/db_commands.h"
namespace vestrel {
void AddDbCommands(CLI::App&) {}
}
