/*
 * Windows side of CLI. exe() uses Exe when it is set; otherwise it takes ProgramFiles, adds a
 * backslash only when one is missing, and appends "Tailscale\tailscale.exe". With ProgramFiles
 * unset or empty, that leaves the relative path alone. Install runs msiexec quietly with no
 * restart.
 */
#include <windows.h>

#include <cstdlib>

#include "base/process.h"
#include "base/win.h"
#include "launcher/tunnel/tunnel.h"

namespace tunnel {

std::string CLI::exe() const {
  if (!Exe.empty()) return Exe;
  const char* pf = std::getenv("ProgramFiles");
  std::string dir = pf ? pf : "";
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir + "Tailscale\\tailscale.exe";
}

bool CLI::Installed() const {
  return ::GetFileAttributesW(base::win::Widen(exe()).c_str()) != INVALID_FILE_ATTRIBUTES;
}

base::Error CLI::Install(const base::Context& ctx, const std::string& installer) {
  // Unattended mode keeps Tailscale running when no user is signed in.
  if (base::Error err = base::RunCommand(
          ctx, {"msiexec.exe", "/i", installer, "/quiet", "/norestart", "TS_UNATTENDEDMODE=always"}))
    return base::Wrap(err, "msiexec");
  return {};
}

}  // namespace tunnel
