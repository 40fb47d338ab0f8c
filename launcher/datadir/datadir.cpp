/*
 * Builds the launcher's paths from the data folder: a plain join for each name, the current agent
 * under agent/current, and the agent's five-element command line.
 */
#include "launcher/datadir/datadir.h"

#include "base/file.h"

namespace datadir {

std::string Path(std::string_view dataDir, std::string_view name) { return base::JoinPath(dataDir, name); }

std::string CurrentAgentPath(std::string_view dataDir) {
  return base::JoinPath(base::JoinPath(Path(dataDir, kAgentDir), kCurrent), AgentFileName());
}

std::vector<std::string> AgentArgs(std::string_view agentPath, std::string_view dataDir) {
  return {std::string(agentPath), "-creds", Path(dataDir, kDeviceCred), "-data", std::string(dataDir)};
}

}  // namespace datadir
