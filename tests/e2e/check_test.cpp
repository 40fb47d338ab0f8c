// `halvora-launcher check` on PCs broken in the ways operators meet: the
// real binary against the fake release host and backend, in the test's own
// network (and, for a full disk, mount) namespace.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "launcher/datadir/datadir.h"
#include "shared/creds/creds.h"
#include "shared/secretstore/secretstore.h"
#include "tests/e2e/child.h"
#include "tests/fakes/pairing_service.h"
#include "tests/fakes/release_host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// kDev verifies the releases the fake signer makes with HALVORA_DEV_RELEASE_KEY; kProd has no
// release key compiled in, which the "no release keys compiled in" case relies on.
const std::string kDev = HALVORA_LAUNCHER_DEV_EXE;
const std::string kProd = HALVORA_LAUNCHER_EXE;
const std::string kAnon = "sb_publishable_test-anon-key-0000000000000000000";
// Saved in the device login so that each run can assert the password never appears in the
// launcher's output.
const std::string kPassword = "pw-secret-4711";

// True when line matches pattern, where each "*" stands for any text.
bool Glob(std::string_view line, std::string_view pattern) {
  // Splitting on '*' gives the fixed pieces: the first must start the line, the last must end it,
  // and the middle ones must appear in order between them. A pattern with no '*' yields one piece
  // and needs an exact match.
  std::vector<std::string> parts = base::Split(pattern, '*');
  if (parts.size() == 1) return line == pattern;
  if (!base::HasPrefix(line, parts.front()) || !base::HasSuffix(line, parts.back())) return false;
  size_t at = parts.front().size();
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    at = line.find(parts[i], at);
    if (at == std::string_view::npos) return false;
    at += parts[i].size();
  }
  // This keeps the pieces from overlapping. For pattern "ab*ba" and line "aba", both the prefix
  // and the suffix match, but at is 2 while only 3 - 2 = 1 character may come before the suffix,
  // so the result is false.
  return at <= line.size() - parts.back().size();
}

// A paired PC in good order: a locked data folder with a stored login, a
// release host with a signed release, the backend, and a service (this test
// process, as the stand-in systemctl says) that holds the page's port.
struct PC {
  // Each step builds one part of the healthy state that the expected lines in BrokenPCs describe;
  // each case then breaks one part.
  PC() {
    exe = kDev;
    data = tmp.Join("data");
    hostKey = tmp.Join("keys/host.key");
    // Points this process at the same key file that the child gets through HALVORA_HOST_KEY, so
    // the login saved next is sealed with the key the launcher opens it with.
    secretstore::SetHostKeyPath(hostKey);
    EXPECT_FALSE(base::MkdirAll(data, 0700));
    EXPECT_FALSE(creds::Save(datadir::Path(data, datadir::kDeviceCred), Login()));
    // A 1000-byte agent file, which check reports as 0.0 MiB in the healthy free-space line.
    Publish(1000);
    // The reported main PID is this test's own, because this process binds the page's port below
    // and check compares the port's holder with the service's PID.
    SetService("loaded", "active", std::to_string(::getpid()));
    // The script only prints systemctl.out, so a later SetService changes what the launcher sees
    // without rewriting the script.
    std::ofstream(tmp.Join("systemctl")) << "#!/bin/sh\ncat " << tmp.Join("systemctl.out") << "\n";
    ::chmod(tmp.Join("systemctl").c_str(), 0755);

    // The page's port, held by the "service".
    page = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // 47821 is the port the expected "page port" lines name; if another process already holds it,
    // the bind fails and so does the expectation.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(47821);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(page, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(page, 1), 0);
  }
  // MNT_DETACH lets the small tmpfs go even while something still has it open.
  ~PC() {
    ::close(page);
    if (!mounted.empty()) ::umount2(mounted.c_str(), MNT_DETACH);
  }

  creds::Device Login() const {
    // SupabaseURL is the fake pairing service's URL, the same one Options passes as -supabase
    // unless a case sets supabase.
    return {.ProductionID = "prod-1", .EdgePCID = "edge-7", .SupabaseURL = pairing.URL(), .AnonKey = kAnon,
            .Email = "edge-7@devices.example", .Password = kPassword, .StageID = "", .Name = "Gate 3"};
  }

  // A stable release 1.0.0 whose agent file has size bytes.
  void Publish(size_t size) {
    // Signed with the dev key so that kDev can verify it; the agent file is size copies of 'a'.
    fakes::ReleaseSigner signer(HALVORA_DEV_RELEASE_KEY);
    releases.Publish(signer, "stable", "stable", "1.0.0",
                     {{std::string(datadir::AgentFileName()), std::string(datadir::GOOS()),
                       std::string(datadir::GOARCH()), std::string(size, 'a')}});
  }

  // An agent in agent/<folder> whose install record is of version and of
  // the file content recorded, signed with the dev key; the file itself holds
  // content.
  void InstallAgent(const std::string& folder, const std::string& version, const std::string& content,
                    const std::string& recorded) {
    std::string dir = data + "/agent/" + folder;
    EXPECT_FALSE(base::MkdirAll(dir, 0700));
    const std::string name(datadir::AgentFileName());
    // The record is signed over recorded, not over content, so passing two different strings makes
    // the file disagree with its signed hash, as "an agent changed after its install" needs.
    release::File f = fakes::ReleaseSigner(HALVORA_DEV_RELEASE_KEY)
                          .SignFile(name, datadir::GOOS(), datadir::GOARCH(), "http://x/" + name, recorded);
    EXPECT_FALSE(base::WriteFileAtomic(dir + "/" + name, content, {.prefix = ".a-", .mode = 0700}));
    // Mode 0600, like every file written here, so the data-folder check still finds the folder
    // root only.
    EXPECT_FALSE(base::WriteFileAtomic(dir + "/release.json",
                                       R"({"version":")" + version + R"(","file":)" + base::json::Encode(f) + "}",
                                       {.prefix = ".r-", .mode = 0600}));
  }

  // Tunnels on, towards the login server this build may join.
  void TunnelsOn() {
    // The "tunnels on and joined" case expects this same login server in both its tunnel settings
    // and tailscale lines.
    EXPECT_FALSE(base::WriteFileAtomic(data + "/tunnel.json",
                                       R"({"enabled":true,"login_server":"https://tailnet.halvora.example"})",
                                       {.prefix = ".t-", .mode = 0600}));
  }

  // Replaces what the systemctl script prints; MainPID is compared with the page port's holder.
  void SetService(const std::string& load, const std::string& active, const std::string& pid) {
    std::ofstream(tmp.Join("systemctl.out")) << "LoadState=" << load << "\nActiveState=" << active
                                             << "\nSubState=running\nMainPID=" << pid << "\n";
  }

  // The options that point the launcher at this PC's folders and fakes.
  std::vector<std::string> Options() const {
    // An empty supabase means the fake pairing service; "backend unreachable" points it at a
    // closed local port instead.
    return {"-data", data, "-releases", releases.BaseURL(), "-supabase", supabase.empty() ? pairing.URL() : supabase,
            "-anon-key", kAnon};
  }

  // Runs check with Options (args after the word check); the exit status,
  // and the output in *out.
  int Run(const std::vector<std::string>& args, std::string* out) {
    // The options go before the word check, since options after a command are not read (see
    // InstallTwiceAndUninstallTwice).
    std::vector<std::string> argv = Options();
    argv.push_back("check");
    argv.insert(argv.end(), args.begin(), args.end());
    return RunExe(argv, out);
  }

  // Runs the launcher with argv (after the program).
  int RunExe(std::vector<std::string> argv, std::string* out) {
    // The environment sends the launcher's host key, systemctl, unit folder, PID file and program
    // folder into tmp, so no run touches the machine's own.
    argv.insert(argv.begin(), exe);
    return e2e::RunToEnd(argv, out,
                         {"HALVORA_HOST_KEY=" + hostKey, "HALVORA_SYSTEMCTL=" + tmp.Join("systemctl"),
                          "HALVORA_UNIT_DIR=" + tmp.Join("units"), "HALVORA_PID_FILE=" + tmp.Join("launcher.pid"),
                          "ProgramFiles=" + tmp.Join("pf")});
  }

  // tmp is declared first because members are built in declaration order and releases takes its
  // folder from tmp.Join.
  e2e::TempDir tmp;
  fakes::PairingService pairing{kAnon};
  fakes::ReleaseHost releases{tmp.Join("releases")};
  std::string exe, data, hostKey, supabase, mounted;
  // -1 until the constructor opens the socket that holds the page port.
  int page = -1;
};

TEST(Check, BrokenPCs) {
  // A mount namespace of this test's own, for the small file system.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  // Marking / recursively private keeps mounts made in this namespace, such as the tmpfs of "a
  // full disk", from reaching the rest of the system.
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  // The test's PID appears in expected lines because PC reports this process as the service's main
  // PID.
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string name;
    std::function<void(PC&)> breakIt;
    // The exit status is 0 in cases that only warn, and 1 as soon as any check fails.
    int status;
    // Lines that must be printed ("*" stands for any text).
    std::vector<std::string> want;
  };
  // The lines a healthy PC prints, used when a case's want is empty; the free-space line keeps "*"
  // because the free MiB depends on the disk.
  auto healthy = [&](PC& t) {
    return std::vector<std::string>{
        "ok   service: halvora.service is registered and running, pid " + pid,
        "ok   data folder: " + t.data + ": root only (0700), and so is everything in it",
        "ok   host key: " + t.hostKey + ": root only",
        "ok   device login: production prod-1, edge PC edge-7 (Gate 3)",
        "ok   release keys: 1 trusted",
        "ok   release host: " + t.releases.BaseURL() + " answers",
        "ok   manifest: channel stable, version 1.0.0, signature verifies",
        "warn agent: none installed yet",
        "ok   update: 1.0.0 is offered (installed 0.0.0)",
        "ok   failed version: none",
        "ok   backend: " + t.pairing.URL() + " answers (HTTP 405)",
        "ok   clock: offset from the backend +0s",
        "ok   tunnel settings: none: tunnels are off",
        "ok   tailscale: " + t.tmp.Join("pf") + "/Tailscale/tailscale not installed (not needed)",
        "ok   page port: 47821 is served by the service",
        "ok   free space: * MiB free, the largest release file is 0.0 MiB",
    };
  };
  // Each case changes one thing after PC has built a healthy state, and lists only the lines that
  // the change must bring.
  const Case cases[] = {
      {"a healthy PC", [](PC&) {}, 0, {}},
      {"unpaired",
       [](PC& t) {
         // With both the login and the key gone, these are warnings only and the status stays 0.
         fs::remove(t.data + "/device.cred");
         fs::remove(t.hostKey);
       },
       0,
       {"warn host key: * not made yet; pairing makes it", "warn device login: none stored: this PC is not paired"}},
      {"a login from another PC",
       [](PC& t) {
         // Another machine's key: the stored login no longer opens.
         fs::remove(t.hostKey);
         // A different 32-byte key replaces the one that sealed the stored login, so unsealing
         // fails.
         ASSERT_FALSE(base::WriteFileAtomic(t.hostKey, std::string(32, 'k'), {.prefix = ".k-", .mode = 0600}));
       },
       1,
       {"fail device login: secretstore: unprotect: *"}},
      {"a data folder others may enter", [](PC& t) { ::chmod(t.data.c_str(), 0755); }, 1,
       {"fail data folder: * has mode 0755, not 0700"}},
      {"a file in it others may read",
       [](PC& t) {
         // A readable file inside the folder fails the data-folder check, while the file still
         // parses, so tunnel settings report off.
         ASSERT_FALSE(base::WriteFileAtomic(t.data + "/tunnel.json", R"({"enabled":false})",
                                            {.prefix = ".t-", .mode = 0644}));
       },
       1,
       {"fail data folder: */data/tunnel.json has mode 0644: the lock leaves its group and others no access",
        "ok   tunnel settings: off"}},
      {"tunnels on and joined",
       [](PC& t) {
         t.TunnelsOn();
         // RunExe sets ProgramFiles to tmp/pf, so the fake tool copied here is the one check
         // finds; the expected lines repeat the state, address and login server from the JSON
         // beside it.
         std::string dir = t.tmp.Join("pf/Tailscale");
         fs::create_directories(dir);
         fs::copy_file(FAKE_TAILSCALE, dir + "/tailscale");
         std::ofstream(dir + "/fake-tailscale.json")
             << R"({"backend_state":"Running","control_url":"https://tailnet.halvora.example","ip":"100.64.0.7"})";
       },
       0,
       {"ok   tunnel settings: on, login server https://tailnet.halvora.example",
        "ok   tailscale: joined as 100.64.0.7, login server https://tailnet.halvora.example"}},
      {"tunnels on without the Tailscale tool", [](PC& t) { t.TunnelsOn(); }, 1,
       {"fail tailscale: */pf/Tailscale/tailscale not found, though tunnels are on"}},
      {"a host key others may read", [](PC& t) { ::chmod(t.hostKey.c_str(), 0644); }, 1,
       {"fail host key: * has mode 0644: others may read it"}},
      {"no release keys compiled in", [](PC& t) { t.exe = kProd; }, 1,
       {"fail release keys: no release key compiled in: nothing can be verified, so the agent won't start",
        "fail manifest: release: no trusted keys", "warn update: not checked: no verified manifest"}},
      {"an agent installed and current",
       [](PC& t) { t.InstallAgent("current", "1.0.0", "agent 1.0.0", "agent 1.0.0"); }, 0,
       {"ok   agent: version 1.0.0 verifies", "ok   update: up to date (1.0.0 offered)"}},
      {"an agent changed after its install",
       [](PC& t) { t.InstallAgent("current", "0.9.0", "agent 0.6.6", "agent 0.9.0"); }, 1,
       {"fail agent: release: *: sha256 does not match the manifest", "ok   update: 1.0.0 is offered (installed 0.0.0)"}},
      {"the offered version rolled back before",
       [](PC& t) {
         t.InstallAgent("current", "0.9.0", "agent 0.9.0", "agent 0.9.0");
         t.InstallAgent("failed", "1.0.0", "agent 1.0.0", "agent 1.0.0");
       },
       0,
       {"ok   agent: version 0.9.0 verifies",
        "warn update: 1.0.0 is offered but was rolled back here; it is not installed again",
        "warn failed version: 1.0.0 was rolled back and is not offered again"}},
      {"release host down",
       [](PC& t) { t.releases.SetFault("stable/manifest.json", {.status = 503}); },
       1,
       {"fail release host: GET */stable/manifest.json: HTTP 503",
        "warn manifest: not checked: the release host did not answer",
        "ok   free space: * MiB free (no manifest to compare with)"}},
      {"backend unreachable", [](PC& t) { t.supabase = "http://127.0.0.1:9"; }, 1,
       {"fail backend: Get \"http://127.0.0.1:9/functions/v1/pair-poll\": *",
        "warn clock: no Date header from the backend or the release host to compare with"}},
      {"backend clock 15 minutes ahead",
       // Half a second more, so that the header's whole seconds round to the minute.
       [](PC& t) { t.pairing.SetClock([] { return base::Time::Now().Add(15min + 500ms); }); }, 1,
       {"fail clock: offset from the backend +15m0s: more than 10m0s off; pairing and sign-in fail until the "
        "clock is set"}},
      {"backend clock 2 minutes behind",
       [](PC& t) { t.pairing.SetClock([] { return base::Time::Now().Add(-2min + 500ms); }); }, 0,
       {"warn clock: offset from the backend -2m0s: more than 1m0s off"}},
      {"a full disk",
       [](PC& t) {
         // The tmpfs is 1 MiB, so it cannot hold the 3 << 20 = 3,145,728-byte agent published
         // below, which check reports as 3.0 MiB.
         std::string small = t.tmp.Join("small");
         fs::create_directory(small);
         ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0);
         // Recording the mount point makes ~PC unmount it.
         t.mounted = small;
         t.data = small + "/data";
         ASSERT_FALSE(base::MkdirAll(t.data, 0700));
         t.Publish(3 << 20);
       },
       1,
       {"fail free space: * MiB free, the largest release file is 3.0 MiB: the next update cannot be downloaded (updates keep 32.0 MiB free)"}},
      {"the service not registered", [](PC& t) { t.SetService("not-found", "inactive", "0"); }, 1,
       {"fail service: halvora.service is not registered (halvora-launcher install)",
        "fail page port: the Halvora service isn't installed: *"}},
      {"the page port held by another process", [](PC& t) { t.SetService("loaded", "active", "1"); }, 1,
       {"fail page port: port 47821 is held by process " + pid + ", not the Halvora service (1)"}},
  };
  // A new PC for each case keeps one case's breakage out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PC pc;
    c.breakIt(pc);
    std::string out;
    EXPECT_EQ(pc.Run({}, &out), c.status) << out;
    // Whatever the case, the stored password must never reach the output.
    EXPECT_EQ(out.find(kPassword), std::string::npos);
    std::vector<std::string> lines = base::Split(out, '\n');
    // Each wanted line must match some output line; all other lines are free to differ.
    std::vector<std::string> want = c.want.empty() ? healthy(pc) : c.want;
    for (const std::string& w : want)
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return Glob(l, w); }))
          << "missing: " << w << "\n" << out;
  }
}

// For fleet tools: the same checks as one JSON object, and nothing else on
// standard output.
TEST(Check, JsonCarriesTheSameChecks) {
  PC pc;
  std::string text, json;
  // Both runs use the same healthy PC, so the text form and the JSON form should list the same
  // checks.
  ASSERT_EQ(pc.Run({}, &text), 0) << text;
  ASSERT_EQ(pc.Run({"-json"}, &json), 0) << json;
  auto doc = nlohmann::json::parse(json, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json;
  EXPECT_EQ(doc["ok"], true);
  std::vector<std::string> fromJson;
  for (const auto& c : doc["checks"]) {
    std::string status = c["status"];
    // "{:<4}" pads the status to four characters and the format adds one space, so "ok" gives "ok
    // service: ..." and "warn" gives "warn agent: ...", the text output's layout.
    fromJson.push_back(fmt::format("{:<4} {}: {}", status, c["name"].get<std::string>(),
                                   c["detail"].get<std::string>()));
  }
  // TrimSpace drops the final newline so that Split yields no empty last line.
  std::vector<std::string> lines = base::Split(base::TrimSpace(text), '\n');
  // The free space may move between the two runs.
  auto noSpace = [](std::vector<std::string> v) {
    std::erase_if(v, [](const std::string& l) { return l.find(" free space: ") != std::string::npos; });
    return v;
  };
  // The lines are counted before the free-space lines are removed, so every check must appear in
  // both forms.
  EXPECT_EQ(fromJson.size(), lines.size());
  EXPECT_EQ(noSpace(fromJson), noSpace(lines));

  // Broken: "ok" is false, and a bad option is refused.
  pc.SetService("not-found", "inactive", "0");
  // With the service reported as not registered, the JSON run exits 1 and says "ok": false.
  ASSERT_EQ(pc.Run({"-json"}, &json), 1) << json;
  EXPECT_EQ(nlohmann::json::parse(json, nullptr, false)["ok"], false);
  // An undefined option exits 2, the flag parser's status, as in FatalLinesAndExitStatuses.
  EXPECT_EQ(pc.Run({"-verbose"}, &json), 2);
}

// Without options, check looks at the PC with the options the service is
// registered with; options given to check go over them.
TEST(Check, UsesTheRegisteredOptions) {
  PC pc;
  // The unit as install writes it: every word quoted by systemd's rules.
  std::string exec = "\"/usr/local/bin/halvora-launcher\"";
  for (const std::string& a : pc.Options()) exec += " \"" + a + "\"";
  exec += " \"run\"";
  fs::create_directories(pc.tmp.Join("units"));
  // The unit goes into the folder RunExe passes as HALVORA_UNIT_DIR, which is where check reads
  // the registered options.
  std::ofstream(pc.tmp.Join("units/halvora.service")) << "[Service]\nType=notify\nExecStart=" << exec << "\n";

  std::string out;
  // check gets no options here, so the expected data folder and manifest lines can only come from
  // the unit.
  EXPECT_EQ(pc.RunExe({"check"}, &out), 0) << out;
  std::vector<std::string> lines = base::Split(out, '\n');
  for (const std::string& want :
       {"ok   data folder: " + pc.data + ": root only (0700), and so is everything in it",
        std::string("ok   manifest: channel stable, version 1.0.0, signature verifies")})
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n" << out;

  // -channel beta, given ahead of check, replaces the registered stable channel; the release host
  // has only stable, so the beta manifest gives HTTP 404.
  EXPECT_EQ(pc.RunExe({"-channel", "beta", "check"}, &out), 1) << out;
  lines = base::Split(out, '\n');
  const std::string want = "fail release host: GET " + pc.releases.BaseURL() + "/beta/manifest.json: HTTP 404";
  EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n" << out;
}

}  // namespace
