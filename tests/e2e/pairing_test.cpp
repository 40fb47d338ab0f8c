// An unpaired launcher pairs by itself: the binary against the fake pairing
// service, inside the test's own network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "shared/creds/creds.h"
#include "shared/secretstore/secretstore.h"
#include "tests/e2e/child.h"
#include "tests/e2e/page.h"
#include "tests/fakes/pairing_service.h"

namespace {

namespace fs = std::filesystem;

const std::string kExe = HALVORA_LAUNCHER_DEV_EXE;
// The same key goes to the fake service and to the launcher's -anon-key flag.
const std::string kAnon = "sb_publishable_test-anon-key-0000000000000000000";

TEST(Pairing, UnpairedServicePairsThroughThePageAndStoresTheLogin) {
  e2e::TempDir tmp;
  fakes::PairingService svc(kAnon);
  std::string data = tmp.Join("data");
  // The release host points at loopback port 9, where no server of the test listens. The host key,
  // program folder and pid file all go inside the temp folder.
  e2e::Child launcher({kExe, "-data", data, "-supabase", svc.URL(), "-anon-key", kAnon, "-releases",
                       "http://127.0.0.1:9", "run"},
                      {"HALVORA_HOST_KEY=" + tmp.Join("host.key"), "ProgramFiles=" + tmp.Join("pf"),
                       "HALVORA_PID_FILE=" + tmp.Join("launcher.pid")});
  ASSERT_TRUE(launcher.WaitForLine("not paired yet")) << launcher.Output();
  // The very first log line must be exactly the not-paired message with the page's address.
  EXPECT_EQ(e2e::LogLines(launcher.Output()).at(0),
            "not paired yet: open the Halvora Edge window (launcher window), or http://127.0.0.1:47821/");

  // The page shows the code the service handed out (polled until the first
  // code has arrived; each poll is a real request, no sleeping).
  e2e::StateView v = e2e::AwaitWaiting();
  ASSERT_EQ(v.Status, "waiting");
  // The page must show the latest code that the fake service handed out.
  ASSERT_EQ(svc.Codes().back(), v.Code);

  creds::Device login{.ProductionID = "prod-1", .EdgePCID = "edge-7", .SupabaseURL = svc.URL(), .AnonKey = kAnon,
                      .Email = "edge-7@devices.example", .Password = "pw-secret", .StageID = "", .Name = "Gate 3"};
  // Redeems the shown code, handing over this login and a tunnel key; the redemption has to
  // succeed.
  ASSERT_TRUE(svc.Use(v.Code, login, "tskey-auth-123"));
  ASSERT_TRUE(launcher.WaitForLine("paired: ")) << launcher.Output();
  // Once paired, the launcher goes on to log its start line with the data folder, channel and
  // agent version.
  ASSERT_TRUE(launcher.WaitForLine("halvora launcher 0.1.0-dev: data " + data + ", channel stable, agent 0.0.0"))
      << launcher.Output();

  launcher.Signal(SIGINT);
  // Stopping with SIGINT must end with exit status 0.
  EXPECT_EQ(launcher.Wait(), 0) << launcher.Output();
  auto lines = e2e::LogLines(launcher.Output());
  // The paired line names the production, the edge PC and the name, but not the email or password.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "paired: production prod-1, edge PC edge-7 (Gate 3)"), lines.end())
      << launcher.Output();
  // No secret in the log.
  EXPECT_EQ(launcher.Output().find("pw-secret"), std::string::npos);
  // The tunnel key must not appear in the output either.
  EXPECT_EQ(launcher.Output().find("tskey-auth-123"), std::string::npos);

  // Both are secret files readable with this machine's host key.
  secretstore::SetHostKeyPath(tmp.Join("host.key"));
  // Decrypts with the same host key file that the launcher was given through HALVORA_HOST_KEY.
  auto stored = creds::Load(data + "/device.cred");
  ASSERT_TRUE(stored) << stored.error().message();
  // Every field of the login must come back unchanged.
  EXPECT_EQ(*stored, login);
  auto key = secretstore::File{data + "/tunnel.key"}.Load();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "tskey-auth-123");
  struct stat st;
  ASSERT_EQ(::stat((data + "/device.cred").c_str(), &st), 0);
  // The credential file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Without a backend URL the launcher logs one line and idles until it is signalled.
TEST(Pairing, NoBackendSettingsMeansOneLineAndIdle) {
  e2e::TempDir tmp;
  // An empty -supabase and no -anon-key.
  e2e::Child launcher({kExe, "-data", tmp.Join("data"), "-supabase", "", "run"},
                      {"HALVORA_HOST_KEY=" + tmp.Join("host.key"), "HALVORA_PID_FILE=" + tmp.Join("launcher.pid")});
  ASSERT_TRUE(launcher.WaitForLine("can't pair")) << launcher.Output();
  EXPECT_EQ(e2e::LogLines(launcher.Output()).at(0),
            "not paired, and no Supabase URL / anon key configured (-supabase, -anon-key): can't pair");
  launcher.Signal(SIGTERM);
  // SIGTERM must also end with exit status 0.
  EXPECT_EQ(launcher.Wait(), 0);
}

}  // namespace
