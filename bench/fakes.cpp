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
// device login, handing out -tunnel-key.
#include <fmt/core.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "base/file.h"
#include "bench/args.h"
#include "launcher/datadir/datadir.h"
#include "tests/fakes/options.h"
#include "tests/fakes/key_service.h"
#include "tests/fakes/release_host.h"

int main(int argc, char** argv) {
  bench::Args args(argc, argv,
                   {{"releases", ""}, {"publish-mib", "0"}, {"version", "1.0.0"}, {"channel", "stable"},
                    {"pub-out", ""}, {"email", ""}, {"password", ""}, {"anon-key", ""}, {"supabase", ""},
                    {"tunnel-key", "tskey-auth-bench"}});
  // Before any thread starts, so that every thread leaves them to Wait.
  const fakes::StopSignals stop;

  try {
    std::unique_ptr<fakes::ReleaseHost> host;
    if (!args.Str("releases").empty()) {
      host = std::make_unique<fakes::ReleaseHost>(args.Str("releases"));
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
                                                               .Name = "Bench PC"});
      keys->SetKey(args.Str("tunnel-key"));
      fmt::print("keys={}\n", keys->URL());
    }
    fmt::print("ready\n");
    std::fflush(stdout);
    stop.Wait();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-fakes: %s\n", e.what());
    return 1;
  }
  return 0;
}
