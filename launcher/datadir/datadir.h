// The names of everything the launcher keeps in its data folder, and the
// monitoring agent's command line. Every other package takes its names from here.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace datadir {

inline constexpr std::string_view kDeviceCred = "device.cred";
inline constexpr std::string_view kTunnelKey = "tunnel.key";
inline constexpr std::string_view kTunnelConfig = "tunnel.json";
inline constexpr std::string_view kTunnelState = "tunnel-state.json";
inline constexpr std::string_view kUpdateRequest = "update-request.json";
inline constexpr std::string_view kRestartRequest = "restart-request.json";
inline constexpr std::string_view kRevoked = "revoked.json";
inline constexpr std::string_view kQueueDB = "queue.db";
inline constexpr std::string_view kQueueWAL = "queue.db-wal";
inline constexpr std::string_view kQueueSHM = "queue.db-shm";
inline constexpr std::string_view kServerConfig = "config.server.json";
// The launcher's own: held locked by the launcher that runs on the folder,
// and the record of the agent process it runs.
inline constexpr std::string_view kLauncherLock = "launcher.lock";
inline constexpr std::string_view kAgentRecord = "agent.pid";

// The updater's folder and its subfolders (the latter inside kAgentDir).
inline constexpr std::string_view kAgentDir = "agent";
inline constexpr std::string_view kCurrent = "current";
inline constexpr std::string_view kPrevious = "previous";
inline constexpr std::string_view kStaging = "staging";
inline constexpr std::string_view kStagingFiles = "files";  // inside kStaging
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kDiscarded = "discarded";
inline constexpr std::string_view kReleaseRecord = "release.json";
inline constexpr std::string_view kRefusedRecord = "refused.json";  // a release file that failed its checks

// Name prefixes of temporary files, each in the folder of its target.
inline constexpr std::string_view kSecretTempPrefix = ".secret-";
inline constexpr std::string_view kTunnelStateTempPrefix = ".tunnel-state-";
inline constexpr std::string_view kTunnelKeyTempPrefix = ".tskey-";

// What a revocation deletes: the paired state. The agent's folder stays.
inline constexpr std::array<std::string_view, 11> kPairedState = {
    kDeviceCred,  kTunnelKey,    kQueueDB,      kQueueWAL,      kQueueSHM,       kServerConfig,
    kTunnelConfig, kTunnelState, kUpdateRequest, kRestartRequest, kRevoked,
};

// The agent's executable name on this platform.
std::string_view AgentFileName();
// The system and processor names of release files for this build ("linux", "amd64").
std::string_view GOOS();
std::string_view GOARCH();

// dataDir joined with name.
std::string Path(std::string_view dataDir, std::string_view name);
// <dataDir>/agent/current/<agent file>.
std::string CurrentAgentPath(std::string_view dataDir);
// The agent's command line: its path, "-creds", the full path of
// "device.cred", "-data", the data folder; nothing else.
std::vector<std::string> AgentArgs(std::string_view agentPath, std::string_view dataDir);

}  // namespace datadir
