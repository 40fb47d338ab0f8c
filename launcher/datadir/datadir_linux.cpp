/*
 * Linux agent file name and release platform names; any processor but x86-64 or ARM64 stops the
 * build.
 */
#include "launcher/datadir/datadir.h"

namespace datadir {

std::string_view AgentFileName() { return "halvora-agent"; }

std::string_view GOOS() { return "linux"; }

std::string_view GOARCH() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
#error "unsupported processor"
#endif
}

}  // namespace datadir
