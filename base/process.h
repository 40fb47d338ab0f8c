// Running an outside command and collecting what it prints.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

struct CommandOptions {
  std::vector<std::string> env;      // empty: the launcher's own environment
  std::string dir;                   // working folder; empty: the launcher's own
  size_t maxOutput = 1 << 20;        // bytes kept of each of stdout and stderr
  std::string stdinData;             // written to the command's standard input
};

struct CommandResult {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs argv[0] (searched in PATH when it has no "/") with the arguments as a
// list, never through a shell. The command runs in a process group of its
// own (a job object on Windows); when ctx ends the whole group is killed.
// RunCommand returns once the command itself has ended, with what it wrote
// until then: a process it started and left running (holding its output
// open) is not waited for. On Linux such a process is killed only when ctx
// ended; on Windows the job ends it with the command, so that nothing a
// command starts outlives the launcher's hold on it. A command
// that ran and failed is an error "exit status N" (or "signal: killed") whose
// result is still returned through `result` when given.
// Errors: "exec: %q: ..." when it cannot start; ctx's error when it ended.
Error RunCommand(const Context& ctx, const std::vector<std::string>& argv, const CommandOptions& opts = {},
                 CommandResult* result = nullptr);

// The full path of an executable found through PATH, or "" when none.
std::string LookPath(const std::string& name);

}  // namespace base
