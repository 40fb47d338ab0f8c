#include "launcher/main/program.h"

namespace launcher {

bool program::runPaired(const base::Context& ctx) {
  (void)ctx;
  return false;
}

}  // namespace launcher
