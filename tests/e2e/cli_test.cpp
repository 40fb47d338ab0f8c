// The launcher binary's command line, end to end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "base/file.h"
#include "halvora/settings.h"
#include "tests/e2e/child.h"

namespace {

namespace fs = std::filesystem;
using e2e::LogLines;
using e2e::RunToEnd;

const std::string kExe = HALVORA_LAUNCHER_EXE;

TEST(CommandLine, HelpListsTheSixOptions) {
  std::string out;
  // -h exits 0, and the output must hold each option's name with its type and its usage text.
  EXPECT_EQ(RunToEnd({kExe, "-h"}, &out), 0);
  for (const char* text : {"-data string", "data directory (agent, config, credentials)", "-channel string",
                           "release channel: stable or beta (default \"stable\")", "-releases string", "release host",
                           "-supabase string", "Supabase project URL, for pairing", "-anon-key string",
                           "Supabase anon (public) key, for pairing", "-no-tunnels",
                           "never install Tailscale or join a tunnel on this PC, even if the production enables tunnels"})
    EXPECT_NE(out.find(text), std::string::npos) << text;
}

// Lines with status 1 must carry the logger's date-and-time prefix, which is checked below; lines
// with status 2 are not checked for it.
TEST(CommandLine, FatalLinesAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // the first line, without the date prefix ("" = don't care)
  } cases[] = {
      {{"-channel", "Beta", "run"}, 1, "-channel must be stable or beta, not \"Beta\""},
      {{"-channel", "Beta", "window"}, 1, "-channel must be stable or beta, not \"Beta\""},
      {{"-channel=", "window"}, 1, "-channel must be stable or beta, not \"\""},
      {{"Install"}, 1, "unknown command \"Install\" (install, uninstall, start, stop, run, window)"},
      {{"restart"}, 1, "unknown command \"restart\" (install, uninstall, start, stop, run, window)"},
      {{"status"}, 1, "unknown command \"status\" (install, uninstall, start, stop, run, window)"},
      {{"-verbose", "run"}, 2, "flag provided but not defined: -verbose"},
      {{"-no-tunnels=maybe"}, 2, "invalid boolean value \"maybe\" for -no-tunnels: parse error"},
  };
  static const std::regex prefixed(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kExe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(RunToEnd(argv, &out), c.status) << c.args[0];
    // LogLines strips the prefix, so the first line can be compared as plain text.
    EXPECT_EQ(LogLines(out).at(0), c.line);
    if (c.status == 1) {
      // Only the first line is matched, and the whole of it must have the prefixed form.
      EXPECT_TRUE(std::regex_match(out.substr(0, out.find('\n')), prefixed)) << out;
    }
  }
}

TEST(CommandLine, RunRefusesALinkedDataFolderAndStopsOnInterrupt) {
  e2e::TempDir tmp;
  fs::create_directory(tmp.Join("real"));
  // The real folder is set to 0755 before the runs, so the final stat shows that the launcher
  // never changed the mode through the link.
  fs::create_directory_symlink(tmp.Join("real"), tmp.Join("link"));
  ::chmod(tmp.Join("real").c_str(), 0755);
  // A trailing slash or dot would make the system follow the link.
  for (std::string given : {tmp.Join("link"), tmp.Join("link/"), tmp.Join("link/.")}) {
    // Each spelling must be refused as the link itself, never resolved to the real folder.
    e2e::Child c({kExe, "-data", given, "run"});
    ASSERT_TRUE(c.WaitForLine("refusing to run")) << c.Output();
    EXPECT_EQ(LogLines(c.Output()).at(0),
              "refusing to run: secure: " + tmp.Join("link") + " is a link, refusing to use it");
    // After refusing, the service keeps running until it is stopped; SIGINT must end it with
    // status 0.
    c.Signal(SIGINT);
    EXPECT_EQ(c.Wait(), 0);
  }
  struct stat st;
  ASSERT_EQ(::stat(tmp.Join("real").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the link's target is untouched";
}

// A service that refuses its linked data folder and then idles until stopped:
// the process as it runs, with nothing else going on.
std::unique_ptr<e2e::Child> RefusingService(const e2e::TempDir& tmp) {
  // The service refuses this linked folder and then idles, which gives a running process with its
  // threads but no work; its PID file goes into tmp.
  fs::create_directory(tmp.Join("real"));
  fs::create_directory_symlink(tmp.Join("real"), tmp.Join("link"));
  return std::make_unique<e2e::Child>(std::vector<std::string>{kExe, "-data", tmp.Join("link"), "run"},
                                      std::vector<std::string>{"HALVORA_PID_FILE=" + tmp.Join("pid")});
}

// A stop signal that the kernel hands to a thread other than the main one
// (a library's thread that doesn't block it) still stops the service cleanly.
TEST(CommandLine, StopSignalTakenByAnotherThreadStillStopsCleanly) {
  e2e::TempDir tmp;
  std::unique_ptr<e2e::Child> service = RefusingService(tmp);
  e2e::Child& c = *service;
  ASSERT_TRUE(c.WaitForLine("refusing to run")) << c.Output();
  pid_t other = 0;
  // Each entry in /proc/PID/task is one thread, named by its thread ID.
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(c.pid()) + "/task")) {
    pid_t tid = std::stoi(t.path().filename().string());
    std::string status = base::ReadFile(t.path().string() + "/status").value_or("");
    std::smatch m;
    // SigBlk is a hexadecimal mask; bit 14 is SIGTERM.
    if (tid != c.pid() && std::regex_search(status, m, std::regex("SigBlk:\\s*([0-9a-f]+)")) &&
        (std::stoull(m[1], nullptr, 16) & (1ull << (SIGTERM - 1))) == 0) {
      // Any thread other than the main one that leaves SIGTERM unblocked will do; the last one
      // found is kept.
      other = tid;
    }
  }
  if (other == 0) GTEST_SKIP() << "every thread of this build blocks SIGTERM";
  // tgkill delivers to that one thread, whereas kill would let the kernel pick any thread that
  // does not block the signal.
  ASSERT_EQ(::syscall(SYS_tgkill, c.pid(), other, SIGTERM), 0);
  // Status 0 shows the service shut down by itself; had the signal killed it, Wait would report
  // 128 + 15.
  EXPECT_EQ(c.Wait(), 0) << c.Output();
}

// The always-on service stays small: the web view's toolkit is loaded only by
// the separate window program.
TEST(CommandLine, ServiceDoesNotLoadTheWebView) {
  e2e::TempDir tmp;
  std::unique_ptr<e2e::Child> service = RefusingService(tmp);
  e2e::Child& c = *service;
  ASSERT_TRUE(c.WaitForLine("refusing to run")) << c.Output();
  // /proc/PID/maps lists every file mapped into the process, shared libraries included.
  std::string maps = base::ReadFile("/proc/" + std::to_string(c.pid()) + "/maps").value_or("");
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(maps.find("libwebkit2gtk"), std::string::npos);
  EXPECT_EQ(maps.find("libgtk-3"), std::string::npos);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
}

// install/uninstall against a unit folder and a systemctl of the test's own.
class ServiceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(tmp_.Join("units"));
    // The script only appends its arguments to systemctl.log, so SystemctlLog shows every call in
    // order.
    std::ofstream(tmp_.Join("systemctl")) << "#!/bin/sh\necho \"$@\" >> " << tmp_.Join("systemctl.log") << "\n";
    ::chmod(tmp_.Join("systemctl").c_str(), 0755);
    // ProgramData is given empty, so the child does not inherit the test's value.
    env_ = {"HALVORA_UNIT_DIR=" + tmp_.Join("units"), "HALVORA_SYSTEMCTL=" + tmp_.Join("systemctl"),
            "ProgramData="};
  }
  int Run(std::vector<std::string> args, std::string* out) {
    args.insert(args.begin(), kExe);
    return RunToEnd(args, out, env_);
  }
  std::string Unit() { return *base::ReadFile(tmp_.Join("units/halvora.service")); }
  std::string SystemctlLog() {
    auto r = base::ReadFile(tmp_.Join("systemctl.log"));
    return r ? *r : "";
  }

  e2e::TempDir tmp_;
  std::vector<std::string> env_;
};

TEST_F(ServiceControl, InstallTwiceAndUninstallTwice) {
  std::string out;
  const std::string rel(halvora::settings::kReleasesURL);
  // Options after the command are not read: the default folder is registered.
  ASSERT_EQ(Run({"install", "-data", "/elsewhere"}, &out), 0) << out;
  EXPECT_EQ(LogLines(out).at(0), "service install: ok");
  // With no other options given, only the data folder, the channel and the release host are
  // written, each word quoted.
  EXPECT_NE(Unit().find("ExecStart=\"" + kExe + "\" \"-data\" \"/var/lib/halvora\" \"-channel\" \"stable\" "
                        "\"-releases\" \"" + rel + "\" \"run\"\n"),
            std::string::npos)
      << Unit();
  // Install reloads the units and enables the service, but does not start it.
  EXPECT_EQ(SystemctlLog(), "daemon-reload\nenable halvora.service\n");

  // A second install fails and leaves the existing unit in place.
  EXPECT_EQ(Run({"install"}, &out), 1);
  EXPECT_EQ(LogLines(out).at(0), "Failed to install Halvora Launcher: service Halvora already exists");

  ASSERT_EQ(Run({"uninstall"}, &out), 0) << out;
  EXPECT_FALSE(fs::exists(tmp_.Join("units/halvora.service")));
  // Once the unit is gone, a second uninstall fails in the same way.
  EXPECT_EQ(Run({"uninstall"}, &out), 1);
  EXPECT_EQ(LogLines(out).at(0), "Failed to uninstall Halvora Launcher: service Halvora is not installed");
}

TEST_F(ServiceControl, InstallWritesOptionsSafelyQuoted) {
  std::string out;
  ASSERT_EQ(Run({"-data", "/srv/my data/100%$x", "-channel", "beta", "-supabase", "https://b.example",
                 "-no-tunnels", "install"},
                &out),
            0)
      << out;
  // In a unit file "%" starts a specifier and "$" expands a variable, so the written path doubles
  // both: "100%$x" becomes "100%%$$x".
  EXPECT_NE(Unit().find("\"-data\" \"/srv/my data/100%%$$x\" \"-channel\" \"beta\""), std::string::npos) << Unit();
  // -anon-key is written with the built-in kAnonKey although it was not given; -no-tunnels is
  // kept, just before run.
  EXPECT_NE(Unit().find("\"-supabase\" \"https://b.example\" \"-anon-key\" \"" +
                        std::string(halvora::settings::kAnonKey) + "\" \"-no-tunnels\" \"run\"\n"),
            std::string::npos)
      << Unit();
}

// The data folder is used, and registered, by its cleaned path: the one the
// folder lock checks.
TEST_F(ServiceControl, InstallRegistersTheCleanedDataPath) {
  std::string out;
  // The doubled slash, "link/.." and the trailing "/." are cleaned away:
  // "/srv//halvora/link/../data/." is registered as "/srv/halvora/data".
  ASSERT_EQ(Run({"-data", "/srv//halvora/link/../data/.", "install"}, &out), 0) << out;
  EXPECT_NE(Unit().find("\"-data\" \"/srv/halvora/data\" \"-channel\""), std::string::npos) << Unit();
}

TEST_F(ServiceControl, StartAndStopGoThroughSystemctl) {
  std::string out;
  // Start fails while nothing is installed, and the final log shows it called systemctl for
  // nothing.
  EXPECT_EQ(Run({"start"}, &out), 1);
  EXPECT_EQ(LogLines(out).at(0), "Failed to start Halvora Launcher: service Halvora is not installed");
  ASSERT_EQ(Run({"install"}, &out), 0);
  ASSERT_EQ(Run({"start"}, &out), 0);
  EXPECT_EQ(LogLines(out).at(0), "service start: ok");
  ASSERT_EQ(Run({"stop"}, &out), 0);
  // Start and stop each reach systemctl as one call naming halvora.service, after install's two
  // calls.
  EXPECT_EQ(SystemctlLog(), "daemon-reload\nenable halvora.service\nstart halvora.service\nstop halvora.service\n");
}

}  // namespace
