// The agent process as the supervisor sees it; launcher/proc starts real ones.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/error.h"

namespace update {

class Process {
 public:
  virtual ~Process() = default;
  // Set once the process has ended, whatever the reason.
  virtual base::Event Done() = 0;
  // Ends the process at once, with no request to shut down and no grace time,
  // and returns without waiting for it (wait on Done). Only the first call
  // acts; a process that has already ended is no error.
  virtual base::Error Stop() = 0;
};

// Starts the agent at path. fd, when not -1, is the executable opened and
// verified by the updater: the process is started from that descriptor, so
// what runs is what was checked. The descriptor stays the caller's.
using StartFunc = std::function<base::Result<std::unique_ptr<Process>>(const std::string& path, int fd)>;

}  // namespace update
