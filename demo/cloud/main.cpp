// halvora-demo-cloud: the production's cloud for the local demo (./dev run),
// in one foreground process on 127.0.0.1 until SIGINT or SIGTERM. See
// cloud.h for what it serves.

#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "demo/cloud/cloud.h"
#include "tests/fakes/options.h"

namespace {

// Defaults for every flag are the map entries in main; ParseOptions overrides them by flag name
// without the dash.
constexpr const char* kUsage = R"(usage: halvora-demo-cloud [options]
  -dir DIR             state folder (default .demo/cloud)
  -port N              port of the demo web application (default 47830)
  -backend-port N      port of the backend project: pairing, sign-in and tunnel
                       keys (default 47831)
  -releases-port N     port of the release host (default 47832)
  -anon-key K          the backend's public key the launcher is given
  -agent PATH          the demo agent executable releases are made of
  -release-tool PATH   halvora-release
  -key PATH            the private release key (the launcher must trust it)
)";

// Accepts only a whole decimal string from 1 to 65535: "8080x" fails because parsing stops before
// the end, "70000" and "0" fail the range check, and "-1" fails because an unsigned parse takes no
// sign.
bool ToPort(const std::string& s, uint16_t& out) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt = {
      {"dir", ".demo/cloud"},
      {"port", "47830"},
      {"backend-port", "47831"},
      {"releases-port", "47832"},
      {"anon-key", "sb_publishable_halvora-demo-anon-key-000000000"},
      {"agent", HALVORA_DEMO_AGENT_EXE},
      {"release-tool", HALVORA_RELEASE_TOOL},
      {"key", HALVORA_DEV_RELEASE_KEY},
  };
  // When ParseOptions yields a status (a bad flag, for example), main exits with it before
  // anything starts.
  if (auto status = fakes::ParseOptions("halvora-demo-cloud", kUsage, argc, argv, opt)) return *status;

  // The ports keep their Options defaults here and are overwritten by ToPort just below.
  democloud::Options o{.dir = opt["dir"],
                       .agentExe = opt["agent"],
                       .releaseTool = opt["release-tool"],
                       .releaseKey = opt["key"],
                       .anonKey = opt["anon-key"]};
  // Exit code 2 marks bad usage, apart from 1 for a failure while running.
  if (!ToPort(opt["port"], o.webPort) || !ToPort(opt["backend-port"], o.backendPort) ||
      !ToPort(opt["releases-port"], o.releasesPort)) {
    std::fprintf(stderr, "halvora-demo-cloud: ports are whole numbers from 1 to 65535\n");
    return 2;
  }

  // Before any thread starts, so that every thread leaves them to Wait.
  const fakes::StopSignals stop;

  try {
    // A folder or port that can't be had throws std::runtime_error, caught below as exit 1.
    democloud::Cloud cloud(o);
    // A state folder that already holds releases is left as it is, so a restart keeps its
    // versions.
    if (base::Error err = cloud.PublishFirst()) {
      std::fprintf(stderr, "halvora-demo-cloud: %s\n", err.message().c_str());
      return 1;
    }
    std::printf("halvora-demo-cloud: web application  %s\n", cloud.WebURL().c_str());
    std::printf("halvora-demo-cloud: backend project  %s  (launcher -supabase)\n", cloud.BackendURL().c_str());
    std::printf("halvora-demo-cloud: release host     %s  (launcher -releases)\n", cloud.ReleasesURL().c_str());
    // The flush matters because stdout may be a pipe, where output is buffered until flushed, and
    // callers wait for this "ready" line.
    std::printf("halvora-demo-cloud: ready\n");
    std::fflush(stdout);
    // Blocks until SIGINT or SIGTERM; leaving the try block then destroys cloud, which stops its
    // services.
    stop.Wait();
    std::printf("halvora-demo-cloud: stopping\n");
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "halvora-demo-cloud: %s\n", e.what());
    return 1;
  }
  return 0;
}
