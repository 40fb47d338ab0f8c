/*
 * Drives FlagSet through tables of argument lists: one table checks the stored values and rest()
 * after a successful parse, one checks the outcome and error text, and one checks the exact
 * Usage() text. Each case builds a fresh Opts and FlagSet through Make, so every case starts from
 * the registered defaults.
 */
#include "launcher/main/flags.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

// The FlagSet writes through pointers into these fields, so an Opts must outlive any FlagSet built
// on it.
struct Opts {
  std::string data, channel;
  bool noTunnels = false;
};

// Returning the FlagSet by value keeps its pointers valid, because they point into o, not into the
// FlagSet itself.
FlagSet Make(Opts& o) {
  FlagSet f("halvora-launcher");
  f.String("data", &o.data, "/var/lib/halvora", "data directory (agent, config, credentials)");
  f.String("channel", &o.channel, "stable", "release channel: stable or beta");
  f.Bool("no-tunnels", &o.noTunnels, false, "never install Tailscale");
  return f;
}

TEST(FlagSet, ParsesTheCommandLineRules) {
  struct Case {
    std::vector<std::string> args;
    std::string data, channel;
    bool noTunnels;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "/var/lib/halvora", "stable", false, {}},
      {{"-data", "/d", "run"}, "/d", "stable", false, {"run"}},
      {{"--data=/d", "-channel=beta"}, "/d", "beta", false, {}},
      {{"-no-tunnels", "install"}, "/var/lib/halvora", "stable", true, {"install"}},
      {{"-no-tunnels=false", "-no-tunnels=true"}, "/var/lib/halvora", "stable", true, {}},
      {{"-data", "-x"}, "-x", "stable", false, {}},  // a text option takes the next argument as it is
      {{"run", "-data", "/d"}, "/var/lib/halvora", "stable", false, {"run", "-data", "/d"}},
      {{"--", "-data", "/d"}, "/var/lib/halvora", "stable", false, {"-data", "/d"}},
      {{"-", "run"}, "/var/lib/halvora", "stable", false, {"-", "run"}},
      {{"-data="}, "", "stable", false, {}},
  };
  // A fresh Opts per case matters because registration resets the defaults only in the variables
  // it is given.
  for (const auto& c : cases) {
    Opts o;
    FlagSet f = Make(o);
    ASSERT_EQ(f.Parse(c.args), FlagSet::Outcome::Ok) << f.error();
    EXPECT_EQ(o.data, c.data);
    EXPECT_EQ(o.channel, c.channel);
    EXPECT_EQ(o.noTunnels, c.noTunnels);
    EXPECT_EQ(f.rest(), c.rest);
  }
}

TEST(FlagSet, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-h"}, FlagSet::Outcome::Help, ""},
      {{"--help"}, FlagSet::Outcome::Help, ""},
      {{"-verbose"}, FlagSet::Outcome::Error, "flag provided but not defined: -verbose"},
      {{"-data"}, FlagSet::Outcome::Error, "flag needs an argument: -data"},
      {{"-no-tunnels=maybe"}, FlagSet::Outcome::Error, "invalid boolean value \"maybe\" for -no-tunnels: parse error"},
      {{"---data"}, FlagSet::Outcome::Error, "bad flag syntax: ---data"},
      {{"-=x"}, FlagSet::Outcome::Error, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Opts o;
    FlagSet f = Make(o);
    // For the Help cases error() must be empty, because Parse sets error_ only on its Error paths.
    EXPECT_EQ(f.Parse(c.args), c.outcome) << c.args[0];
    EXPECT_EQ(f.error(), c.error);
  }
}

TEST(FlagSet, UsageListsOptionsWithDefaults) {
  Opts o;
  FlagSet f = Make(o);
  // The listing order is channel, data, no-tunnels, by name, although data was registered first;
  // no-tunnels shows no default because its default is false.
  EXPECT_EQ(f.Usage(),
            "Usage of halvora-launcher:\n"
            "  -channel string\n    \trelease channel: stable or beta (default \"stable\")\n"
            "  -data string\n    \tdata directory (agent, config, credentials) (default \"/var/lib/halvora\")\n"
            "  -no-tunnels\n    \tnever install Tailscale\n");
}

}  // namespace
}  // namespace launcher
