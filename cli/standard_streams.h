// Standard input, output and error as the command was started with them.
// A stream that was closed at start would hand its number to the first file
// the command opens (a signature list, a state file, a quarantine copy), and
// hits meant for standard output would land in that file. So the command
// fills closed streams with /dev/null before it opens anything, and
// remembers that standard output was closed, to refuse to scan into nothing.
#pragma once

namespace vestrel {

// Call first thing in main, before any file is opened or thread started.
void GuardStandardStreams();

// True when standard output was closed at start (or is closed now).
bool StandardOutputClosed();

}  // namespace vestrel
