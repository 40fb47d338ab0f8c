// halvora-demo-agent: the monitoring agent of the local demo.
//
// The launcher starts it as "<path> -creds <file> -data <dir>" in the data
// folder. It asks the demo cloud (HALVORA_DEMO_CLOUD) about once a second
// for the dashboard's commands and carries them out the way the real agent
// does: by leaving the launcher's request files in the data folder. Each poll
// reports its version, process id and tunnel state, so the demo web
// application can show which agent runs.
//
// Its version and behaviour come from a trailer that publishing appends to
// the executable, so every release is a different, signed file. The trailer is
// the file's last line:
//   HALVORA-DEMO-AGENT {"version":"1.2.0","exit_after_s":1}
// Without one the agent calls itself "dev". exit_after_s makes a broken
// release: the agent exits on its own after that many seconds.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "halvora/settings.h"
#include "launcher/datadir/datadir.h"
#include "shared/tunnelcfg/tunnelcfg.h"
#include "shared/updatereq/updatereq.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTrailerMark = "HALVORA-DEMO-AGENT ";
constexpr auto kPollPeriod = 1s;
constexpr auto kHeartbeatPeriod = 30s;

struct Trailer {
  std::string Version;
  int64_t ExitAfterS = 0;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("version", &Trailer::Version), Field("exit_after_s", &Trailer::ExitAfterS));
  }
};

// The trailer of the running executable. /proc/self/exe is opened, not
// resolved: the launcher starts the agent from a descriptor, and the file may
// have been moved since.
Trailer ReadTrailer() {
  Trailer t{.Version = "dev"};
  base::UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return t;
  off_t n = std::min<off_t>(st.st_size, 4096);
  std::string tail(static_cast<size_t>(n), '\0');
  if (::pread(fd.get(), tail.data(), tail.size(), st.st_size - n) != n) return t;
  // Only a last, complete line counts: the mark also sits in the program's
  // own constants, never at the end of the file.
  if (tail.empty() || tail.back() != '\n') return t;
  tail.pop_back();
  size_t nl = tail.rfind('\n');
  std::string_view line = std::string_view(tail).substr(nl == std::string::npos ? 0 : nl + 1);
  if (!line.starts_with(kTrailerMark)) return t;
  auto parsed = base::json::Decode<Trailer>(line.substr(kTrailerMark.size()));
  if (parsed && !parsed->Version.empty()) t = *parsed;
  return t;
}

void Say(const std::string& version, const std::string& text) {
  std::printf("demo agent %s: %s\n", version.c_str(), text.c_str());
  std::fflush(stdout);
}

// What the cloud asks for.
struct Command {
  std::string Kind;     // "update", "restart", "tunnels-on", "tunnels-off", "revoke"
  std::string Channel;  // for "update"
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("kind", &Command::Kind), Field("channel", &Command::Channel));
  }
};

struct PollReply {
  std::vector<Command> Commands;
  static auto JsonFields() { return std::make_tuple(base::json::Field("commands", &PollReply::Commands)); }
};

struct Report {
  std::string Version;
  int64_t Pid = 0;
  tunnelcfg::State Tunnel;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("version", &Report::Version), Field("pid", &Report::Pid),
                           Field("tunnel", &Report::Tunnel));
  }
};

struct RestartRequest {
  base::Time RestartRequestedAt;
  static auto JsonFields() {
    return std::make_tuple(base::json::Field("restart_requested_at", &RestartRequest::RestartRequestedAt));
  }
};

struct Revoked {
  base::Time RevokedAt;
  std::string Reason;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("revoked_at", &Revoked::RevokedAt), Field("reason", &Revoked::Reason));
  }
};

std::string FirstLoginServer() {
  std::string_view all = halvora::settings::kTunnelLoginServers;
  return std::string(all.substr(0, all.find(';')));
}

class Agent {
 public:
  Agent(std::string dataDir, Trailer t) : dataDir_(std::move(dataDir)), t_(std::move(t)) {}

  // One command, carried out by writing the launcher's request file.
  void Carry(const Command& c) {
    base::Time now = base::Time::Now().UTC();
    if (c.Kind == "update") {
      std::string channel = c.Channel.empty() ? "stable" : c.Channel;
      Write(datadir::kUpdateRequest, base::json::Encode(updatereq::Request{channel, now}),
            "dashboard asked for an update check (channel " + channel + ")");
    } else if (c.Kind == "restart") {
      Write(datadir::kRestartRequest, base::json::Encode(RestartRequest{now}), "dashboard asked for a restart");
    } else if (c.Kind == "tunnels-on") {
      Write(datadir::kTunnelConfig, base::json::Encode(tunnelcfg::Config{true, FirstLoginServer()}),
            "dashboard turned tunnels on");
    } else if (c.Kind == "tunnels-off") {
      Write(datadir::kTunnelConfig, base::json::Encode(tunnelcfg::Config{false, ""}), "dashboard turned tunnels off");
    } else if (c.Kind == "revoke") {
      Write(datadir::kRevoked, base::json::Encode(Revoked{now, "revoked in the demo web application"}),
            "dashboard revoked this PC");
    } else {
      Say(t_.Version, "ignoring unknown command " + base::Quote(c.Kind));
    }
  }

  Report Status() const {
    return Report{t_.Version, ::getpid(), tunnelcfg::ReadState(datadir::Path(dataDir_, datadir::kTunnelState)).first};
  }

 private:
  void Write(std::string_view name, const std::string& json, const std::string& what) {
    // Replaced in one step: the launcher may read the file at any moment.
    if (base::Error err = base::WriteFileAtomic(datadir::Path(dataDir_, name), json, {.prefix = ".agent-"})) {
      Say(t_.Version, what + ": " + err.message());
      return;
    }
    Say(t_.Version, what + ": wrote " + std::string(name));
  }

  std::string dataDir_;
  Trailer t_;
};

int Usage() {
  std::fprintf(stderr, "usage: halvora-demo-agent -creds <device.cred> -data <data folder>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The agent never outlives its launcher.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 1;
  // Ctrl+C in a console reaches the whole process group; stopping the agent
  // is the launcher's job.
  ::signal(SIGINT, SIG_IGN);

  std::string creds, data;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "-creds") creds = argv[i + 1];
    else if (a == "-data") data = argv[i + 1];
    else return Usage();
  }
  if (argc != 5 || creds.empty() || data.empty()) return Usage();

  const Trailer t = ReadTrailer();
  const std::string pid = std::to_string(::getpid());
  Say(t.Version, "running, pid " + pid);
  Agent agent(data, t);

  std::string cloud;
  if (const char* c = std::getenv("HALVORA_DEMO_CLOUD")) cloud = c;
  if (cloud.empty()) Say(t.Version, "HALVORA_DEMO_CLOUD is not set: no dashboard to listen to");

  base::http::Client client({.timeout = 5s});
  const auto start = std::chrono::steady_clock::now();
  auto nextBeat = start + kHeartbeatPeriod;
  bool reachable = true;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (t.ExitAfterS > 0 && now - start >= std::chrono::seconds(t.ExitAfterS)) {
      Say(t.Version, "exiting after " + std::to_string(t.ExitAfterS) + "s (this release is broken on purpose)");
      return 1;
    }
    if (now >= nextBeat) {
      Say(t.Version, "running, pid " + pid);
      nextBeat += kHeartbeatPeriod;
    }
    if (!cloud.empty()) {
      auto r = client.Do(base::Context(), {.method = "POST",
                                           .url = cloud + "/api/agent/poll",
                                           .headers = {{"X-Demo", "1"}, {"Content-Type", "application/json"}},
                                           .body = base::json::Encode(agent.Status())});
      bool ok = r && r->status == 200;
      if (!ok && reachable) {
        Say(t.Version, "demo cloud unreachable (" + (r ? "HTTP " + std::to_string(r->status) : r.error().message()) +
                           "): trying again every second");
      } else if (ok && !reachable) {
        Say(t.Version, "demo cloud reachable again");
      }
      reachable = ok;
      if (ok) {
        if (auto reply = base::json::Decode<PollReply>(r->body)) {
          for (const Command& c : reply->Commands) agent.Carry(c);
        }
      }
    }
    // A broken release exits on time even between polls.
    auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPollPeriod);
    if (t.ExitAfterS > 0) {
      auto left = start + std::chrono::seconds(t.ExitAfterS) - std::chrono::steady_clock::now();
      if (left < wait) wait = std::max(left, decltype(left)::zero());
    }
    std::this_thread::sleep_for(wait);
  }
}
