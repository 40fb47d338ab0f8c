/*
 * Tests the launcher's entry-point helpers and the Linux service pieces: the registered argument
 * list built from a program's options, the default data folder taken from ProgramData, the OS name
 * made from os-release text and the kernel release, and systemd quoting in the unit file. Each
 * test sets its inputs directly, except osName, which reads the running machine.
 */
#include "launcher/main/support.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "halvora/settings.h"
#include "launcher/main/program.h"
#include "launcher/main/service.h"

namespace launcher {
namespace {

// Each case changes one option from the defaults. The backend pair is added whole when either half
// differs, so changing only the key still registers the default URL, and -no-tunnels comes just
// before run.
TEST(ServiceArgs, Table) {
  const std::string defSupa(halvora::settings::kSupabaseURL), defKey(halvora::settings::kAnonKey);
  const std::string rel(halvora::settings::kReleasesURL);
  struct Case {
    std::string supabase, anon;
    bool noTunnels;
    std::vector<std::string> want;
  } cases[] = {
      {defSupa, defKey, false, {"-data", "/var/lib/halvora", "-channel", "stable", "-releases", rel, "run"}},
      {"https://other.example", defKey, false,
       {"-data", "/var/lib/halvora", "-channel", "stable", "-releases", rel, "-supabase", "https://other.example",
        "-anon-key", defKey, "run"}},
      {defSupa, "another-key", false,
       {"-data", "/var/lib/halvora", "-channel", "stable", "-releases", rel, "-supabase", defSupa, "-anon-key",
        "another-key", "run"}},
      {defSupa, defKey, true,
       {"-data", "/var/lib/halvora", "-channel", "stable", "-releases", rel, "-no-tunnels", "run"}},
  };
  for (const auto& c : cases) {
    program p;
    p.dataDir = "/var/lib/halvora";
    p.channel = "stable";
    p.baseURL = rel;
    p.supabaseURL = c.supabase;
    p.anonKey = c.anon;
    p.noTunnels = c.noTunnels;
    EXPECT_EQ(serviceArgs(p), c.want);
  }
}

// An empty ProgramData counts as unset. The last line unsets it so that later tests see the
// default.
TEST(DefaultDataDir, FollowsProgramData) {
  ::unsetenv("ProgramData");
  EXPECT_EQ(defaultDataDir(), "/var/lib/halvora");
  ::setenv("ProgramData", "", 1);
  EXPECT_EQ(defaultDataDir(), "/var/lib/halvora");
  ::setenv("ProgramData", "/srv/pd", 1);
  EXPECT_EQ(defaultDataDir(), "/srv/pd/Halvora");
  ::unsetenv("ProgramData");
}

TEST(OsName, FromOsReleaseAndKernel) {
  EXPECT_EQ(osNameFrom("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64");
  // Without PRETTY_NAME, the NAME value is used, with or without quotes; with neither, the text
  // falls back to "Linux".
  EXPECT_EQ(osNameFrom("NAME=Alpine\n", "6.6.1"), "Alpine, kernel 6.6.1");
  EXPECT_EQ(osNameFrom("", "6.6.1"), "Linux, kernel 6.6.1");
  EXPECT_FALSE(osName().empty());
}

TEST(UnitFile, QuotesEveryArgumentBySystemdRules) {
  EXPECT_EQ(QuoteSystemdArg("/var/lib/halvora"), "\"/var/lib/halvora\"");
  // The percent sign doubles to %%, the dollar sign to $$, and quotes and backslashes take a
  // backslash, while blanks stay inside the surrounding quotes.
  EXPECT_EQ(QuoteSystemdArg("/data dir/100%/$HOME/\"q\"\\"), "\"/data dir/100%%/$$HOME/\\\"q\\\"\\\\\"");
  ServiceConfig cfg;
  cfg.arguments = {"-data", "/srv/my data", "run"};
  std::string unit = UnitFile(cfg, "/opt/halvora/halvora-launcher");
  EXPECT_NE(unit.find("ExecStart=\"/opt/halvora/halvora-launcher\" \"-data\" \"/srv/my data\" \"run\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("Description=Halvora Launcher\n"), std::string::npos);
}

}  // namespace
}  // namespace launcher
