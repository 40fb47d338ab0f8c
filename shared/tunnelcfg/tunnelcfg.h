// The tunnel files in the data folder that the launcher shares with the agent:
// "tunnel.json", the production's tunnel settings (written by the agent, only
// read here), and "tunnel-state.json", the launcher's report of its tailnet
// membership (written here, read by the agent).
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"

namespace tunnelcfg {

// The contents of "tunnel.json".
struct Config {
  bool Enabled = false;     // tunnels are on for this PC's production
  std::string LoginServer;  // URL of the tailnet's coordination server

  bool operator==(const Config&) const = default;

  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("enabled", &Config::Enabled),
                           Field("login_server", &Config::LoginServer, base::json::OmitEmpty));
  }
};

// The contents of "tunnel-state.json".
struct State {
  bool Joined = false;  // the PC is logged in to the configured tailnet
  std::string IP;       // its IPv4 address in the tailnet

  bool operator==(const State&) const = default;

  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("joined", &State::Joined), Field("ip", &State::IP, base::json::OmitEmpty));
  }
};

// The settings at path. Never fails: a missing, unreadable, undecodable or
// invalid file reads as the zero Config (tunnels off). Only a regular file of
// at most 1 MiB is read, and never waited on (a FIFO, device or link is
// unreadable).
Config Load(const std::string& path);

// No error when c may be used: disabled, or enabled with a login server that
// passes the outbound URL check. Otherwise "tunnelcfg: enabled without a login
// server" or the URL check's error.
base::Error validate(const Config& c);

// The state at path and true, or the zero State and false when the file
// cannot be read (as for Load) or decoded. An IP that is no address in the tailnet range
// reads as empty; Joined is kept as stored.
std::pair<State, bool> ReadState(const std::string& path);

// Replaces the state at path with {joined, ip}, through a ".tunnel-state-*"
// temporary (0600) in the same folder and one rename. Returns false and no
// error when the stored state already says the same: an unchanged state is
// never rewritten, so its modification time tells the agent when it changed.
// On an error the previous file is untouched and no temporary remains.
base::Result<bool> WriteState(const std::string& path, bool joined, std::string_view ip);

// true when addr is an IPv4 address in 100.64.0.0/10 (never for IPv6).
bool InTailnet(std::string_view addr);

}  // namespace tunnelcfg
