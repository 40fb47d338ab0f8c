/*
 * Tests the launcher's check that a port is served only by the service process. The check is
 * tested in four parts: parsing a raw TCP listener table into listener records, deciding ownership
 * from those records, crediting sockets whose owner is hidden, and reading this process's live
 * listeners. Table tests build byte buffers with table(), so the parser runs without the system's
 * types. ServicePIDTest points servicePID at a shell script and a pid file in a temp folder
 * through two environment variables. SetUp sets these variables and TearDown clears them, so each
 * case relies on that order.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/file.h"
#include "launcher/window/internal.h"
#include "launcher/window/pidfile.h"

namespace window {

// Compares only port and PID, so expectations written as {port, pid} match listeners whatever any
// further field holds; it sits in namespace window so gtest finds it by argument-dependent lookup.
bool operator==(const listener& a, const listener& b) { return a.Port == b.Port && a.PID == b.PID; }
// Lets gtest print a listener as {port, pid} in failure messages.
void PrintTo(const listener& l, std::ostream* os) { *os << "{" << l.Port << ", " << l.PID << "}"; }

namespace {

using ::testing::Contains;
using ::testing::Not;

// A TCP_TABLE_OWNER_PID_LISTENER buffer: the count, then one row per
// (port, pid) with the port in network byte order.
std::string table(uint32_t count, const std::vector<std::pair<int, uint32_t>>& rows) {
  // Appends v as four bytes, least significant first: the count and PID fields are little-endian,
  // unlike the port.
  auto le32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i) & 0xFF);
  };
  std::string b;
  le32(b, count);
  for (auto [port, pid] : rows) {
    // Each row is 24 bytes; only bytes 8–9 (port) and 20–23 (PID) are set, so the cases show the
    // parser ignores every other byte.
    std::string row(24, '\x5A');  // unused fields hold junk
    // Port goes high byte first: port 80 gives row[8] = 0x00 and row[9] = 0x50.
    row[8] = static_cast<char>(port >> 8 & 0xFF);
    row[9] = static_cast<char>(port & 0xFF);
    std::string p;
    le32(p, pid);
    // The PID overwrites the row's last four bytes.
    row.replace(20, 4, p);
    b += row;
  }
  return b;
}

// The parser reads as many rows as both the count and the buffer allow. For example, 51 bytes with
// count 2 hold (51 − 4) / 24 = 1 whole row, so one listener comes back. A buffer shorter than the
// 4-byte count yields nothing.
TEST(ParseTCPTable, ReadsPortsBigEndianAndOnlyRowsThatFit) {
  // 0xBA 0xCD at row offset 8 is port 47821.
  std::string one = table(1, {{47821, 4242}});
  // Checks the builder's byte order first, so a parser failure can't come from the builder.
  EXPECT_EQ(static_cast<unsigned char>(one[4 + 8]), 0xBA);
  EXPECT_EQ(static_cast<unsigned char>(one[4 + 9]), 0xCD);

  struct Case {
    const char* name;
    std::string buf;
    std::vector<listener> want;
  } cases[] = {
      {"one row", one, {{47821, 4242}}},
      {"rows in table order", table(2, {{80, 7}, {47821, 0xFFFFFFFF}}), {{80, 7}, {47821, 0xFFFFFFFF}}},
      {"count claims more rows than fit", table(1000, {{22, 1}, {443, 2}}), {{22, 1}, {443, 2}}},
      {"a partial last row is left out", table(2, {{22, 1}, {443, 2}}).substr(0, 4 + 24 + 23), {{22, 1}}},
      {"count below the rows present", table(1, {{22, 1}, {443, 2}}), {{22, 1}}},
      {"3 bytes", std::string("\x01\x00\x00", 3), {}},
      {"empty", "", {}},
      {"count only", table(0, {}), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseTCPTableOwnerPID(c.buf), c.want) << c.name;
}

// A port passes only when every listener on it carries the service PID. Errors follow a fixed
// precedence. A service PID of 0 reports the service isn't running even when someone holds the
// port. Next, no listener on the port reports nothing serving. A foreign PID is then named. A PID
// of 0 with a user in the third field is reported by that user.
TEST(VerifyOwner, EveryListenerOnThePortMustBeTheService) {
  const int P = 47821;
  struct Case {
    const char* name;
    std::vector<listener> ls;
    uint32_t service;
    std::string want;  // "" for success
  } cases[] = {
      {"the service alone", {{22, 1}, {P, 500}}, 500, ""},
      {"the service on two addresses", {{P, 500}, {P, 500}}, 500, ""},
      {"another process beside it, after", {{P, 500}, {P, 666}}, 500,
       "port 47821 is held by process 666, not the Halvora service (500)"},
      {"another process beside it, before", {{P, 666}, {P, 500}}, 500,
       "port 47821 is held by process 666, not the Halvora service (500)"},
      {"another process alone", {{P, 666}}, 500, "port 47821 is held by process 666, not the Halvora service (500)"},
      {"no listener on the port", {{22, 500}, {8080, 500}}, 500, "nothing is serving the pairing page on port 47821"},
      {"no listeners at all", {}, 500, "nothing is serving the pairing page on port 47821"},
      {"service stopped", {{P, 666}}, 0, "the Halvora service isn't running"},
      {"owner hidden from this user", {{P, 0, 1001}}, 500,
       "port 47821 is held by a process of user 1001, not the Halvora service (500)"},
  };
  for (const Case& c : cases) {
    base::Error err = verifyOwner(c.ls, P, c.service);
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

// creditHidden gives the service PID to listeners whose PID is 0 and whose user equals the given
// service user. Other users' sockets stay 0, and with no service user nothing changes.
TEST(VerifyOwner, HiddenSocketsOfTheServiceAccountAreCredited) {
  const int P = 47821;
  // The service runs as root; this user can't see root's descriptors.
  std::vector<listener> ls = {{P, 0, 0}, {22, 0, 0}, {P, 0, 1001}};
  // Port 22 is credited too: crediting looks at the user, not the port.
  creditHidden(ls, 500, 0u);
  EXPECT_EQ(ls[0].PID, 500u);
  EXPECT_EQ(ls[1].PID, 500u);
  EXPECT_EQ(ls[2].PID, 0u) << "another account's socket stays unknown";
  // The socket of user 1001 is still unknown after crediting, so the check still fails on it.
  EXPECT_EQ(verifyOwner(ls, P, 500).message(),
            "port 47821 is held by a process of user 1001, not the Halvora service (500)");

  std::vector<listener> unknownUID = {{P, 0, 0}};
  // With no service user given, a hidden socket of user 0 is not credited.
  creditHidden(unknownUID, 500, std::nullopt);
  EXPECT_EQ(unknownUID[0].PID, 0u);
}

// A TCP socket on 127.0.0.1 with a free port; listening when asked.
struct Socket {
  // The address is bound with port 0, so the kernel picks a free port, which getsockname then
  // reads back.
  explicit Socket(bool listening, in_addr_t addr = htonl(INADDR_LOOPBACK)) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Closing on destruction drops the listener when the test ends.
  ~Socket() { ::close(fd); }
  int fd;
  int port;
};

// Two listening sockets, on loopback and on any address, must appear with this PID; a socket that
// is only bound must not appear at all.
TEST(TCPListeners, FindsThisProcessListeningAndNothingElse) {
  Socket loopback(true);
  Socket any(true, htonl(INADDR_ANY));
  Socket bound(false);
  auto ls = tcpListeners();
  ASSERT_TRUE(ls.has_value()) << ls.error().message();
  const uint32_t self = static_cast<uint32_t>(::getpid());
  EXPECT_THAT(*ls, Contains(listener{loopback.port, self}));
  EXPECT_THAT(*ls, Contains(listener{any.port, self}));
  for (const listener& l : *ls) EXPECT_NE(l.Port, bound.port) << "a bound socket that doesn't listen";

  EXPECT_TRUE(verifyOwner(*ls, loopback.port, self).ok());
  EXPECT_EQ(verifyOwner(*ls, loopback.port, self + 1).message(),
            "port " + std::to_string(loopback.port) + " is held by process " + std::to_string(self) +
                ", not the Halvora service (" + std::to_string(self + 1) + ")");

  // For our own PID, processUID must give our effective user.
  EXPECT_EQ(processUID(self), ::geteuid());
}

// servicePID with a systemctl stand-in and a pid file of the test's own.
class ServicePIDTest : public ::testing::Test {
 protected:
  // mkdtemp fills tmpl in place, and dir_ copies it before tmpl goes out of scope; the script
  // itself is written per case by systemctl().
  void SetUp() override {
    char tmpl[] = "/tmp/window-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    pidFile_ = dir_ + "/run/launcher.pid";
    ASSERT_TRUE(base::MkdirAll(dir_ + "/run").ok());
    ::setenv("HALVORA_SYSTEMCTL", (dir_ + "/systemctl").c_str(), 1);
    ::setenv("HALVORA_PID_FILE", pidFile_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("HALVORA_SYSTEMCTL");
    ::unsetenv("HALVORA_PID_FILE");
    (void)base::RemoveAll(dir_);
  }
  // A systemctl that prints out and exits with status; it also records its arguments.
  void systemctl(const std::string& out, int status) {
    std::string path = dir_ + "/systemctl";
    // The script writes its arguments to args and prints out through printf, which turns the
    // cases' backslash-n sequences into line feeds. On a nonzero status it writes a bus error to
    // stderr, which servicePID is expected to quote.
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > " << dir_ << "/args\nprintf '" << out << "'\n"
                        << (status ? "echo 'Failed to connect to bus: Host is down' >&2\n" : "") << "exit " << status
                        << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string dir_, pidFile_;
};

// systemd is asked first. A loaded unit with a nonzero MainPID wins over any pid file. When
// MainPID is 0, the unit is missing or systemctl fails, a held pid file gives its PID and a stale
// one gives 0. A loaded unit with MainPID 0 and no file gives 0 without error. Property order in
// the output doesn't matter.
TEST_F(ServicePIDTest, SystemdFirstThenThePidFile) {
  enum PidFile { none, held, stale };
  const uint32_t self = static_cast<uint32_t>(::getpid());
  struct Case {
    const char* name;
    std::string systemctlOut;
    int systemctlStatus;
    PidFile file;
    uint32_t want;
    std::string wantErr;
  } cases[] = {
      {"systemd runs it", "LoadState=loaded\\nMainPID=4321\\n", 0, none, 4321, ""},
      {"systemd runs it, a stale file around", "MainPID=4321\\nLoadState=loaded\\n", 0, stale, 4321, ""},
      {"installed, stopped", "LoadState=loaded\\nMainPID=0\\n", 0, none, 0, ""},
      {"installed, stopped, run from a console", "LoadState=loaded\\nMainPID=0\\n", 0, held, self, ""},
      {"no unit, run from a console", "LoadState=not-found\\nMainPID=0\\n", 0, held, self, ""},
      {"no unit, stale pid file", "LoadState=not-found\\nMainPID=0\\n", 0, stale, 0, ""},
      {"no systemd, run from a console", "", 1, held, self, ""},
      {"no unit, no pid file", "LoadState=not-found\\nMainPID=0\\n", 0, none, 0,
       "the Halvora service isn't installed: systemd has no unit halvora.service and there is no pid file "},
      {"no systemd, no pid file", "", 1, none, 0,
       "service manager: systemctl show halvora.service: exit status 1: Failed to connect to bus: Host is down"},
  };
  for (const Case& c : cases) {
    systemctl(c.systemctlOut, c.systemctlStatus);
    std::optional<pidfile::Lock> lock;
    // This process takes the lock, so the file names getpid().
    if (c.file == held) {
      auto l = pidfile::Acquire();
      ASSERT_TRUE(l.has_value()) << l.error().message();
      lock.emplace(std::move(*l));
    }
    if (c.file == stale) {
      // Nobody locks this file, so its content is ignored and it reads as 0.
      ASSERT_TRUE(base::WriteFileAtomic(pidFile_, "99999\n", {.mode = 0644}).ok());
    }
    base::Result<uint32_t> got = servicePID();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      std::string want = c.wantErr;
      // The not-installed error ends with the pid file path, known only at run time.
      if (want.ends_with("pid file ")) want += pidFile_;
      EXPECT_EQ(got.error().message(), want) << c.name;
    }
    // Releasing the lock removes its file, and RemoveIfExists clears a stale one, so each case
    // starts with no pid file.
    lock.reset();
    (void)base::RemoveIfExists(pidFile_);
  }
  // Each run overwrites args, so this shows the last call's arguments: the properties servicePID
  // requests.
  auto args = base::ReadFile(dir_ + "/args");
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(*args, "show --property=LoadState --property=MainPID halvora.service\n");
}

}  // namespace
}  // namespace window
