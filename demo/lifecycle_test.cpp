// The whole demo stack, headless: the demo cloud, halvora-launcher-dev, the
// fake Tailscale tool as the installed one and the demo agent, in the test's
// own network namespace. The test walks every step a user can take in the
// demo web application, through the same API the page's buttons use, and
// checks the launcher's lines and files after each.
//
// It waits only for lines, for files the agent reports, and for the cloud's
// state (a request that returns when the state changes); the launcher's own
// periods (5 s, 10 s, one tunnel pass a minute) set its length.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "launcher/datadir/datadir.h"
#include "shared/tunnelcfg/tunnelcfg.h"
#include "tests/e2e/child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kLauncher = HALVORA_LAUNCHER_DEV_EXE;
const std::string kCloud = HALVORA_DEMO_CLOUD_EXE;
const std::string kFakeTailscale = HALVORA_FAKE_TAILSCALE_EXE;
const std::string kAnon = "sb_publishable_lifecycle-anon-key-0000000000000";
const std::string kWeb = "http://127.0.0.1:47830";
const std::string kLoginServer = "https://tailnet.halvora.example";

// ---- the cloud's API ----------------------------------------------------------------

struct TunnelView {
  bool Joined = false;
  std::string IP;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("joined", &TunnelView::Joined), Field("ip", &TunnelView::IP));
  }
};

struct AgentView {
  std::string Version;
  int64_t Pid = 0;
  bool Running = false;
  TunnelView Tunnel;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("version", &AgentView::Version), Field("pid", &AgentView::Pid),
                           Field("running", &AgentView::Running), Field("tunnel", &AgentView::Tunnel));
  }
};

struct CloudState {
  int64_t Serial = 0;
  bool Paired = false;
  int64_t PairingCodes = 0;
  std::optional<AgentView> Agent;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("serial", &CloudState::Serial), Field("paired", &CloudState::Paired),
                           Field("pairing_codes", &CloudState::PairingCodes), Field("agent", &CloudState::Agent));
  }
  // An agent of that version that reported within the last seconds.
  bool Runs(const std::string& version) const { return Agent && Agent->Running && Agent->Version == version; }
};

base::http::Client& Http() {
  static base::http::Client c({.timeout = 60s});
  return c;
}

// A button press: POST to the cloud's API; the reply body, or "" on failure.
std::string Press(const std::string& path, const std::string& body) {
  auto r = Http().Do(base::Context(), {.method = "POST",
                                      .url = kWeb + path,
                                      .headers = {{"X-Demo", "1"}, {"Content-Type", "application/json"}},
                                      .body = body});
  if (!r || r->status != 200) return "";
  return r->body;
}

bool Command(const std::string& command) { return !Press("/api/command", R"({"command":")" + command + R"("})").empty(); }

std::string Publish(const std::string& kind) {
  struct Reply {
    std::string Version;
    static auto JsonFields() { return std::make_tuple(base::json::Field("version", &Reply::Version)); }
  };
  auto r = base::json::Decode<Reply>(Press("/api/publish", R"({"kind":")" + kind + R"("})"));
  return r ? r->Version : "";
}

// The cloud's state once pred holds for it, following its changes; nothing
// when the cloud is gone or two minutes pass without it.
std::optional<CloudState> AwaitCloud(const std::function<bool(const CloudState&)>& pred) {
  auto deadline = std::chrono::steady_clock::now() + 120s;
  int64_t since = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string url = kWeb + "/api/state" + (since >= 0 ? "?since=" + std::to_string(since) : "");
    auto r = Http().Do(base::Context(), {.method = "GET", .url = url, .headers = {}, .body = ""});
    if (!r || r->status != 200) return std::nullopt;
    auto s = base::json::Decode<CloudState>(r->body);
    if (!s) return std::nullopt;
    if (pred(*s)) return *s;
    since = s->Serial;
  }
  return std::nullopt;
}

// The code the launcher's page shows, once it differs from old.
std::string PageCode(const std::string& old = "") {
  struct View {
    std::string Status, Code;
    static auto JsonFields() {
      return std::make_tuple(base::json::Field("status", &View::Status), base::json::Field("code", &View::Code));
    }
  };
  // Each try is a real request; the page has the code as soon as the pairing
  // service handed it out.
  for (int i = 0; i < 5000; ++i) {
    auto r = Http().Do(base::Context(), {.method = "GET", .url = "http://127.0.0.1:47821/state", .headers = {}, .body = ""});
    if (!r || r->status != 200) continue;
    auto v = base::json::Decode<View>(r->body);
    if (v && v->Status == "waiting" && !v->Code.empty() && v->Code != old) return v->Code;
  }
  return "";
}

// ---- the launcher's output -----------------------------------------------------------

// Lines of a child's output, without the time prefix, read as they come.
class Lines {
 public:
  explicit Lines(e2e::Child& c) : c_(c) {}

  // The index just past the first complete line at or after from that
  // equals want (or begins with it, when prefix is set); 0 when the output
  // ends first.
  size_t Await(const std::string& want, size_t from, bool prefix = false) {
    for (;;) {
      std::vector<std::string> lines = e2e::LogLines(c_.Output());
      if (!c_.Output().empty() && c_.Output().back() != '\n') lines.pop_back();
      for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i] == want || (prefix && lines[i].starts_with(want))) return i + 1;
      }
      if (!c_.WaitForLine("")) return 0;
    }
  }
  // Awaits want after the mark, and moves the mark past it.
  bool Next(const std::string& want, bool prefix = false) {
    size_t at = Await(want, mark_, prefix);
    if (at) mark_ = at;
    return at != 0;
  }
  size_t mark() const { return mark_; }

 private:
  e2e::Child& c_;
  size_t mark_ = 0;
};

// ---- files -------------------------------------------------------------------------

std::string ReadText(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? *t : "";
}

std::string InstalledVersion(const std::string& folder) {
  struct Record {
    std::string Version;
    static auto JsonFields() { return std::make_tuple(base::json::Field("version", &Record::Version)); }
  };
  auto r = base::json::Decode<Record>(ReadText(folder + "/release.json"));
  return r ? r->Version : "";
}

struct TailscaleCall {
  std::vector<std::string> Args;
  std::string Key;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("args", &TailscaleCall::Args), Field("key", &TailscaleCall::Key));
  }
};

struct TailscaleState {
  std::string BackendState;
  std::string ControlURL;
  std::vector<TailscaleCall> Calls;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("backend_state", &TailscaleState::BackendState),
                           Field("control_url", &TailscaleState::ControlURL), Field("calls", &TailscaleState::Calls));
  }
  size_t Count(const std::string& command) const {
    return std::count_if(Calls.begin(), Calls.end(),
                         [&](const TailscaleCall& c) { return !c.Args.empty() && c.Args[0] == command; });
  }
};

TailscaleState Tailscale(const std::string& path) {
  auto s = base::json::Decode<TailscaleState>(ReadText(path));
  return s ? *s : TailscaleState{};
}

// The device password and tunnel key the cloud hands out: they must never be printed.
struct CloudSecrets {
  struct Login {
    std::string Password;
    static auto JsonFields() { return std::make_tuple(base::json::Field("password", &Login::Password)); }
  } Device;
  std::string TunnelKey;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("login", &CloudSecrets::Device), Field("tunnel_key", &CloudSecrets::TunnelKey));
  }
};

std::vector<std::string> HiddenFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : testsupport::Names(dir)) {
    if (n == datadir::kTunnelKey || n.starts_with(datadir::kTunnelKeyTempPrefix)) out.push_back(n);
  }
  return out;
}

bool Alive(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// Ends the stack when a step hangs, so that every wait fails and the test
// reports what it has seen instead of running into the harness's limit.
class Watchdog {
 public:
  explicit Watchdog(std::vector<pid_t> pids) : pids_(std::move(pids)) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // The current step must end within limit.
  void Step(std::chrono::seconds limit) {
    std::lock_guard lock(mu_);
    deadline_ = std::chrono::steady_clock::now() + limit;
    cv_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    while (!done_) {
      if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && std::chrono::steady_clock::now() >= deadline_) {
        for (pid_t p : pids_) ::kill(p, SIGKILL);
        return;
      }
    }
  }

  std::vector<pid_t> pids_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  std::jthread t_{[this] { watch(); }};
};

TEST(Lifecycle, EveryStepOfTheDemoWebApplication) {
  e2e::TempDir tmp;
  const std::string data = tmp.Join("data");
  const std::string agentDir = data + "/agent";
  const std::string tsState = tmp.Join("tailscale.json");
  ASSERT_FALSE(base::MkdirAll(tmp.Join("pf/Tailscale")));
  fs::create_symlink(kFakeTailscale, tmp.Join("pf/Tailscale/tailscale"));

  e2e::Child cloud({kCloud, "-dir", tmp.Join("cloud"), "-anon-key", kAnon});
  ASSERT_TRUE(cloud.WaitForLine("halvora-demo-cloud: ready")) << cloud.Output();
  e2e::Child launcher({kLauncher, "-data", data, "-supabase", "http://127.0.0.1:47831", "-anon-key", kAnon,
                       "-releases", "http://127.0.0.1:47832", "run"},
                      {"HALVORA_HOST_KEY=" + tmp.Join("host.key"), "HALVORA_PID_FILE=" + tmp.Join("launcher.pid"),
                       "ProgramFiles=" + tmp.Join("pf"), "FAKE_TAILSCALE_STATE=" + tsState,
                       "HALVORA_DEMO_CLOUD=" + kWeb});
  Watchdog watchdog({launcher.pid(), cloud.pid()});
  Lines log(launcher);
  const std::string pageLine =
      "not paired yet: open the Halvora Edge window (launcher window), or http://127.0.0.1:47821/";
  const std::string pairedLine = "paired: production prod-demo, edge PC edge-demo (Demo edge PC)";
  const std::string rejectTampered = "update: refused 1.3.0: release: halvora-agent: sha256 does not match the manifest";

  watchdog.Step(150s);
  // Pair: the code from the launcher's page, typed into the web application.
  ASSERT_TRUE(log.Next(pageLine)) << launcher.Output();
  const std::string firstCode = PageCode();
  ASSERT_FALSE(firstCode.empty());
  ASSERT_NE(Press("/api/pair", R"({"code":")" + firstCode + R"("})"), "");
  ASSERT_TRUE(log.Next(pairedLine)) << launcher.Output();
  ASSERT_TRUE(log.Next("halvora launcher 0.1.0-dev: data " + data + ", channel stable, agent 0.0.0"))
      << launcher.Output();
  // Tunnels on at once, so that the phase's second tunnel pass, a minute
  // after its first, finds them on while the update steps run.
  ASSERT_TRUE(Command("tunnels-on"));
  const size_t tunnelsOnFrom = log.mark();

  watchdog.Step(150s);
  // 1.0.0, published when the cloud started, is installed and runs.
  ASSERT_TRUE(log.Next("update: installed 1.0.0")) << launcher.Output();
  auto s = AwaitCloud([](const CloudState& s) { return s.Runs("1.0.0"); });
  ASSERT_TRUE(s) << launcher.Output();
  EXPECT_EQ(InstalledVersion(agentDir + "/current"), "1.0.0");
  EXPECT_TRUE(log.Next("demo agent 1.0.0: running, pid " + std::to_string(s->Agent->Pid)));

  watchdog.Step(150s);
  // A new version and an update request: 1.1.0 replaces it.
  ASSERT_EQ(Publish("good"), "1.1.0");
  ASSERT_TRUE(Command("update"));
  ASSERT_TRUE(log.Next("update: dashboard asked for an update check (channel stable)")) << launcher.Output();
  ASSERT_TRUE(log.Next("update: installed 1.1.0")) << launcher.Output();
  s = AwaitCloud([](const CloudState& s) { return s.Runs("1.1.0"); });
  ASSERT_TRUE(s) << launcher.Output();
  EXPECT_EQ(InstalledVersion(agentDir + "/current"), "1.1.0");
  EXPECT_EQ(InstalledVersion(agentDir + "/previous"), "1.0.0");

  watchdog.Step(150s);
  // A release that dies within the first minute is rolled back.
  ASSERT_EQ(Publish("broken"), "1.2.0");
  ASSERT_TRUE(Command("update"));
  ASSERT_TRUE(log.Next("update: installed 1.2.0")) << launcher.Output();
  ASSERT_TRUE(log.Next("update: rolled-back 1.2.0: new agent exited within 1m0s")) << launcher.Output();
  const int64_t beforeBroken = s->Agent->Pid;
  s = AwaitCloud([&](const CloudState& s) { return s.Runs("1.1.0") && s.Agent->Pid != beforeBroken; });
  ASSERT_TRUE(s) << launcher.Output();
  EXPECT_EQ(InstalledVersion(agentDir + "/current"), "1.1.0");
  EXPECT_EQ(InstalledVersion(agentDir + "/failed"), "1.2.0");

  watchdog.Step(150s);
  // A release whose file changed after signing is refused; the agent keeps running.
  ASSERT_EQ(Publish("tampered"), "1.3.0");
  ASSERT_TRUE(Command("update"));
  ASSERT_TRUE(log.Next(rejectTampered)) << launcher.Output();
  const int64_t running = s->Agent->Pid;
  // Two heartbeats after the refusal, still from the same process.
  auto refusedAt = AwaitCloud([](const CloudState&) { return true; });
  ASSERT_TRUE(refusedAt);
  s = AwaitCloud([&](const CloudState& s) { return s.Serial > refusedAt->Serial + 1 && s.Runs("1.1.0"); });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Agent->Pid, running);
  EXPECT_EQ(InstalledVersion(agentDir + "/current"), "1.1.0");
  EXPECT_FALSE(fs::exists(agentDir + "/staging/1.3.0"));
  EXPECT_EQ(ReadText(agentDir + "/current/" + std::string(datadir::AgentFileName())).find(R"("version":"1.3.0")"),
            std::string::npos);

  watchdog.Step(150s);
  // A restart request: the same version, a new process.
  ASSERT_TRUE(Command("restart"));
  ASSERT_TRUE(log.Next("update: agent restart requested")) << launcher.Output();
  ASSERT_TRUE(log.Next("update: restart 1.1.0")) << launcher.Output();
  s = AwaitCloud([&](const CloudState& s) { return s.Runs("1.1.0") && s.Agent->Pid != running; });
  ASSERT_TRUE(s) << launcher.Output();
  EXPECT_FALSE(Alive(running));

  watchdog.Step(150s);
  // Tunnels on (since pairing): the next pass joins the allowed tailnet with
  // the key the backend hands this PC, and reports the address.
  ASSERT_TRUE(log.Await("tunnel: joined " + kLoginServer + " as " + HostName(), tunnelsOnFrom)) << launcher.Output();
  s = AwaitCloud([](const CloudState& s) { return s.Agent && s.Agent->Tunnel.Joined; });
  ASSERT_TRUE(s) << launcher.Output();
  EXPECT_EQ(ReadText(data + "/tunnel-state.json"), R"({"joined":true,"ip":"100.64.0.1"})");
  EXPECT_TRUE(tunnelcfg::InTailnet(s->Agent->Tunnel.IP)) << s->Agent->Tunnel.IP;
  const std::string tunnelKey =
      base::json::Decode<CloudSecrets>(ReadText(tmp.Join("cloud/login.json"))).value_or(CloudSecrets{}).TunnelKey;
  ASSERT_FALSE(tunnelKey.empty());
  {
    TailscaleState ts = Tailscale(tsState);
    auto up = std::find_if(ts.Calls.begin(), ts.Calls.end(),
                           [](const TailscaleCall& c) { return !c.Args.empty() && c.Args[0] == "up"; });
    ASSERT_NE(up, ts.Calls.end());
    auto server = std::find(up->Args.begin(), up->Args.end(), "--login-server");
    ASSERT_NE(server, up->Args.end());
    ASSERT_NE(server + 1, up->Args.end());
    EXPECT_EQ(*(server + 1), kLoginServer);
    EXPECT_EQ(up->Key, tunnelKey);
    EXPECT_EQ(ts.ControlURL, kLoginServer);
    EXPECT_EQ(ts.BackendState, "Running");
  }
  EXPECT_EQ(HiddenFiles(data), std::vector<std::string>{});

  watchdog.Step(150s);
  // Tunnels off: the next pass logs out.
  const size_t logoutsBefore = Tailscale(tsState).Count("logout");
  ASSERT_TRUE(Command("tunnels-off"));
  ASSERT_TRUE(log.Next("tunnel: tunnels are off for this PC: logging out of the tailnet")) << launcher.Output();
  s = AwaitCloud([](const CloudState& s) { return s.Agent && !s.Agent->Tunnel.Joined; });
  ASSERT_TRUE(s) << launcher.Output();
  EXPECT_EQ(ReadText(data + "/tunnel-state.json"), R"({"joined":false})");
  EXPECT_EQ(Tailscale(tsState).Count("logout"), logoutsBefore + 1);
  EXPECT_EQ(Tailscale(tsState).BackendState, "NeedsLogin");

  watchdog.Step(150s);
  // Revoke: the agent leaves the notice, the launcher stops it, logs out of
  // Tailscale, forgets the paired state and shows a new code.
  const int64_t revokedAgent = s->Agent->Pid;
  ASSERT_TRUE(Command("revoke"));
  ASSERT_TRUE(log.Next("this PC was revoked from its production: pairing again")) << launcher.Output();
  EXPECT_EQ(Tailscale(tsState).Count("logout"), logoutsBefore + 2);
  for (std::string_view name : datadir::kPairedState) EXPECT_FALSE(fs::exists(data + "/" + std::string(name))) << name;
  EXPECT_FALSE(Alive(revokedAgent));
  EXPECT_EQ(InstalledVersion(agentDir + "/current"), "1.1.0");
  ASSERT_TRUE(log.Next(pageLine)) << launcher.Output();
  ASSERT_TRUE(AwaitCloud([](const CloudState& s) { return !s.Paired && s.PairingCodes >= 2; }));
  const std::string secondCode = PageCode(firstCode);
  ASSERT_FALSE(secondCode.empty());

  watchdog.Step(150s);
  // Paired again: the installed agent starts (the tampered release, refused
  // before, is not fetched again); then the service is stopped with Ctrl+C.
  ASSERT_NE(Press("/api/pair", R"({"code":")" + secondCode + R"("})"), "");
  ASSERT_TRUE(log.Next(pairedLine)) << launcher.Output();
  ASSERT_TRUE(log.Next("halvora launcher 0.1.0-dev: data " + data + ", channel stable, agent 1.1.0"))
      << launcher.Output();
  s = AwaitCloud([&](const CloudState& s) { return s.Runs("1.1.0") && s.Agent->Pid != revokedAgent; });
  ASSERT_TRUE(s) << launcher.Output();
  const int64_t last = s->Agent->Pid;
  const std::string out = launcher.Output();
  EXPECT_EQ(out.find(rejectTampered, out.rfind(pairedLine)), std::string::npos) << out;
  launcher.Signal(SIGINT);
  EXPECT_EQ(launcher.Wait(), 0) << launcher.Output();
  EXPECT_FALSE(Alive(last));
  cloud.Signal(SIGTERM);
  EXPECT_EQ(cloud.Wait(), 0) << cloud.Output();

  watchdog.Step(150s);
  // No secret in anything printed.
  const std::string password =
      base::json::Decode<CloudSecrets>(ReadText(tmp.Join("cloud/login.json"))).value_or(CloudSecrets{}).Device.Password;
  ASSERT_FALSE(password.empty());
  for (const std::string* out : {&launcher.Output(), &cloud.Output()}) {
    EXPECT_EQ(out->find(password), std::string::npos);
    EXPECT_EQ(out->find(tunnelKey), std::string::npos);
  }
}

}  // namespace
