/*
 * Gives HangNotice its Linux form: a FIFO in FakeTool's folder, whose Wait blocks until the
 * program at FAKE_TAILSCALE opens it and then writes or closes. Also tests how exe() chooses
 * between Exe, ProgramFiles and the fixed default, that Install runs dpkg found through PATH and
 * wraps its exit status, and that writeKeyFile makes an owner-only file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/tunnel/fake_tool.h"
#include "launcher/tunnel/tunnel.h"

namespace tunnel {

namespace testing {

HangNotice::HangNotice(const FakeTool& fake) : path_(fake.Path("hung")) {
  // Mode 0600; if mkfifo fails, the throw fails the test.
  if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_);
}

HangNotice::~HangNotice() {
  // handle_ stays -1 unless Wait ran, so only an opened FIFO is closed.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void HangNotice::Wait() {
  // open blocks until a writer opens the other end. read then returns on the first bytes, or at
  // end of file when the writer closes, and its count is not used.
  handle_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  char buf[8];
  [[maybe_unused]] ssize_t n = ::read(static_cast<int>(handle_), buf, sizeof buf);
}

}  // namespace testing

namespace {

using testing::FakeTool;
using testing::ScopedEnv;
using Commands = std::vector<std::vector<std::string>>;

TEST(CLI, ToolPath) {
  FakeTool fake;
  EXPECT_EQ(CLI("/opt/ts/tailscale").exe(), "/opt/ts/tailscale");
  {
    ScopedEnv pf("ProgramFiles", fake.Path("Program Files"));
    CLI cli;
    EXPECT_EQ(cli.exe(), fake.Path("Program Files") + "/Tailscale/tailscale");
    EXPECT_FALSE(cli.Installed());
    ASSERT_FALSE(base::MkdirAll(fake.Path("Program Files/Tailscale")));
    // Installed only asks whether stat succeeds, and stat follows links, so a link to an existing
    // program is enough.
    ASSERT_EQ(::symlink(FAKE_TAILSCALE, cli.exe().c_str()), 0);
    EXPECT_TRUE(cli.Installed());
  }
  {
    // An empty ProgramFiles counts as unset.
    ScopedEnv pf("ProgramFiles", "");
    EXPECT_EQ(CLI().exe(), "/usr/bin/tailscale");
  }
}

TEST(CLI, InstallRunsDpkgFromThePath) {
  FakeTool fake;
  ASSERT_FALSE(base::MkdirAll(fake.Path("bin")));
  // The dpkg found first in PATH is a link to FAKE_TAILSCALE, which records the call.
  ASSERT_EQ(::symlink(FAKE_TAILSCALE, fake.Path("bin/dpkg").c_str()), 0);
  ScopedEnv path("PATH", fake.Path("bin") + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"));
  ScopedEnv pf("ProgramFiles", fake.Path("pf"));
  std::string pkg = fake.Path("tailscale-setup-1.80.0-amd64.deb");
  ASSERT_FALSE(base::WriteFileAtomic(pkg, "!<arch>\n", {}));

  CLI cli;
  ASSERT_FALSE(cli.Installed());
  ASSERT_FALSE(cli.Install(base::Context(), pkg));
  EXPECT_EQ(fake.Commands(), (Commands{{"dpkg", "--install", pkg}}));
  EXPECT_TRUE(cli.Installed());

  fake.Set(R"({"replies":{"dpkg":{"exit":1,"err":"dpkg: error processing archive"}}})");
  // The message is "dpkg: " plus the exit status; the stderr text does not appear.
  EXPECT_EQ(cli.Install(base::Context(), pkg).message(), "dpkg: exit status 1");
}

TEST(WriteKeyFile, TheKeyFileIsOwnerOnly) {
  FakeTool dir;
  auto path = writeKeyFile(dir.root(), "tskey-auth-xyz");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // 07777 also keeps the setuid, setgid and sticky bits, so any extra bit fails the check.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace tunnel
