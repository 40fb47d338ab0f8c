#include "base/log.h"
#include "launcher/main/program.h"

namespace launcher {

bool program::ensurePaired(const base::Context& ctx) {
  (void)ctx;
  base::Log("pairing: not part of this build yet; the service stays idle");
  return false;
}

bool program::runPaired(const base::Context& ctx) {
  (void)ctx;
  return false;
}

}  // namespace launcher
