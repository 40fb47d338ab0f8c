/*
 * Windows agent file name and release platform names; only x86-64 builds, and any other processor
 * stops compiling.
 */
#include "launcher/datadir/datadir.h"

namespace datadir {

std::string_view AgentFileName() { return "halvora-agent.exe"; }

std::string_view GOOS() { return "windows"; }

std::string_view GOARCH() {
#if defined(__x86_64__)
  return "amd64";
#else
#error "unsupported processor"
#endif
}

}  // namespace datadir
