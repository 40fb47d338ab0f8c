/*
 * Tests CLI against the program at FAKE_TAILSCALE. FakeTool configures that program through a JSON
 * state file, and it records each command line it receives. The Status cases check which commands
 * run and which fields come back. Other tests check that Up hands over every value as one
 * argument, that errors carry the command name, and that cancelling the context ends a command
 * that hangs.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "launcher/tunnel/fake_tool.h"
#include "launcher/tunnel/tunnel.h"

namespace tunnel {
namespace {

using testing::FakeTool;
using Commands = std::vector<std::vector<std::string>>;

// Expected commands when the state is not "Running": no address query.
const Commands kStatusOnly = {{"status", "--json"}, {"debug", "prefs"}};
const Commands kStatusJoined = {{"status", "--json"}, {"ip", "-4"}, {"debug", "prefs"}};

TEST(CLI, StatusReadsWhatTheToolTells) {
  struct Case {
    const char* name;
    std::string state;
    tunnel::Status want;
    Commands commands;
  };
  // Each state is FakeTool JSON. want gives Joined, then the login server, then the address.
  const Case cases[] = {
      {"joined", R"({"backend_state":"Running","control_url":"https://ts.example//","ip":"100.64.0.9"})",
       {true, "https://ts.example", "100.64.0.9"}, kStatusJoined},
      {"stopped: no address asked for, login server still read",
       R"({"backend_state":"Stopped","control_url":"https://ts.example","ip":"100.64.0.9"})",
       {false, "https://ts.example", ""}, kStatusOnly},
      {"state names are case-sensitive",
       R"({"backend_state":"running","control_url":"https://ts.example"})", {false, "https://ts.example", ""},
       kStatusOnly},
      {"two addresses: the first line, trimmed",
       R"({"backend_state":"Running","control_url":"https://ts.example","replies":{"ip":{"out":"  100.64.0.9 \n100.64.0.10\n"}}})",
       {true, "https://ts.example", "100.64.0.9"}, kStatusJoined},
      {"address query fails", R"({"backend_state":"Running","control_url":"https://ts.example","replies":{"ip":{"exit":1,"out":"100.64.0.9\n"}}})",
       {true, "https://ts.example", ""}, kStatusJoined},
      {"prefs fail", R"({"backend_state":"Running","ip":"100.64.0.9","replies":{"debug":{"exit":1,"out":"{\"ControlURL\":\"https://x\"}"}}})",
       {true, "", "100.64.0.9"}, kStatusJoined},
      {"prefs not JSON", R"({"backend_state":"Running","ip":"100.64.0.9","replies":{"debug":{"out":"ControlURL=https://x"}}})",
       {true, "", "100.64.0.9"}, kStatusJoined},
      {"status fails but prints", R"({"ip":"100.64.0.9","control_url":"https://ts.example","replies":{"status":{"exit":1,"out":"{\"BackendState\":\"Running\"}"}}})",
       {true, "https://ts.example", ""}, kStatusJoined},
      {"status prints no JSON", R"({"control_url":"https://ts.example","replies":{"status":{"out":"Logged out.\n"}}})",
       {false, "https://ts.example", ""}, kStatusOnly},
  };
  // A fresh FakeTool per case, so each case's recorded commands start empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTool fake;
    fake.Set(c.state);
    CLI cli(FAKE_TAILSCALE);
    auto st = cli.Status(base::Context());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(*st, c.want);
    EXPECT_EQ(fake.Commands(), c.commands);
  }
}

TEST(CLI, StatusFailsOnlyWhenTheStatusCommandSaysNothing) {
  FakeTool fake;
  // The status command fails with output on stderr only, so Status returns its error and no later
  // command runs.
  fake.Set(R"({"backend_state":"Running","replies":{"status":{"exit":1,"err":"failed to connect to tailscaled\n"}}})");
  auto st = CLI(FAKE_TAILSCALE).Status(base::Context());
  ASSERT_FALSE(st.has_value());
  // Unlike Up and Logout, Status returns the error unwrapped.
  EXPECT_EQ(st.error().message(), "exit status 1");
  EXPECT_EQ(fake.Commands(), (Commands{{"status", "--json"}}));

  // A program that doesn't exist fails to start with an "exec: " message, which also counts as
  // saying nothing.
  auto missing = CLI(fake.Path("no-such-tool")).Status(base::Context());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("exec: ")) << missing.error().message();
}

TEST(CLI, UpPassesEachValueAsOneArgument) {
  FakeTool fake;
  fake.Set(R"({"backend_state":"NeedsLogin"})");
  std::string keyFile = fake.Path(".tskey-1");
  ASSERT_FALSE(base::WriteFileAtomic(keyFile, "tskey-auth-1", {}));
  CLI cli(FAKE_TAILSCALE);
  // Spaces, a semicolon and "$(...)" arrive intact, showing that no shell splits or expands the
  // values.
  ASSERT_FALSE(cli.Up(base::Context(), "https://ts.example/a b", keyFile, "edge pc; $(reboot)"));
  auto rec = fake.Record();
  ASSERT_EQ(rec.Calls.size(), 1u);
  EXPECT_EQ(rec.Calls[0].Args,
            (std::vector<std::string>{"up", "--reset", "--login-server", "https://ts.example/a b",
                                      "--auth-key=file:" + keyFile, "--hostname", "edge pc; $(reboot)",
                                      "--accept-dns=false", "--accept-routes=false", "--unattended"}));
  // The recorded key is the file's content, so the program read it through the --auth-key=file:
  // path.
  EXPECT_EQ(rec.Calls[0].Key, "tskey-auth-1");
  EXPECT_EQ(rec.BackendState, "Running");
  EXPECT_EQ(rec.ControlURL, "https://ts.example/a b");
}

TEST(CLI, FailuresAreWrapped) {
  FakeTool fake;
  // accept_keys lists the keys the program takes, so the key "bad" makes up exit with status 1.
  fake.Set(R"({"backend_state":"Running","accept_keys":["good"],"replies":{"logout":{"exit":3}}})");
  std::string keyFile = fake.Path(".tskey-2");
  ASSERT_FALSE(base::WriteFileAtomic(keyFile, "bad", {}));
  CLI cli(FAKE_TAILSCALE);
  EXPECT_EQ(cli.Up(base::Context(), "https://ts.example", keyFile, "pc").message(), "tailscale up: exit status 1");
  EXPECT_EQ(cli.Logout(base::Context()).message(), "tailscale logout: exit status 3");

  // Setting the state again clears the logout failure and the call record, so Commands shows only
  // this logout.
  fake.Set(R"({"backend_state":"Running"})");
  EXPECT_FALSE(cli.Logout(base::Context()));
  // A successful logout moves the recorded state to NeedsLogin.
  EXPECT_EQ(fake.Record().BackendState, "NeedsLogin");
  EXPECT_EQ(fake.Commands(), (Commands{{"logout"}}));
}

TEST(CLI, AHangingToolIsKilledWhenTheContextEnds) {
  // For each command, the program is told to hang on it and to report this through the HangNotice
  // path. A thread cancels the context once told, and the call must then end with ErrCanceled.
  for (std::string cmd : {"up", "status", "logout"}) {
    SCOPED_TRACE(cmd);
    FakeTool fake;
    testing::HangNotice hung(fake);
    std::string fifo;
    // Written as a quoted, escaped JSON string, so the backslashes of a pipe name survive.
    base::json::AppendString(fifo, hung.path());
    fake.Set(R"({"hang":[")" + cmd + R"("],"hang_fifo":)" + fifo + "}");
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // Cancel once the tool reports that it hangs.
    std::jthread canceller([&hung, cancel = cancel] {
      hung.Wait();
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
    // Status returns the bare cancel error; Up and Logout prefix it with the command name.
    const std::string want = cmd == "up"       ? "tailscale up: context canceled"
                             : cmd == "logout" ? "tailscale logout: context canceled"
                                               : "context canceled";
    EXPECT_EQ(err.message(), want);
  }
}

}  // namespace
}  // namespace tunnel
