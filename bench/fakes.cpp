// bench-fakes: the release host and the backend's tunnel key calls as one
// program on 127.0.0.1, for the benchmark scripts. It prints
//   releases=<release host URL>
//   keys=<key service URL>
//   ready
// on standard output and serves until SIGINT or SIGTERM.
//
// -releases DIR serves DIR as the release host (written by halvora-release,
// or by this program with -publish-mib: a release of one agent file of that
// many MiB of random bytes, signed with a fresh key whose public text goes
// to -pub-out). -email/-password/-anon-key turn on the key service for that
// device login, handing out -tunnel-key (-no-key: none, every key call
// answers 404). -pairing turns on the pairing service as well, with -lifetime
// and -interval for its codes, and prints pairing=<its URL>. -port-releases,
// -port-keys and -port-pairing fix the ports (default 0: free ones).
//
// -counts FILE: on each SIGUSR1 the program appends to FILE how many requests
// each service has received so far, by method and path (query left out):
//   mark <n>
//   <service> <method> <path> <count>
//   ...
//   end <n>
// where n counts the marks from 1. The fleet benchmark takes its figures from
// the differences between marks.
#include <fmt/core.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <tuple>

#include "base/file.h"
#include "bench/args.h"
#include "launcher/datadir/datadir.h"
#include "tests/fakes/key_service.h"
#include "tests/fakes/pairing_service.h"
#include "tests/fakes/release_host.h"

namespace {

uint16_t Port(const bench::Args& args, const char* name) {
  long long p = args.Int(name);
  if (p < 0 || p > 65535) throw std::runtime_error(fmt::format("-{} out of range", name));
  return static_cast<uint16_t>(p);
}

std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// Appends one mark of the request counts to path.
void WriteCounts(const std::string& path, int mark, const fakes::ReleaseHost* host, const fakes::KeyService* keys,
                 const fakes::PairingService* pairing) {
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> n;
  if (host)
    for (const auto& r : host->Requests()) ++n[{"releases", r.method, r.path}];
  if (keys)
    for (const auto& c : keys->Calls()) ++n[{"keys", c.method, PathOf(c.target)}];
  if (pairing)
    for (const auto& c : pairing->Calls()) ++n[{"pairing", c.method, "/functions/v1/" + c.function}];
  std::string out = fmt::format("mark {}\n", mark);
  for (const auto& [k, v] : n) out += fmt::format("{} {} {} {}\n", std::get<0>(k), std::get<1>(k), std::get<2>(k), v);
  out += fmt::format("end {}\n", mark);
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0)
    std::fprintf(stderr, "bench-fakes: can't write %s\n", path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv,
                   {{"releases", ""}, {"publish-mib", "0"}, {"version", "1.0.0"}, {"channel", "stable"},
                    {"pub-out", ""}, {"email", ""}, {"password", ""}, {"anon-key", ""}, {"supabase", ""},
                    {"tunnel-key", "tskey-auth-bench"}, {"no-key", "false"}, {"pairing", "false"},
                    {"lifetime", "600"}, {"interval", "3"}, {"port-releases", "0"}, {"port-keys", "0"},
                    {"port-pairing", "0"}, {"counts", ""}});
  // Blocked before any thread starts, so that every thread leaves them to
  // the wait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    std::unique_ptr<fakes::ReleaseHost> host;
    if (!args.Str("releases").empty()) {
      host = std::make_unique<fakes::ReleaseHost>(args.Str("releases"), "", Port(args, "port-releases"));
      if (int64_t mib = args.Int("publish-mib"); mib > 0) {
        fakes::ReleaseSigner signer;
        std::string content(static_cast<size_t>(mib) << 20, '\0');
        std::mt19937_64 rng(7);
        for (size_t i = 0; i + 8 <= content.size(); i += 8) {
          uint64_t w = rng();
          std::memcpy(content.data() + i, &w, 8);
        }
        host->Publish(signer, args.Str("channel"), args.Str("channel"), args.Str("version"),
                      {{std::string(datadir::AgentFileName()), std::string(datadir::GOOS()),
                        std::string(datadir::GOARCH()), std::move(content)}});
        if (!args.Str("pub-out").empty()) {
          if (base::Error err = base::WriteFileAtomic(args.Str("pub-out"), release::FormatPublicKey(signer.Public()) + "\n",
                                                      {.mode = 0644}))
            throw std::runtime_error(err.message());
        }
      }
      fmt::print("releases={}\n", host->BaseURL());
    }
    std::unique_ptr<fakes::KeyService> keys;
    if (!args.Str("email").empty()) {
      keys = std::make_unique<fakes::KeyService>(creds::Device{.ProductionID = "prod-bench",
                                                               .EdgePCID = "edge-bench",
                                                               .SupabaseURL = args.Str("supabase"),
                                                               .AnonKey = args.Str("anon-key"),
                                                               .Email = args.Str("email"),
                                                               .Password = args.Str("password"),
                                                               .StageID = "",
                                                               .Name = "Bench PC"},
                                                  Port(args, "port-keys"));
      keys->SetKey(args.Bool("no-key") ? "" : args.Str("tunnel-key"));
      fmt::print("keys={}\n", keys->URL());
    }
    std::unique_ptr<fakes::PairingService> pairing;
    if (args.Bool("pairing")) {
      if (args.Int("lifetime") < 1) throw std::runtime_error("-lifetime must be at least 1");
      pairing = std::make_unique<fakes::PairingService>(args.Str("anon-key"), Port(args, "port-pairing"));
      pairing->SetLifetime(std::chrono::seconds(args.Int("lifetime")));
      pairing->SetPollInterval(args.Int("interval"));
      fmt::print("pairing={}\n", pairing->URL());
    }
    fmt::print("ready\n");
    std::fflush(stdout);
    for (int mark = 1;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0 || sig != SIGUSR1) break;
      if (!args.Str("counts").empty()) WriteCounts(args.Str("counts"), mark++, host.get(), keys.get(), pairing.get());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-fakes: %s\n", e.what());
    return 1;
  }
  return 0;
}
