// `halvora-launcher window` as a user starts it, next to the real service run
// from a console (found through its pid file), on a virtual display of the
// test's own (Xvfb) or without any display; in the test binary's own network
// namespace, so that the page's fixed port is free.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>

#include "base/file.h"
#include "shared/creds/creds.h"
#include "tests/e2e/child.h"
#include "tests/e2e/desktop.h"
#include "tests/e2e/page.h"
#include "tests/fakes/http_server.h"
#include "tests/fakes/pairing_service.h"
#include "tests/support/xvfb.h"

namespace {

using namespace std::chrono_literals;

const std::string kExe = HALVORA_LAUNCHER_EXE;
const std::string kAnon = "sb_publishable_test-anon-key-0000000000000000000";
const std::string kPage = "http://127.0.0.1:47821/";

class WindowCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    pairing_.SetPollInterval(1);
    // The service's process comes from its pid file: this machine's own
    // systemd (if any) knows no Halvora unit here.
    std::string systemctl = tmp_.Join("systemctl");
    std::ofstream(systemctl) << "#!/bin/sh\necho LoadState=not-found\necho MainPID=0\n";
    ::chmod(systemctl.c_str(), 0755);
    env_ = {"HALVORA_PID_FILE=" + tmp_.Join("launcher.pid"), "HALVORA_SYSTEMCTL=" + systemctl,
            "HALVORA_HOST_KEY=" + tmp_.Join("host.key"), "ProgramFiles=" + tmp_.Join("pf"),
            "XDG_DATA_HOME=" + tmp_.Join("share"), "XDG_CACHE_HOME=" + tmp_.Join("cache"),
            "XDG_CONFIG_HOME=" + tmp_.Join("config"), "XDG_RUNTIME_DIR=" + tmp_.Join("run"), "NO_AT_BRIDGE=1",
            // No desktop environment for xdg-open to hand the page to.
            "XDG_CURRENT_DESKTOP=", "DESKTOP_SESSION=", "WAYLAND_DISPLAY="};
    ::mkdir(tmp_.Join("run").c_str(), 0700);
  }

  // The service, unpaired, run from a console; started once it has logged line.
  std::unique_ptr<e2e::Child> StartService(const std::string& line = "not paired yet") {
    auto svc = std::make_unique<e2e::Child>(
        std::vector<std::string>{kExe, "-data", tmp_.Join("data"), "-supabase", pairing_.URL(), "-anon-key", kAnon,
                                 "-releases", "http://127.0.0.1:9", "run"},
        env_);
    EXPECT_TRUE(svc->WaitForLine(line)) << svc->Output();
    return svc;
  }

  // `halvora-launcher window` on display ("" for none).
  std::unique_ptr<e2e::Child> StartWindow(const std::string& display) {
    std::vector<std::string> env = env_;
    env.push_back("DISPLAY=" + display);
    return std::make_unique<e2e::Child>(std::vector<std::string>{kExe, "window"}, env);
  }

  e2e::TempDir tmp_;
  fakes::PairingService pairing_{kAnon};
  std::vector<std::string> env_;
};

#ifdef HALVORA_HAVE_WINDOW

TEST_F(WindowCommand, ShowsThePageAndClosesOncePaired) {
  testsupport::Xvfb x;
  if (x.name().empty()) GTEST_SKIP() << "no Xvfb";
  e2e::Desktop desk(x.name());
  ASSERT_TRUE(desk.ok());
  auto svc = StartService();
  e2e::StateView v = e2e::AwaitWaiting();
  ASSERT_EQ(v.Status, "waiting");

  auto win = StartWindow(x.name());
  std::optional<e2e::Shown> shown = desk.WaitMapped("Halvora Edge");
  ASSERT_TRUE(shown) << win->Output();
  EXPECT_FALSE(shown->dialog);
  EXPECT_EQ(shown->width, 560);
  EXPECT_EQ(shown->height, 420);

  creds::Device login{.ProductionID = "prod-1", .EdgePCID = "edge-7", .SupabaseURL = pairing_.URL(), .AnonKey = kAnon,
                      .Email = "edge-7@devices.example", .Password = "pw-secret", .StageID = "", .Name = "Gate 3"};
  ASSERT_TRUE(pairing_.Use(v.Code, login));
  EXPECT_TRUE(desk.WaitGone(shown->id)) << "the window closes by itself";
  EXPECT_EQ(win->Wait(), 0) << win->Output();
  ASSERT_TRUE(svc->WaitForLine("paired: ")) << svc->Output();
  svc->Signal(SIGINT);
  EXPECT_EQ(svc->Wait(), 0) << svc->Output();
}

// Another program got the page's port first, so the service's page server
// could not open it: the window warns and shows nothing.
TEST_F(WindowCommand, WarnsWhenAnotherProcessHoldsThePage) {
  testsupport::Xvfb x;
  if (x.name().empty()) GTEST_SKIP() << "no Xvfb";
  e2e::Desktop desk(x.name());
  ASSERT_TRUE(desk.ok());
  fakes::HttpServer impostor(
      [](const fakes::HttpRequest&) { return fakes::Text(200, R"({"status":"waiting","code":"111 111"})"); }, 47821);
  // Its page server logs the failure, in no fixed order with its other lines.
  auto svc = StartService("pairing window page: ");

  auto win = StartWindow(x.name());
  std::optional<e2e::Shown> box = desk.WaitMapped("Halvora Edge");
  ASSERT_TRUE(box) << win->Output();
  EXPECT_TRUE(box->dialog) << "the warning, not the page's window";
  desk.Close(box->id);  // the user dismisses the warning
  EXPECT_EQ(win->Wait(), 1) << win->Output();
  EXPECT_EQ(e2e::LogLines(win->Output()).back(), "port 47821 is held by process " + std::to_string(::getpid()) +
                                                     ", not the Halvora service (" + std::to_string(svc->pid()) + ")");
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(), 0) << svc->Output();
}

#endif

// No display and no browser (a console or a remote shell): the address is
// given to open by hand.
TEST_F(WindowCommand, WithoutADisplayTellsWhereThePageIs) {
  auto svc = StartService();
  e2e::StateView v = e2e::AwaitWaiting();
  ASSERT_EQ(v.Status, "waiting");

  env_.push_back("BROWSER=false");  // no browser that works without a display either
  auto win = StartWindow("");
  EXPECT_EQ(win->Wait(), 1) << win->Output();
  // xdg-open's own complaint comes first, in its own words; the reason it
  // failed ("xdg-open: exit status 3" here, or no xdg-open at all) is
  // repeated in the closing line.
  std::vector<std::string> lines = e2e::LogLines(win->Output());
  auto ours =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Halvora Edge:"); });
  ASSERT_EQ(lines.end() - ours, 6) << win->Output();
  const std::string why = lines.back();
  EXPECT_TRUE(why.starts_with("xdg-open: exit status ") || why.starts_with("exec: \"xdg-open\"")) << why;
  EXPECT_EQ(std::vector<std::string>(ours, lines.end()),
            (std::vector<std::string>{"Halvora Edge: The pairing page can't be opened in a browser here.", "", why, "",
                                      "Open " + kPage + " in a browser on this PC to pair it.", why}));
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(), 0) << svc->Output();
}

}  // namespace
