// halvora-fake-pairing: the fake pairing service as a program, for the demo
// and for scripts. It serves on 127.0.0.1 until SIGINT or SIGTERM; a script
// marks the newest code used with
//   curl -X POST http://127.0.0.1:<port>/_fake/use
// (see pairing_service.h for the whole control surface).
#include <fmt/core.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "halvora/settings.h"
#include "tests/fakes/options.h"
#include "tests/fakes/pairing_service.h"

namespace {

constexpr const char* kUsage = R"(usage: halvora-fake-pairing [options]
  -port N          port on 127.0.0.1 (default 0: a free one; the URL is printed)
  -anon-key K      the key every call must carry (default: the build's key)
  -lifetime S      seconds a code lives (default 600)
  -interval S      poll interval sent with each code (default 3)
  -production ID   login handed out by /_fake/use (defaults: demo values)
  -edge-pc ID
  -email E
  -password P
  -name N
  -stage ID
  -tunnel-key K    tunnel auth key handed out with the login (default: none)
)";

// True only when all of s is a decimal number in range: "12" passes, while "", "12s" and "1e3"
// fail.
bool ToInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt = {
      {"port", "0"},
      {"anon-key", std::string(halvora::settings::kAnonKey)},
      {"lifetime", "600"},
      {"interval", "3"},
      {"production", "prod-demo"},
      {"edge-pc", "edge-demo"},
      {"email", "edge-demo@devices.halvora.example"},
      {"password", "demo-device-password"},
      {"name", "Demo edge PC"},
      {"stage", ""},
      {"tunnel-key", ""},
  };
  // A status means -h or a bad argument: exit with it before anything is started.
  if (auto status = fakes::ParseOptions("halvora-fake-pairing", kUsage, argc, argv, opt)) return *status;

  int64_t port = 0, lifetime = 0, interval = 0;
  // The port must fit 0..65535 before the uint16_t cast, and the lifetime must be at least one
  // second; the interval may be negative, which makes the service leave the poll interval out of
  // its replies.
  if (!ToInt(opt["port"], port) || port < 0 || port > 65535 || !ToInt(opt["lifetime"], lifetime) || lifetime < 1 ||
      !ToInt(opt["interval"], interval)) {
    std::fprintf(stderr, "halvora-fake-pairing: -port, -lifetime and -interval take whole numbers\n");
    return 2;
  }

  // Before any thread starts, so that every thread leaves them to Wait.
  const fakes::StopSignals stop;

  try {
    // Throws when no socket can be had, which ends up as exit status 1 below.
    fakes::PairingService service(opt["anon-key"], static_cast<uint16_t>(port));
    service.SetLifetime(std::chrono::seconds(lifetime));
    service.SetPollInterval(interval);
    // The login handed out points back at this same server as its project URL; empty options such
    // as -stage or -tunnel-key are left out of the paired reply.
    service.SetDefaultLogin(
        creds::Device{.ProductionID = opt["production"],
                      .EdgePCID = opt["edge-pc"],
                      .SupabaseURL = service.URL(),
                      .AnonKey = opt["anon-key"],
                      .Email = opt["email"],
                      .Password = opt["password"],
                      .StageID = opt["stage"],
                      .Name = opt["name"]},
        opt["tunnel-key"]);
    fmt::print("halvora-fake-pairing: listening on {}\n", service.URL());
    // Flushed so that a script reading stdout through a pipe sees the URL at once, not at exit.
    std::fflush(stdout);
    // When this returns, the service's destructor releases held polls and stops the server before
    // main returns 0.
    stop.Wait();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "halvora-fake-pairing: %s\n", e.what());
    return 1;
  }
  return 0;
}
