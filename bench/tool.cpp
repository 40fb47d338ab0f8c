// bench-tool: small steps of the benchmark scripts that need the product's
// own code.
//
//   bench-tool seed-cred -path P -supabase URL -anon-key K -email E -password W
//       saves a device login with creds::Save (host key from HALVORA_HOST_KEY)
//   bench-tool seed-secret -path P -value V
//       saves a secret file with secretstore (host key from HALVORA_HOST_KEY)
//   bench-tool http -method M -url U [-body B]
//       one request; prints the body; exit 0 on a 2xx answer, else 1
//   bench-tool check -data D -pub F [-old-key K] [-new-key K]
//       the crash-consistency check of a data folder; prints key=value lines
//       and "ok=1" when every rule holds, else "ok=0" (exit 0 either way)
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "bench/args.h"
#include "launcher/datadir/datadir.h"
#include "launcher/update/updater.h"
#include "shared/creds/creds.h"
#include "shared/secretstore/secretstore.h"
#include "shared/tunnelcfg/tunnelcfg.h"

namespace {

void UseHostKey() {
  if (const char* hk = std::getenv("HALVORA_HOST_KEY"); hk && *hk) secretstore::SetHostKeyPath(hk);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Names in dir that begin with prefix (all names for "").
std::vector<std::string> Entries(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (n.starts_with(prefix)) out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

int SeedCred(int argc, char** argv) {
  bench::Args a(argc, argv,
                {{"path", ""}, {"supabase", ""}, {"anon-key", ""}, {"email", ""}, {"password", ""}});
  UseHostKey();
  creds::Device d{.ProductionID = "prod-bench", .EdgePCID = "edge-bench", .SupabaseURL = a.Str("supabase"),
                  .AnonKey = a.Str("anon-key"), .Email = a.Str("email"), .Password = a.Str("password"),
                  .StageID = "", .Name = "Bench PC"};
  if (base::Error err = creds::Save(a.Str("path"), d)) {
    std::fprintf(stderr, "bench-tool: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

int SeedSecret(int argc, char** argv) {
  bench::Args a(argc, argv, {{"path", ""}, {"value", ""}});
  UseHostKey();
  if (base::Error err = secretstore::File{a.Str("path")}.Save(a.Str("value"))) {
    std::fprintf(stderr, "bench-tool: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

int Http(int argc, char** argv) {
  bench::Args a(argc, argv, {{"method", "GET"}, {"url", ""}, {"body", ""}});
  base::http::Client c({});
  base::http::Request req{.method = a.Str("method"), .url = a.Str("url"), .headers = {}, .body = a.Str("body")};
  if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  auto r = c.Do(base::Context(), req);
  if (!r) {
    std::fprintf(stderr, "bench-tool: %s\n", r.error().message().c_str());
    return 1;
  }
  std::fwrite(r->body.data(), 1, r->body.size(), stdout);
  return r->status / 100 == 2 ? 0 : 1;
}

int Check(int argc, char** argv) {
  bench::Args a(argc, argv, {{"data", ""}, {"pub", ""}, {"old-key", ""}, {"new-key", ""}});
  UseHostKey();
  const std::string data = a.Str("data");
  bool ok = true;

  update::Updater up;
  auto pubText = base::ReadFile(a.Str("pub"));
  if (pubText) {
    if (auto pub = release::ParsePublicKey(*pubText)) up.Keys = {*pub};
  }
  up.Dir = datadir::Path(data, datadir::kAgentDir);
  up.GOOS = std::string(datadir::GOOS());
  up.GOARCH = std::string(datadir::GOARCH());

  // "current" is a verified version, or absent with a verified "previous"
  // (or with none at all before the first install).
  std::string agent;
  if (auto cur = up.verify(up.current())) {
    agent = "current:" + cur->Entry.Version;
  } else if (Exists(up.current())) {
    agent = "BAD-current:" + cur.error().message();
    ok = false;
  } else if (auto prev = up.verify(up.previous())) {
    agent = "previous-only:" + prev->Entry.Version;
  } else if (!Exists(up.previous())) {
    agent = "none";
  } else {
    agent = "BAD-previous:" + prev.error().message();
    ok = false;
  }
  std::printf("agent=%s\n", agent.c_str());

  // Secrets load, or are absent; the tunnel key is the old or the new one.
  std::string cred = "ok";
  if (auto d = creds::Load(datadir::Path(data, datadir::kDeviceCred)); !d) {
    cred = base::Is(d.error(), secretstore::ErrNoSecret) ? "absent" : "TORN:" + d.error().message();
    if (cred != "absent") ok = false;
  }
  std::printf("device_cred=%s\n", cred.c_str());
  std::string key = "absent";
  if (auto k = secretstore::File{datadir::Path(data, datadir::kTunnelKey)}.Load()) {
    key = *k == a.Str("new-key") ? "new" : *k == a.Str("old-key") ? "old" : "OTHER";
    if (key == "OTHER") ok = false;
  } else if (!base::Is(k.error(), secretstore::ErrNoSecret)) {
    key = "TORN:" + k.error().message();
    ok = false;
  }
  std::printf("tunnel_key=%s\n", key.c_str());
  std::string state = "absent";
  if (auto raw = base::ReadFile(datadir::Path(data, datadir::kTunnelState))) {
    auto s = base::json::Decode<tunnelcfg::State>(*raw);
    state = s ? (s->Joined ? "joined" : "not-joined") : "TORN";
    if (!s) ok = false;
  }
  std::printf("tunnel_state=%s\n", state.c_str());

  // Leftovers: temporaries of atomic writes, and staged versions.
  std::printf("secret_temps=%zu\n", Entries(data, datadir::kSecretTempPrefix).size());
  std::printf("tunnel_state_temps=%zu\n", Entries(data, datadir::kTunnelStateTempPrefix).size());
  std::printf("tskey_temps=%zu\n", Entries(data, datadir::kTunnelKeyTempPrefix).size());
  size_t staged = 0, stagedTemps = 0;
  for (const std::string& v : Entries(up.staging(), "")) {
    if (v == datadir::kStagingFiles) continue;
    ++staged;
    stagedTemps += Entries(base::JoinPath(up.staging(), v), ".").size();
  }
  std::printf("staging_versions=%zu\nstaging_temps=%zu\n", staged, stagedTemps);
  std::printf("ok=%d\n", ok ? 1 : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "seed-cred") return SeedCred(argc - 1, argv + 1);
  if (cmd == "seed-secret") return SeedSecret(argc - 1, argv + 1);
  if (cmd == "http") return Http(argc - 1, argv + 1);
  if (cmd == "check") return Check(argc - 1, argv + 1);
  std::fprintf(stderr, "usage: bench-tool seed-cred|seed-secret|http|check [options]\n");
  return 2;
}
