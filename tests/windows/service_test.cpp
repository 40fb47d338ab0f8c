// The Windows launcher as an administrator meets it: the real executable
// under Wine, registered with Wine's service control manager and run by it,
// against the fake pairing service and release host on 127.0.0.1. This test
// program runs on Linux (in a network namespace of its own, where its Wine
// prefix's server runs too); what it must see from inside Windows it asks of
// halvora-probe.exe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <memory>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "shared/creds/creds.h"
#include "tests/e2e/child.h"
#include "tests/e2e/page.h"
#include "tests/fakes/pairing_service.h"
#include "tests/fakes/release_host.h"
#include "tests/windows/wine.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Setting(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const std::string kExe = R"(C:\Program Files\Halvora\halvora-launcher.exe)";
const std::string kProbe = R"(C:\halvora-test\halvora-probe.exe)";
// The Tailscale tool where its installer puts it; its stand-in keeps its
// state (and every command line it was given) in a file beside it.
const std::string kTailscale = R"(C:\Program Files\Tailscale\tailscale.exe)";
const std::string kTailscaleState = R"(C:\Program Files\Tailscale\fake-tailscale.json)";
const std::string kAnon = "sb_publishable_test-anon-key-0000000000000000000";
// Service states of the service control manager.
constexpr int kStopped = 1, kRunning = 4;

// Checks again every 100 ms until pred holds or the limit has passed: the
// service runs on its own, and tells the test nothing but through its files
// and its page.
bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

class WindowsService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new wine::Prefix(Setting("HALVORA_WINE64"), Setting("HALVORA_WINESERVER"));
    if (!prefix_->error().empty()) return;
    // Where an administrator puts it.
    for (auto [from, to] : {std::pair{Setting("HALVORA_WIN_LAUNCHER"), kExe}, {Setting("HALVORA_WIN_PROBE"), kProbe},
                            {Setting("HALVORA_WIN_FAKE_TAILSCALE"), kTailscale}}) {
      fs::path dest = prefix_->UnixPath(to);
      fs::create_directories(dest.parent_path());
      fs::copy_file(from, dest, fs::copy_options::overwrite_existing);
    }
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(prefix_->error(), ""); }

  // Runs the launcher with args; its exit status, its log lines in *lines.
  int Launcher(std::vector<std::string> args, std::vector<std::string>* lines = nullptr) {
    args.insert(args.begin(), kExe);
    std::string out;
    int st = prefix_->Run(args, &out);
    // Text-mode standard error ends lines with CR LF on Windows.
    std::erase(out, '\r');
    if (lines) *lines = e2e::LogLines(out);
    return st;
  }

  // The service's registration and status, as the probe reads them; null
  // when it is not installed.
  json Service() {
    std::string out;
    int st = prefix_->Run({kProbe, "service", "Halvora"}, &out);
    if (st == 3) return nullptr;
    EXPECT_EQ(st, 0) << out;
    return json::parse(out, nullptr, false);
  }

  bool Alive(const std::vector<std::string>& pids) {
    std::vector<std::string> argv = {kProbe, "alive"};
    argv.insert(argv.end(), pids.begin(), pids.end());
    return prefix_->Run(argv) == 0;
  }

  static wine::Prefix* prefix_;
};
wine::Prefix* WindowsService::prefix_ = nullptr;

TEST_F(WindowsService, InstallRegistersTheServiceAsSpecifiedAndUninstallRemovesIt) {
  // Blanks, quotes and a trailing backslash: the registered command line
  // must bring every argument back whole.
  const std::string data = R"(C:\Halvora "quoted" data\ with blanks\)";
  std::vector<std::string> lines;
  ASSERT_EQ(Launcher({"-data", data, "-channel", "beta", "-releases", "https://releases.example",
                      "-supabase", "https://backend.example", "-anon-key", kAnon, "-no-tunnels", "install"},
                     &lines),
            0);
  EXPECT_EQ(lines.at(0), "service install: ok");

  json svc = Service();
  ASSERT_TRUE(svc.is_object());
  EXPECT_EQ(svc["display"], "Halvora Launcher");
  EXPECT_EQ(svc["description"], "Keeps the Halvora monitoring agent running and up to date.");
  EXPECT_EQ(svc["type"], 0x10);  // a process of its own
  EXPECT_EQ(svc["start"], 2);    // automatic
  EXPECT_EQ(svc["account"], "LocalSystem");
  EXPECT_EQ(svc["state"], kStopped);
  EXPECT_EQ(svc["argv"], json({kExe, "-data", data, "-channel", "beta", "-releases", "https://releases.example",
                               "-supabase", "https://backend.example", "-anon-key", kAnon, "-no-tunnels", "run"}));

  EXPECT_EQ(Launcher({"install"}, &lines), 1);
  EXPECT_EQ(lines.at(0), "Failed to install Halvora Launcher: service Halvora already exists");

  ASSERT_EQ(Launcher({"uninstall"}, &lines), 0);
  EXPECT_EQ(lines.at(0), "service uninstall: ok");
  EXPECT_TRUE(Service().is_null());
  EXPECT_EQ(Launcher({"uninstall"}, &lines), 1);
  EXPECT_EQ(lines.at(0), "Failed to uninstall Halvora Launcher: service Halvora is not installed");
  EXPECT_EQ(Launcher({"start"}, &lines), 1);
  EXPECT_EQ(lines.at(0), "Failed to start Halvora Launcher: service Halvora is not installed");
}

// The fake agent as a release file: its settings ride at its end.
std::string AgentRelease(const std::string& settings) {
  auto exe = base::ReadFile(Setting("HALVORA_WIN_FAKE_AGENT"));
  EXPECT_TRUE(exe) << exe.error().message();
  return (exe ? *exe : "") + "\nHALVORA-FAKE-AGENT:" + settings + "\n";
}

// One start of the fake agent as it logged it, with its helper's pid.
struct AgentStart {
  std::string pid, helper, cwd;
  std::vector<std::string> args;
};

// The log holds a line for every process: pid, working folder, standard
// input, a handle probe, then the arguments. A helper's arguments are the
// program and "child", and its line follows its agent's.
std::vector<AgentStart> AgentStarts(const std::string& log) {
  std::vector<AgentStart> out;
  auto text = base::ReadFile(log);
  if (!text) return out;
  for (const std::string& line : base::Split(*text, '\n')) {
    std::vector<std::string> f = base::Split(line, '\t');
    if (f.size() < 5) continue;
    std::vector<std::string> args(f.begin() + 4, f.end());
    if (args.size() == 2 && args[1] == "child") {
      if (!out.empty()) out.back().helper = f[0];
      continue;
    }
    out.push_back({f[0], "", f[1], args});
  }
  return out;
}

// The version in the install record of an agent folder ("current", "failed").
std::string RecordedVersion(const std::string& folder) {
  struct Record {
    std::string Version;
    static auto JsonFields() { return std::make_tuple(base::json::Field("version", &Record::Version)); }
  };
  auto raw = base::ReadFile(folder + "/release.json");
  if (!raw) return "";
  Record r;
  if (base::json::DecodeInto(*raw, r)) return "";
  return r.Version;
}

// The command lines the Tailscale tool was given, in order (without the
// program), and the key that each "up" read.
struct TailscaleCall {
  std::vector<std::string> args;
  std::string key;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("args", &TailscaleCall::args), Field("key", &TailscaleCall::key));
  }
};
std::vector<TailscaleCall> TailscaleCalls(const std::string& stateFile) {
  struct State {
    std::vector<TailscaleCall> calls;
    static auto JsonFields() { return std::make_tuple(base::json::Field("calls", &State::calls)); }
  };
  auto raw = base::ReadFile(stateFile);
  State st;
  if (!raw || base::json::DecodeInto(*raw, st)) return {};
  return st.calls;
}

// A PC's life with the service: started by the service manager, paired through
// its page, its agent installed, updated, rolled back and kept from a
// tampered file, joined to the tailnet with the key that pairing handed over,
// everything ended when the service stops, and the PC revoked, which also
// logs it out of the tailnet.
TEST_F(WindowsService, ALifeFromPairingToRevocation) {
  e2e::TempDir tmp;
  fakes::PairingService pairing(kAnon);
  fakes::ReleaseHost releases(tmp.Join("releases"));
  fakes::ReleaseSigner signer(Setting("HALVORA_DEV_RELEASE_KEY"));
  const std::string agentName = "halvora-agent.exe";
  const std::string agentLog = tmp.Join("agent.log");
  auto publish = [&](const std::string& version, const std::string& settings) {
    releases.Publish(signer, "stable", "stable", version,
                     {{agentName, "windows", "amd64", AgentRelease("v=" + version + ";" + settings)}});
  };
  publish("1.0.0", "log=" + wine::WindowsPath(agentLog) + ";child=1");

  const std::string data = R"(C:\ProgramData\Halvora Test)";
  const std::string dataUnix = prefix_->UnixPath(data);
  std::vector<std::string> lines;
  ASSERT_EQ(Launcher({"-data", data, "-supabase", pairing.URL(), "-anon-key", kAnon, "-releases",
                      releases.BaseURL(), "install"},
                     &lines),
            0);
  std::shared_ptr<void> uninstall(nullptr, [&](void*) {
    Launcher({"stop"});
    Launcher({"uninstall"});
  });
  ASSERT_EQ(Launcher({"start"}, &lines), 0);
  EXPECT_EQ(lines.at(0), "service start: ok");
  json svc = Service();
  EXPECT_EQ(svc["state"], kRunning);
  EXPECT_GT(svc["pid"].get<int>(), 0);

  // Pairing: the page shows the code that the service handed out.
  e2e::StateView page;
  ASSERT_TRUE(Eventually([&] { return (page = e2e::PageState()).Status == "waiting"; }));
  // Tunnels on, towards the login server this build may join.
  ASSERT_FALSE(base::WriteFileAtomic(dataUnix + "/tunnel.json",
                                     R"({"enabled":true,"login_server":"https://tailnet.halvora.example"})"));
  ASSERT_EQ(pairing.Codes().back(), page.Code);
  creds::Device login{.ProductionID = "prod-1", .EdgePCID = "edge-7", .SupabaseURL = pairing.URL(),
                      .AnonKey = kAnon, .Email = "edge-7@devices.example", .Password = "pw-secret",
                      .StageID = "", .Name = "Gate 3"};
  ASSERT_TRUE(pairing.Use(page.Code, login, "tskey-auth-123"));
  ASSERT_TRUE(Eventually([&] { return e2e::PageState().Status == "paired"; }));
  // The login is a data-protection secret file that the launcher reads back.
  std::string out;
  ASSERT_EQ(prefix_->Run({kProbe, "secret", data + R"(\device.cred)"}, &out), 0) << out;
  auto stored = base::json::Decode<creds::Device>(out);
  ASSERT_TRUE(stored) << out;
  EXPECT_EQ(*stored, login);
  auto onDisk = base::ReadFile(dataUnix + "/device.cred");
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->find("pw-secret"), std::string::npos);

  // Tunnels: the paired phase's first pass joins with the key from pairing,
  // handed to the tool in a file, and reports the tailnet address.
  const std::string tailscaleState = prefix_->UnixPath(kTailscaleState);
  auto joined = [&] {
    auto st = base::ReadFile(dataUnix + "/tunnel-state.json");
    return st && *st == R"({"joined":true,"ip":"100.64.0.1"})";
  };
  ASSERT_TRUE(Eventually(joined)) << base::ReadFile(dataUnix + "/tunnel-state.json").value_or("(none)");
  std::vector<TailscaleCall> ups;
  for (const TailscaleCall& c : TailscaleCalls(tailscaleState))
    if (!c.args.empty() && c.args[0] == "up") ups.push_back(c);
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].key, "tskey-auth-123");
  ASSERT_EQ(ups[0].args.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(ups[0].args.begin(), ups[0].args.begin() + 4),
            std::vector<std::string>({"up", "--reset", "--login-server", "https://tailnet.halvora.example"}));
  EXPECT_TRUE(ups[0].args[4].starts_with("--auth-key=file:" + data + "\\")) << ups[0].args[4];
  EXPECT_EQ(ups[0].args[5], "--hostname");
  EXPECT_FALSE(fs::exists(dataUnix + "/tunnel.key")) << "the key outlived its use";

  // The agent: installed from the release host, started with its command
  // line in the data folder, with a helper of its own.
  std::vector<AgentStart> starts;
  ASSERT_TRUE(Eventually([&] {
    starts = AgentStarts(agentLog);
    return starts.size() == 1 && !starts[0].helper.empty();
  }));
  const std::string agentPath = data + R"(\agent\current\halvora-agent.exe)";
  EXPECT_EQ(starts[0].cwd, data);
  EXPECT_EQ(starts[0].args, std::vector<std::string>({agentPath, "-creds", data + R"(\device.cred)", "-data", data}));
  EXPECT_EQ(RecordedVersion(dataUnix + "/agent/current"), "1.0.0");
  EXPECT_TRUE(Alive({starts[0].pid, starts[0].helper}));

  // Asked for an update check, as the dashboard asks through the agent.
  auto ask = [&] {
    base::Time now = base::Time::Now();
    ASSERT_FALSE(base::WriteFileAtomic(dataUnix + "/update-request.json",
                                       R"({"channel":"stable","update_requested_at":")" + now.Format() + R"("})"));
  };
  publish("1.1.0", "log=" + wine::WindowsPath(agentLog) + ";child=1");
  ask();
  ASSERT_TRUE(Eventually([&] {
    starts = AgentStarts(agentLog);
    return starts.size() == 2 && !starts[1].helper.empty();
  }));
  EXPECT_EQ(RecordedVersion(dataUnix + "/agent/current"), "1.1.0");
  EXPECT_EQ(RecordedVersion(dataUnix + "/agent/previous"), "1.0.0");
  EXPECT_FALSE(Alive({starts[0].pid})) << "the old agent outlived the update";
  EXPECT_FALSE(Alive({starts[0].helper})) << "the old agent's helper outlived the update";

  // A newer one that dies at once is rolled back to the one before.
  publish("1.2.0", "log=" + wine::WindowsPath(agentLog) + ";exit=3");
  ask();
  ASSERT_TRUE(Eventually([&] { return RecordedVersion(dataUnix + "/agent/failed") == "1.2.0"; }));
  ASSERT_TRUE(Eventually([&] { return RecordedVersion(dataUnix + "/agent/current") == "1.1.0"; }));
  ASSERT_TRUE(Eventually([&] {
    starts = AgentStarts(agentLog);
    return starts.size() == 4 && !starts.back().helper.empty() && Alive({starts.back().pid});
  }));

  // A file that doesn't match its signed record never runs.
  publish("1.3.0", "log=" + wine::WindowsPath(agentLog));
  releases.Put("stable/1.3.0/" + agentName, AgentRelease("v=1.3.0;tampered=1"));
  size_t before = AgentStarts(agentLog).size();
  ask();
  ASSERT_TRUE(Eventually([&] { return fs::exists(dataUnix + "/agent/refused.json"); }));
  EXPECT_EQ(RecordedVersion(dataUnix + "/agent/current"), "1.1.0");
  EXPECT_EQ(AgentStarts(agentLog).size(), before);

  // Stopping the service ends the agent and whatever it started; started
  // again, it is still paired and runs the agent it has.
  AgentStart last = AgentStarts(agentLog).back();
  ASSERT_EQ(Launcher({"stop"}, &lines), 0);
  EXPECT_EQ(lines.at(0), "service stop: ok");
  EXPECT_EQ(Service()["state"], kStopped);
  EXPECT_FALSE(Alive({last.pid}));
  EXPECT_FALSE(Alive({last.helper}));
  ASSERT_EQ(Launcher({"start"}, &lines), 0);
  ASSERT_TRUE(Eventually([&] {
    starts = AgentStarts(agentLog);
    return starts.size() == before + 1 && !starts.back().helper.empty();
  }));
  last = starts.back();

  // Revoked from the dashboard: the agent and the paired state go, and the
  // page shows a new code.
  const std::string firstCode = page.Code;
  ASSERT_FALSE(base::WriteFileAtomic(dataUnix + "/revoked.json",
                                     R"({"revoked_at":")" + base::Time::Now().Format() + R"(","reason":"test"})"));
  ASSERT_TRUE(Eventually([&] { return (page = e2e::PageState()).Status == "waiting" && page.Code != firstCode; }));
  for (const char* gone : {"device.cred", "tunnel.key", "revoked.json", "update-request.json"})
    EXPECT_FALSE(fs::exists(dataUnix + "/" + gone)) << gone;
  std::vector<TailscaleCall> calls = TailscaleCalls(tailscaleState);
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                          [](const TailscaleCall& c) { return c.args == std::vector<std::string>{"logout"}; }));
  EXPECT_TRUE(Eventually([&] { return !Alive({last.pid}) && !Alive({last.helper}); }));

  ASSERT_EQ(Launcher({"stop"}, &lines), 0);
  EXPECT_EQ(Service()["state"], kStopped);
}

// `check` as an administrator runs it on a Windows PC: the service's
// registration and process from the service control manager, data
// protection, the signed release and the backend. (Wine reports no owner
// process for listeners, so the page port line is not looked at here.)
TEST_F(WindowsService, CheckSeesTheServiceDataProtectionAndReleases) {
  e2e::TempDir tmp;
  fakes::PairingService pairing(kAnon);
  fakes::ReleaseHost releases(tmp.Join("releases"));
  fakes::ReleaseSigner signer(Setting("HALVORA_DEV_RELEASE_KEY"));
  releases.Publish(signer, "stable", "stable", "1.0.0", {{"halvora-agent.exe", "windows", "amd64", AgentRelease("")}});
  const std::string data = R"(C:\ProgramData\Halvora Check)";
  const std::vector<std::string> opts = {"-data", data, "-supabase", pairing.URL(), "-anon-key", kAnon,
                                         "-releases", releases.BaseURL()};
  auto run = [&](const std::string& cmd, std::vector<std::string>* lines) {
    std::vector<std::string> args = opts;
    args.push_back(cmd);
    return Launcher(args, lines);
  };
  auto has = [](const std::vector<std::string>& lines, const std::string& want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
  };

  std::vector<std::string> lines;
  EXPECT_EQ(run("check", &lines), 1);
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  for (const std::string& want : {
           std::string("fail service: service Halvora is not registered (halvora-launcher install)"),
           "warn data folder: " + data + " does not exist yet; the service makes it",
           std::string("ok   data protection: secrets protected for this machine read back"),
           std::string("warn device login: none stored: this PC is not paired"),
           std::string("ok   release keys: 1 trusted"),
           "ok   release host: " + releases.BaseURL() + " answers",
           std::string("ok   manifest: channel stable, version 1.0.0, signature verifies"),
           std::string("warn agent: none installed yet"),
           std::string("ok   update: 1.0.0 is offered (installed 0.0.0)"),
           "ok   backend: " + pairing.URL() + " answers (HTTP 405)",
           std::string("ok   clock: offset from the backend +0s"),
       })
    EXPECT_TRUE(has(lines, want)) << want << "\n" << all;

  // Registered and running: the process the manager started.
  ASSERT_EQ(run("install", &lines), 0);
  std::shared_ptr<void> uninstall(nullptr, [&](void*) {
    Launcher({"stop"});
    Launcher({"uninstall"});
  });
  ASSERT_EQ(Launcher({"start"}, &lines), 0);
  json svc = Service();
  ASSERT_EQ(svc["state"], kRunning);
  run("check", &lines);
  EXPECT_TRUE(has(lines, "ok   service: service Halvora is registered and running, pid " +
                             std::to_string(svc["pid"].get<int>())));
  for (const std::string& l : lines) EXPECT_EQ(l.find("sb_publishable"), std::string::npos) << l;
}

}  // namespace
