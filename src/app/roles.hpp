#pragma once
// The entry point: locale defaults, then the table of roles chosen by the first argument.

#include <string>
#include <vector>

namespace quorlane::app {

// LANG and LC_ALL default to "C.UTF-8" when unset or empty; children inherit them.
void SetLocaleDefaults();

// Dispatches on the first argument and returns the process's exit status.
int Execute(const std::vector<std::string>& args);

int Main(int argc, char** argv);

}  // namespace quorlane::app
