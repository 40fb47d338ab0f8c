// The service object: the option values, the run loop and its two phases.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

#include "launcher/pairui/pairui.h"
#include "launcher/proc/proc.h"
namespace tunnel {
class Tailscale;
}
namespace update {
class Process;
}

namespace launcher {

struct UpdaterSettings;

// The run loop's collaborators. Each defaults to the real implementation; the
// tests replace them to drive the loop through its states.
struct ProgramHooks {
  std::function<base::Error(const std::string& dataDir)> lockDir;
  std::function<base::Result<proc::Claim>(const std::string& dataDir)> claimDir;
  std::function<bool(const base::Context&)> ensurePaired;
  std::function<bool(const base::Context&)> runPaired;
  std::function<base::Error(const std::string& dataDir)> forget;
  std::function<bool()> tailscaleInstalled;
  std::function<base::Error(const base::Context&)> tailscaleLogout;
};

struct program {
  bool noTunnels = false;
  std::string dataDir;
  std::string channel;
  std::string baseURL;
  std::string supabaseURL;
  std::string anonKey;

  base::CancelFunc cancel;
  std::shared_ptr<base::Event> done;
  std::shared_ptr<pairui::Server> ui;  // made by the first pairing phase, kept for the process

  ProgramHooks hooks;
  // The local page's port (tests pick a free one with 0).
  int pagePort = pairui::kPort;
  // Clock of the pairing client; the real one when unset.
  std::shared_ptr<base::Clock> pairingClock;
  // Clock of the paired phase's watchers, supervisor and tunnel task; the real one when unset.
  std::shared_ptr<base::Clock> pairedClock;
  // The Tailscale driver of the tunnel task; the installed tool when unset.
  std::shared_ptr<tunnel::Tailscale> tunnelDriver;
  // Starts the agent; the real starter when unset.
  std::function<base::Result<std::unique_ptr<update::Process>>(const std::string& path, int fd)> agentStarter;
  // Clock of the time limits the loop sets itself (the logout after a revocation).
  std::shared_ptr<base::Clock> clock = base::SystemClock();

  program();
  ~program();
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  // Locks and claims the data folder, then starts the run loop as a task
  // and returns. A folder that can't be locked leaves the service idle
  // ("refusing to run: ..." is logged and nothing runs until Stop). A folder
  // that another launcher has claimed is an error, "refusing to run: ...",
  // and nothing is started: the process is to end.
  base::Error Start();
  // Ends the run loop and waits, without a time limit, until it has
  // returned; then lets the data folder go.
  base::Error Stop();

  void run(const base::Context& ctx);

  // The phases (pairing.cpp, paired.cpp).
  bool ensurePaired(const base::Context& ctx);
  bool runPaired(const base::Context& ctx);
  void runTunnels(const base::Context& phase, const UpdaterSettings& settings);
  std::shared_ptr<base::Clock> phaseClock() const;

 private:
  proc::Claim claim_;  // held from Start to Stop
  std::jthread task_;
  std::jthread uiTask_;  // serves the page until the process ends
};

}  // namespace launcher
