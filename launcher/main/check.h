// `halvora-launcher check`: this PC as the service sees it, one line per
// check. It reads and asks; it changes nothing, and it prints no password,
// token or key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "launcher/main/service.h"
#include "launcher/main/support.h"

namespace launcher {

struct program;

namespace check {

enum class Level { ok, warn, fail };

struct Line {
  std::string name;
  Level level = Level::ok;
  std::string detail;
};

// The platform's checks (check_linux.cpp, check_windows.cpp).
// The service's registration and whether it runs, with its process id.
Line service(const ServiceConfig& cfg, const ServicePlatform& pl);
// The data folder as the lock leaves it: not a link, a folder, its owner
// and access as the lock sets them, and the same for everything below it.
Line dataFolder(const std::string& dataDir);
// What protects the secret files: the host key (Linux), data protection
// (Windows). hasLogin tells whether a device login is stored.
Line secrets(bool hasLogin);
// Free bytes for this user on the volume that holds path (or its nearest
// existing parent).
base::Result<uint64_t> freeBytes(const std::string& path);

}  // namespace check

// Runs every check for the service p describes and prints the lines (or,
// with -json among args, one JSON object) to standard output. Returns the
// exit status: 0 when nothing failed, 1 otherwise, 2 for a bad option.
int runCheck(const program& p, const ServiceConfig& cfg, const ServicePlatform& pl,
             const std::vector<std::string>& args);

}  // namespace launcher
