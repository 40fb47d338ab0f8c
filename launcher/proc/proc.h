// Starting the monitoring agent as a child process, and ending it.
//
// The agent runs in the given working folder with the launcher's own
// environment, standard output and standard error, and no standard input
// (/dev/null). One waiting task per process marks it done once it has ended;
// the exit status is not looked at. Stopping is a forced kill with no grace time.
#pragma once

#include <string>
#include <vector>

#include "launcher/update/process.h"

namespace proc {

// A start function that runs the executable with args after its own path,
// in the folder dir (empty: the launcher's own). Started from the given
// descriptor when there is one. A failed start is returned as the system
// gives it: "chdir <dir>: <reason>" or "fork/exec <path>: <reason>".
update::StartFunc Starter(std::vector<std::string> args, std::string dir);

// The start function of the monitoring agent of dataDir: the agent's command
// line ("-creds", the path of "device.cred", "-data", dataDir) and dataDir as
// its working folder.
update::StartFunc AgentStarter(const std::string& dataDir);

}  // namespace proc
