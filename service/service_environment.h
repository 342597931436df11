// The environment service mode runs with. A set-user-id copy inherits whatever its caller set, and
// every command the service runs (the address and route tools, scutil, the shell in between) would
// see it: service mode starts from an empty environment instead, with a fixed PATH and locale, and
// keeps only the few variables the service itself reads, and those only when the caller is trusted
// (not a set-user-id run).
#pragma once

#include <string>
#include <vector>

extern const char* const kServicePath;  // "/sbin:/usr/sbin:/bin:/usr/bin"

// The variables a trusted caller may hand to the service (the resolver and lock paths tests move,
// the tun offload switch, the sanitizer runtimes' options).
const std::vector<std::string>& serviceEnvironmentNames();

// The new environment ("NAME=value" entries) for the current one: PATH, LC_ALL=C, and, when
// trusted, the entries of serviceEnvironmentNames() found in current.
std::vector<std::string> serviceEnvironment(const std::vector<std::string>& current, bool trusted);

// Whether this run may take settings from its caller's environment: false in a set-user-id run.
bool callerEnvironmentTrusted();

// Replaces the process's environment by serviceEnvironment(its environment, callerEnvironmentTrusted()).
void enterServiceEnvironment();
