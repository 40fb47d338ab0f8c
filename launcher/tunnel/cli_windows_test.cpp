#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/json.h"
#include "base/win.h"
#include "launcher/tunnel/fake_tool.h"
#include "launcher/tunnel/tunnel.h"

namespace tunnel {
namespace {

using testing::FakeTool;
using testing::ScopedEnv;
using Commands = std::vector<std::vector<std::string>>;

std::string Quoted(std::string_view s) {
  std::string out;
  base::json::AppendString(out, s);
  return out;
}

TEST(CLI, AHangingToolIsKilledWhenTheContextEnds) {
  for (std::string cmd : {"up", "status", "logout"}) {
    SCOPED_TRACE(cmd);
    FakeTool fake;
    // The fake says through a named pipe that it hangs.
    std::string pipe = "\\\\.\\pipe\\halvora-test-" + std::to_string(std::random_device{}());
    base::win::UniqueHandle server(::CreateNamedPipeW(base::win::Widen(pipe).c_str(), PIPE_ACCESS_INBOUND,
                                                      PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 64, 0, nullptr));
    ASSERT_TRUE(server.valid());
    fake.Set(R"({"hang":[")" + cmd + R"("],"hang_fifo":)" + Quoted(pipe) + "}");
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::jthread canceller([&server, cancel = cancel] {
      ::ConnectNamedPipe(server.get(), nullptr);  // fails with ERROR_PIPE_CONNECTED if it was quicker
      char buf[8];
      DWORD n = 0;
      ::ReadFile(server.get(), buf, sizeof buf, &n, nullptr);
      cancel();
    });
    CLI cli(FAKE_TAILSCALE);
    base::Error err;
    if (cmd == "up") err = cli.Up(ctx, "https://ts.example", fake.Path("key"), "pc");
    if (cmd == "status") {
      auto st = cli.Status(ctx);
      if (!st) err = st.error();
    }
    if (cmd == "logout") err = cli.Logout(ctx);
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.message();
    const std::string want = cmd == "up"       ? "tailscale up: context canceled"
                             : cmd == "logout" ? "tailscale logout: context canceled"
                                               : "context canceled";
    EXPECT_EQ(err.message(), want);
  }
}

TEST(CLI, ToolPath) {
  FakeTool fake;
  EXPECT_EQ(CLI(R"(D:\ts\tailscale.exe)").exe(), R"(D:\ts\tailscale.exe)");
  ScopedEnv pf("ProgramFiles", fake.Path("Program Files"));
  CLI cli;
  EXPECT_EQ(cli.exe(), fake.Path("Program Files") + R"(\Tailscale\tailscale.exe)");
  EXPECT_FALSE(cli.Installed());
  fake.CopyTo(cli.exe());
  EXPECT_TRUE(cli.Installed());
}

TEST(CLI, InstallRunsMsiexecFromThePath) {
  FakeTool fake;
  fake.CopyTo(fake.Path("bin/msiexec.exe"));
  const char* oldPath = std::getenv("PATH");
  ScopedEnv path("PATH", fake.Path("bin") + ";" + (oldPath ? oldPath : ""));
  testing::ScopedProgramFiles pf(fake.Path("pf"));
  std::string pkg = fake.Path("tailscale-setup-1.80.0-amd64.msi");
  ASSERT_FALSE(base::WriteFileAtomic(pkg, "MSI", {}));

  CLI cli;
  ASSERT_FALSE(cli.Installed());
  ASSERT_FALSE(cli.Install(base::Context(), pkg));
  EXPECT_EQ(fake.Commands(),
            (Commands{{"msiexec", "/i", pkg, "/quiet", "/norestart", "TS_UNATTENDEDMODE=always"}}));
  EXPECT_TRUE(cli.Installed());

  fake.Set(R"({"replies":{"msiexec":{"exit":1603}}})");
  EXPECT_EQ(cli.Install(base::Context(), pkg).message(), "msiexec: exit status 1603");
}

}  // namespace
}  // namespace tunnel
