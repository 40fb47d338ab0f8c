// bench-page-host: the real pairing page server (pairui::Server) with a
// session that stays in the waiting state, for load and slow-client runs.
// Prints "port=<port>" and "ready" on standard output, then serves until
// SIGINT or SIGTERM. -port 0 picks a free port.
#include <fmt/core.h>
#include <signal.h>

#include <cstdio>
#include <memory>

#include "bench/args.h"
#include "launcher/pairui/pairui.h"

namespace {

class WaitingSession final : public pairui::Session {
 public:
  WaitingSession() : expires_(base::Time::Now().Add(std::chrono::hours(24))) {}
  pair::State State() override { return {.Code = "K7QM-42XD", .ExpiresAt = expires_, .Status = "waiting", .Error = ""}; }
  void NewCode() override {}

 private:
  base::Time expires_;
};

pair::Machine BenchMachine() {
  pair::Machine m{.Hostname = "edge-bench", .OS = "Debian GNU/Linux 12 (bookworm), kernel 6.1.0", .LauncherVersion = "0.1.0"};
  pair::Adapter a;
  a.Name = "Ethernet";
  a.MAC = "02:00:00:00:00:01";
  a.IP = "192.168.10.20";
  a.Up = true;
  m.Adapters.push_back(a);
  a.Name = "Ethernet 2";
  a.VLAN = 20;
  a.IP = "10.20.0.5";
  m.Adapters.push_back(a);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv, {{"port", "0"}});
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  pairui::Server srv(std::make_shared<WaitingSession>(), BenchMachine);
  srv.Port = static_cast<int>(args.Int("port"));
  if (base::Error err = srv.Start()) {
    std::fprintf(stderr, "bench-page-host: %s\n", err.message().c_str());
    return 1;
  }
  fmt::print("port={}\nready\n", srv.BoundPort());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  srv.Shutdown();
  return 0;
}
