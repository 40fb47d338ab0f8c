#include "launcher/datadir/datadir.h"

#include "base/file.h"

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

std::string Path(std::string_view dataDir, std::string_view name) { return base::JoinPath(dataDir, name); }

std::string CurrentAgentPath(std::string_view dataDir) {
  return base::JoinPath(base::JoinPath(Path(dataDir, kAgentDir), kCurrent), AgentFileName());
}

std::vector<std::string> AgentArgs(std::string_view agentPath, std::string_view dataDir) {
  return {std::string(agentPath), "-creds", Path(dataDir, kDeviceCred), "-data", std::string(dataDir)};
}

}  // namespace datadir
