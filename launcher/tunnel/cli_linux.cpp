#include <sys/stat.h>

#include <cstdlib>

#include "base/file.h"
#include "base/process.h"
#include "launcher/tunnel/tunnel.h"

namespace tunnel {

std::string CLI::exe() const {
  if (!Exe.empty()) return Exe;
  // The same override as on Windows, so a test or an unusual install can
  // point at its own copy; the Debian package puts the tool in /usr/bin.
  const char* pf = std::getenv("ProgramFiles");
  if (pf && *pf) return base::JoinPath(base::JoinPath(pf, "Tailscale"), "tailscale");
  return "/usr/bin/tailscale";
}

bool CLI::Installed() const {
  struct stat st;
  return ::stat(exe().c_str(), &st) == 0;
}

base::Error CLI::Install(const base::Context& ctx, const std::string& installer) {
  if (base::Error err = base::RunCommand(ctx, {"dpkg", "--install", installer})) return base::Wrap(err, "dpkg");
  return {};
}

}  // namespace tunnel
