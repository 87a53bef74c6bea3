// The process entry of vantor-opnsense: the build-time values, the argument and root checks, the
// command context `Sys` that every administrative command receives, the dispatch table, the exit
// codes (0 success, 1 failure with "vantor-opnsense: <error>" on standard error, 2 usage) and the
// two system functions reached through `Sys`: the program runner and the local-service probe.
// Main runs once per process; the functions it hands out are safe to call from one thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/time.h"

namespace vantor::opnsense {

// Build-time values.
inline constexpr const char* version = "1.0.0";
inline constexpr const char* portText = "7443";
inline constexpr const char* productName = "Vantor";
#ifndef VANTOR_RELAY_DOMAIN
#define VANTOR_RELAY_DOMAIN "vantor.io"
#endif
inline constexpr const char* relayDomain = VANTOR_RELAY_DOMAIN;

// portText as a number; stops the program with "built without a valid port" when the build
// carries no port between 1 and 65535.
int browserPort();

// What an external program left: its standard output and error together, in the order written,
// and the failure when it could not start or did not exit with 0.
struct RunResult {
  std::string output;
  std::optional<Error> err;
};
using Runner = std::function<RunResult(const std::string& program, const std::vector<std::string>& args)>;
using Prober = std::function<Result<>(int attempts)>;

// The context of one administrative command: every system path is `root` joined with a relative
// path; results go to `out`; time, programs and the probe come through the functions.
struct Sys {
  std::string root;
  std::ostream& out;
  Clock now;
  Runner run;
  Prober probe;
};

// Runs program directly (no shell; a name without "/" is looked up on PATH) and captures its
// output. The error reads "<program> <args joined by blanks>: <failure>: <trimmed output>", the
// failure being "exit status N", "signal: <name>" or why it could not start.
RunResult run(const std::string& program, const std::vector<std::string>& args);
// Probe(attempts, {"https://127.0.0.1:<port>/"}).
Result<> probe(int attempts);

// The usage text with the port.
std::string usage();

// The process entry without the process: args are the arguments after the program name, euid
// the effective user id. Returns the exit code.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, uid_t euid);

}  // namespace vantor::opnsense
