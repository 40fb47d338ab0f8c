/*
 * Gives HangNotice its Windows form: a named pipe with a random name instead of a file in
 * FakeTool's folder. Also tests the tool path and an MSI install through an msiexec found in PATH.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/win.h"
#include "launcher/tunnel/fake_tool.h"
#include "launcher/tunnel/tunnel.h"

namespace tunnel {

namespace testing {

// The FakeTool isn't used. The pipe allows a single instance, inbound only, with a 64-byte input
// buffer.
HangNotice::HangNotice(const FakeTool&) : path_("\\\\.\\pipe\\halvora-test-" + std::to_string(std::random_device{}())) {
  HANDLE h = ::CreateNamedPipeW(base::win::Widen(path_).c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0,
                                64, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateNamedPipe " + path_);
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

HangNotice::~HangNotice() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

void HangNotice::Wait() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  ::ConnectNamedPipe(h, nullptr);  // fails with ERROR_PIPE_CONNECTED if the fake was quicker
  char buf[8];
  DWORD n = 0;
  ::ReadFile(h, buf, sizeof buf, &n, nullptr);
}

}  // namespace testing

namespace {

using testing::FakeTool;
using testing::ScopedEnv;
using Commands = std::vector<std::vector<std::string>>;

TEST(CLI, ToolPath) {
  FakeTool fake;
  EXPECT_EQ(CLI(R"(D:\ts\tailscale.exe)").exe(), R"(D:\ts\tailscale.exe)");
  ScopedEnv pf("ProgramFiles", fake.Path("Program Files"));
  CLI cli;
  EXPECT_EQ(cli.exe(), fake.Path("Program Files") + R"(\Tailscale\tailscale.exe)");
  EXPECT_FALSE(cli.Installed());
  // Installed only needs the path to have attributes, so a copy of the program at FAKE_TAILSCALE
  // is enough.
  fake.CopyTo(cli.exe());
  EXPECT_TRUE(cli.Installed());
}

TEST(CLI, InstallRunsMsiexecFromThePath) {
  FakeTool fake;
  fake.CopyTo(fake.Path("bin/msiexec.exe"));
  const char* oldPath = std::getenv("PATH");
  ScopedEnv path("PATH", fake.Path("bin") + ";" + (oldPath ? oldPath : ""));
  // Also sets the variable the program reads, so the install it records lands where cli looks.
  testing::ScopedProgramFiles pf(fake.Path("pf"));
  std::string pkg = fake.Path("tailscale-setup-1.80.0-amd64.msi");
  ASSERT_FALSE(base::WriteFileAtomic(pkg, "MSI", {}));

  CLI cli;
  ASSERT_FALSE(cli.Installed());
  ASSERT_FALSE(cli.Install(base::Context(), pkg));
  // The installer call is recorded as "msiexec", without ".exe".
  EXPECT_EQ(fake.Commands(),
            (Commands{{"msiexec", "/i", pkg, "/quiet", "/norestart", "TS_UNATTENDEDMODE=always"}}));
  EXPECT_TRUE(cli.Installed());

  fake.Set(R"({"replies":{"msiexec":{"exit":1603}}})");
  // An exit code such as 1603 appears unchanged after the "msiexec: " prefix.
  EXPECT_EQ(cli.Install(base::Context(), pkg).message(), "msiexec: exit status 1603");
}

}  // namespace
}  // namespace tunnel
