// A launcher that dies without warning: it starts the agent of a data folder
// as the launcher does, passes on the line the fake agent reports once it has
// started its own helper process, and kills itself. The tests then look at
// what it left behind.
//   dying-launcher <data folder> <agent executable>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "launcher/proc/proc.h"

int main(int argc, char** argv) {
  const char* report = ::getenv("HALVORA_FAKE_AGENT_CHILD");
  if (argc != 3 || !report) {
    std::fprintf(stderr, "usage: HALVORA_FAKE_AGENT_CHILD=<fifo> dying-launcher <data folder> <agent>\n");
    return 2;
  }
  auto agent = proc::AgentStarter(argv[1])(argv[2], -1);
  if (!agent) {
    std::fprintf(stderr, "%s\n", agent.error().message().c_str());
    return 1;
  }
  // The agent opens the other end once its helper runs.
  int fd = ::open(report, O_RDONLY | O_CLOEXEC);
  std::string line;
  char buf[128];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) line.append(buf, static_cast<size_t>(n));
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  ::raise(SIGKILL);
}
