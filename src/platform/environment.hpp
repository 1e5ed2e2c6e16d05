#pragma once
// The process environment. Values that change while threads run (stream start adds the
// service's settings and the stream's resource attribute) are kept in a guarded table in
// front of the environment, never written with setenv: glibc may move `environ` under a
// concurrent getenv. Readers of our own go through Getenv; child processes get the
// table's values through CurrentEnvironment.

#include <optional>
#include <string>
#include <vector>

namespace quorlane {

// Value of an environment variable, empty when unset; a value set with Setenv wins.
std::string Getenv(const char* name);

// Sets a variable for our own readers and for the children we start, without touching the
// process environment. Safe while other threads read.
void Setenv(const std::string& name, const std::string& value);

// Changes the process environment itself (none: unset) and forgets any Setenv value of the
// name. Only for start-up before threads exist, and for tests.
void SetProcessEnv(const std::string& name, const std::optional<std::string>& value);

// The environment as NAME=value entries, with the Setenv values in place.
std::vector<std::string> CurrentEnvironment();

}  // namespace quorlane
