// Starting the monitoring agent as a child process, and ending it.
//
// The agent runs in the given working folder with the launcher's own
// environment, standard output and standard error, and no standard input
// (/dev/null). It is ended together with every process it started: stopping
// it, or its ending by itself, ends them all, and so does the launcher's own
// end, even a crash. One waiting task per process marks it done once it has
// ended; the exit status is not looked at. Stopping is a forced kill with no
// grace time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "launcher/update/process.h"

namespace proc {

// A start function that runs the executable with args after its own path,
// in the folder dir (empty: the launcher's own). Started from the given
// descriptor when there is one. A failed start is returned as the system
// gives it: "chdir <dir>: <reason>" or "fork/exec <path>: <reason>".
// record, when not empty, is a file in which the running process is noted
// until it has ended, so that a launcher that starts after this one was
// killed can end what it left behind (ClaimDataDir). Where the system ends
// the processes with the launcher in any case, nothing needs to be noted.
// The agent is tied to the thread that starts it: it is ended when that
// thread ends.
update::StartFunc Starter(std::vector<std::string> args, std::string dir, std::string record = "");

// The start function of the monitoring agent of dataDir: the agent's command
// line ("-creds", the path of "device.cred", "-data", dataDir), dataDir as
// its working folder, noted in the data folder's agent record.
update::StartFunc AgentStarter(const std::string& dataDir);

// One launcher's hold on its data folder. While it is held no other launcher
// can claim the folder; it is let go when the object goes (or the process
// ends, however it ends).
class Claim {
 public:
  Claim();  // holds nothing
  Claim(Claim&&) noexcept;
  Claim& operator=(Claim&&) noexcept;
  ~Claim();

 private:
  friend base::Result<Claim> ClaimDataDir(const std::string& dataDir);
  struct held;
  std::unique_ptr<held> held_;
};

// Claims the data folder (which must exist and be locked already) for this
// launcher, and ends the agent and everything it started that an earlier
// launcher of the folder left running, found through its record, never by
// name. Errors: "another launcher runs on data folder <dir> (pid N)" (or
// without the pid when it can't be read), or the failed file operation.
base::Result<Claim> ClaimDataDir(const std::string& dataDir);

}  // namespace proc
