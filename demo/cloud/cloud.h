// The demo cloud: the production's side of the system for one edge PC on
// this machine, in one process on 127.0.0.1.
//
// It runs the stand-ins of the backend project (the pairing functions, the
// password sign-in and the tunnel key function, behind one address as a real
// project has them) and of the release host, and a small web application in place of
// the real one: a page where the user types the launcher's pairing code and
// then plays the dashboard (publish releases, ask for an update or a restart,
// turn tunnels on and off, revoke the PC), with a JSON API behind it. The
// demo agent polls that API for the dashboard's commands.
//
// Web API (JSON; every POST must carry "X-Demo: 1", and every request a Host
// of 127.0.0.1 or localhost with the web port, so no other site can drive it):
//   GET  /api/state[?since=N]   the whole state; with since, waits (up to 20 s)
//                               until the state's serial is past N
//   POST /api/pair              {"code":"ABCD-EFGH"}: pair the PC showing it
//   POST /api/publish           {"kind":"good"|"broken"|"tampered"}: publish
//                               the next version; {"version":..} back
//   POST /api/command           {"command":"update"|"restart"|"tunnels-on"|
//                               "tunnels-off"|"revoke"}: queue it for the agent
//   POST /api/agent/poll        the agent's report; its queued commands back
//
// State (published versions, pairing, the device login) lives in one folder
// and survives restarts, so a launcher paired earlier finds its cloud again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace democloud {

struct Options {
  std::string dir;          // the cloud's state folder
  std::string agentExe;     // the demo agent executable releases are made of
  std::string releaseTool;  // halvora-release
  std::string releaseKey;   // the private release key it signs with
  std::string anonKey;      // the backend's public key
  uint16_t webPort = 47830;
  uint16_t backendPort = 47831;
  uint16_t releasesPort = 47832;
};

class Cloud {
 public:
  // Loads the state and starts every service. Throws std::runtime_error with
  // a readable reason when a folder or a port can't be had.
  explicit Cloud(Options opts);
  ~Cloud();
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  std::string WebURL() const;       // the demo web application
  std::string BackendURL() const;   // the launcher's -supabase
  std::string ReleasesURL() const;  // the launcher's -releases

  // Publishes the first version (1.0.0) when nothing is published yet.
  base::Error PublishFirst();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace democloud
