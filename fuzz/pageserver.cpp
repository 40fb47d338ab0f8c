// The pairing page server's request handling: raw bytes as they arrive on a
// connection, parsed and answered by the server's own code, without sockets.
// Input: the bytes a client sends before closing.
#include "fuzz/fuzz.h"
#include "launcher/pairui/internal.h"
#include "launcher/pairui/pairui.h"

namespace {

struct Session {
  pair::State State() {
    return pair::State{.Code = "K7Q-4MX", .ExpiresAt = base::Time::Unix(1'900'000'300, 0), .Status = "waiting"};
  }
  void NewCode() {}
};

pair::Machine Machine() {
  pair::Machine m;
  m.Hostname = "edge-01";
  m.OS = "Linux";
  m.LauncherVersion = "0.1.0";
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pairui::Server server(pairui::SessionOf(std::make_shared<Session>()), Machine,
                               [] { return base::Time::Unix(1'900'000'000, 0); });
  static const pairui::HandlerFunc handler = server.Handler();
  for (const pairui::Answer& a : pairui::serveBytes(handler, fuzz::Bytes(data, size)))
    fuzz::Check(a.Res.Status >= 200 && a.Res.Status <= 599, "a final status");
  return 0;
}
