// The whole run of the program once the command line has been read.
#pragma once

#include <string>

namespace ota {

// Preflight mode when statPath is empty and fixtureRequested is false; store-fixture mode
// when fixtureRequested; stat mode when statPath is not empty. Prints the report and
// returns 0 ("passed") or 2 ("failed_preserved"), or 3 when the report line could not be
// delivered whole; throws on every refusal.
int runPreflight(bool fixtureRequested, const std::string& statPath);

}  // namespace ota
