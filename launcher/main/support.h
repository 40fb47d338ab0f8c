// Pieces of the entry point that the tests reach directly.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace launcher {

struct program;

// $ProgramData/Halvora, or /var/lib/halvora when ProgramData is unset or empty.
std::string defaultDataDir();

// "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64": the PRETTY_NAME of
// /etc/os-release and the kernel release.
std::string osName();
// The same from explicit inputs (tests).
std::string osNameFrom(const std::string& osRelease, const std::string& kernelRelease);

// The arguments the service is registered with: -data, -channel, -releases,
// the backend pair when it differs from the build defaults, -no-tunnels, run.
std::vector<std::string> serviceArgs(const program& p);

struct ServiceConfig {
  std::string name = "Halvora";
  std::string displayName = "Halvora Launcher";
  std::string description = "Keeps the Halvora monitoring agent running and up to date.";
  std::vector<std::string> arguments;
};

// Forgets the paired state after a revocation.
base::Error forgetPaired(const std::string& dataDir);
// Removes what a launcher killed mid-way leaves behind in the data folder:
// downloads under "agent/staging" and the temporaries of secret and tunnel
// state writes. Only for the start, while nothing else uses the folder.
// Returns the first failure; a missing folder is none.
base::Error clearLeftovers(const std::string& dataDir);
// Whether the Tailscale tool is present, and leaving the tailnet.
bool tailscaleInstalled();
base::Error tailscaleLogout(const base::Context& ctx);

// This computer's host name ("" when it can't be read).
std::string hostName();

// Runs the command line; returns the process's exit status.
int Main(int argc, char** argv);

}  // namespace launcher
