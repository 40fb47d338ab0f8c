/*
 * Builds the agent's start function from the data folder's command line and record, and the
 * message refusing a folder another launcher holds, naming the holder's pid when the lock text
 * parses.
 */
#include "launcher/proc/proc.h"

#include <charconv>
#include <cstdint>

#include "base/strings.h"
#include "launcher/datadir/datadir.h"
#include "launcher/proc/internal.h"

namespace proc {

update::StartFunc AgentStarter(const std::string& dataDir) {
  std::vector<std::string> args = datadir::AgentArgs(datadir::CurrentAgentPath(dataDir), dataDir);
  args.erase(args.begin());  // the program's own path comes from the start call
  return Starter(std::move(args), dataDir, datadir::Path(dataDir, datadir::kAgentRecord));
}

base::Error claimedError(const std::string& dataDir, std::string_view lockText) {
  std::string_view text = base::TrimSpace(lockText);
  uint32_t holder = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), holder);
  // The whole trimmed text must be a positive number: "1234\n" gives " (pid 1234)", while "0",
  // "12x" or empty text give no pid.
  std::string who =
      ec == std::errc() && end == text.data() + text.size() && holder > 0 ? " (pid " + std::to_string(holder) + ")" : "";
  return base::Error("another launcher runs on data folder " + dataDir + who);
}

}  // namespace proc
