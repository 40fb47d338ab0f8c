#include "launcher/proc/proc.h"

#include "launcher/datadir/datadir.h"

namespace proc {

update::StartFunc AgentStarter(const std::string& dataDir) {
  std::vector<std::string> args = datadir::AgentArgs(datadir::CurrentAgentPath(dataDir), dataDir);
  args.erase(args.begin());  // the program's own path comes from the start call
  return Starter(std::move(args), dataDir, datadir::Path(dataDir, datadir::kAgentRecord));
}

}  // namespace proc
