/*
 * Implements the launcher's check command: a fixed sequence of diagnostics, each giving one named
 * line at level ok, warn or fail. A checker object runs them in order and carries facts forward.
 * The release checks keep the verified manifest and the host's answer, and the backend check keeps
 * its answer; the clock and free-space checks later read them. runCheck parses the -json flag,
 * runs the checker, and prints the lines as text or as one JSON object. It returns 1 when any line
 * failed.
 */
#include "launcher/main/check.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <tuple>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "halvora/settings.h"
#include "launcher/datadir/datadir.h"
#include "launcher/keys/keys.h"
#include "launcher/main/flags.h"
#include "launcher/main/program.h"
#include "launcher/tunnel/tunnel.h"
#include "launcher/update/updater.h"
#include "launcher/window/window.h"
#include "shared/creds/creds.h"
#include "shared/netutil/netutil.h"
#include "shared/release/release.h"
#include "shared/secretstore/secretstore.h"
#include "shared/tunnelcfg/tunnelcfg.h"

namespace launcher {
namespace {

using check::Level;
using check::Line;
using namespace std::chrono_literals;

// Each network question gets this long: enough for a slow link, short
// enough for somebody waiting at a console.
constexpr base::Duration kAskTimeout = 15s;
// Pairing and the backend's tokens need clocks that agree.
constexpr base::Duration kClockWarn = 60s;
// Above kClockWarn the clock line warns, and above this it fails. The fail text spells out 10m0s,
// so it must change along with this value.
constexpr base::Duration kClockFail = 10min;

// Whether anything (a link too) stands at path.
bool exists(const std::string& path) {
  // symlink_status does not follow links, so a dangling link still counts as present; an error
  // while looking gives false.
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

Line ok(std::string name, std::string detail) { return {std::move(name), Level::ok, std::move(detail)}; }
Line warn(std::string name, std::string detail) { return {std::move(name), Level::warn, std::move(detail)}; }
Line fail(std::string name, std::string detail) { return {std::move(name), Level::fail, std::move(detail)}; }

std::string levelText(Level l) {
  switch (l) {
    case Level::ok: return "ok";
    case Level::warn: return "warn";
    case Level::fail: return "fail";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

// Divides by 2^20 and keeps one decimal: 1572864 bytes gives "1.5 MiB".
std::string mib(uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }

// A GET whose answer is any HTTP response; its Date header, if any.
struct answer {
  base::http::Response resp;
  std::optional<base::Time> date;
  base::Time asked;  // local time halfway through the exchange
};

base::Result<answer> get(base::http::Client& client, const std::string& url) {
  // The URL must pass the outbound rule before any request is made; a refused URL becomes the
  // error, and its text becomes the line's detail.
  if (base::Error err = netutil::CheckURL(url)) return base::Fail(err);
  base::Time before = base::Time::Now();
  // The body is capped at the updater's manifest limit, since manifest.json is one of the files
  // fetched through here.
  auto resp = client.Do(base::Context(), base::http::Request{.method = "GET", .url = url},
                        {.maxBody = update::kManifestLimit});
  if (!resp) return base::Fail(resp.error());
  base::Time after = base::Time::Now();
  // asked is the midpoint of the exchange: sent at 10:00:00 and answered at 10:00:04 gives
  // 10:00:02, which halves the error the round trip adds to the clock offset.
  answer a{.resp = std::move(*resp), .date = std::nullopt,
           .asked = before.Add(after.Sub(before) / 2)};
  // A missing or unparsable Date header leaves date empty, and clock() then skips this answer.
  if (auto d = base::ParseHTTPTime(a.resp.Header("Date")); d) a.date = *d;
  return a;
}

// What the release checks found, for the checks after them.
struct releaseFacts {
  std::optional<release::Manifest> manifest;
  std::optional<answer> host;  // the manifest's answer
};

class checker {
 public:
  checker(const program& p, const ServiceConfig& cfg, const ServicePlatform& pl)
      : p_(p), cfg_(cfg), pl_(pl), client_(netutil::Client(kAskTimeout)) {}

  // Order matters: releases() fills facts_ and backend() fills backendAnswer_ before clock() and
  // freeSpace() read them. Every step adds at least one line, and none ends the run early.
  std::vector<Line> run() {
    add(check::service(cfg_, pl_));
    add(check::dataFolder(p_.dataDir));
    // Only the file's presence is passed to the secrets check; reading the file is left to
    // login().
    bool hasLogin = exists(datadir::Path(p_.dataDir, datadir::kDeviceCred));
    add(check::secrets(hasLogin));
    add(login());
    releases();
    backend();
    clock();
    tunnels();
    add(pagePort());
    add(freeSpace());
    return std::move(lines_);
  }

 private:
  void add(Line l) { lines_.push_back(std::move(l)); }

  Line login() {
    auto d = creds::Load(datadir::Path(p_.dataDir, datadir::kDeviceCred));
    if (!d) {
      // No stored secret means the PC is unpaired, which is reported as a warning; any other load
      // error fails.
      if (base::Is(d.error(), secretstore::ErrNoSecret))
        return warn("device login", "none stored: this PC is not paired");
      // The store's and decoder's texts name files and causes, never the content.
      return fail("device login", d.error().message());
    }
    std::string detail = fmt::format("production {}, edge PC {}", d->ProductionID, d->EdgePCID);
    if (!d->Name.empty()) detail += " (" + d->Name + ")";
    return ok("device login", detail);
  }

  void releases() {
    // Kept for the manifest check and the updater below; an empty list fails this line but the run
    // goes on.
    keys_ = keys::Trusted();
    if (keys_.empty())
      add(fail("release keys", "no release key compiled in: nothing can be verified, so the agent won't start"));
    else
      add(ok("release keys", fmt::format("{} trusted", keys_.size())));

    const std::string folder = p_.baseURL + "/" + p_.channel;
    // Only a 200 answer is kept in facts_.host, so a non-200 status skips both the manifest check
    // and that source in clock().
    auto m = get(*client_, folder + "/manifest.json");
    if (!m) {
      add(fail("release host", m.error().message()));
    } else if (m->resp.status != 200) {
      add(fail("release host", fmt::format("GET {}: HTTP {}", folder + "/manifest.json", m->resp.status)));
    } else {
      add(ok("release host", p_.baseURL + " answers"));
      facts_.host = *m;
    }

    if (!facts_.host) {
      add(warn("manifest", "not checked: the release host did not answer"));
    } else if (auto sig = get(*client_, folder + "/manifest.json.sig"); !sig || sig->resp.status != 200) {
      add(fail("manifest", sig ? fmt::format("GET {}: HTTP {}", folder + "/manifest.json.sig", sig->resp.status)
                               : sig.error().message()));
    } else if (auto v = release::VerifyManifest(keys_, facts_.host->resp.body, sig->resp.body); !v) {
      add(fail("manifest", v.error().message()));
    } else if (v->Channel != p_.channel) {
      add(fail("manifest", fmt::format("update: manifest is for channel {}, not {}", base::Quote(v->Channel),
                                       base::Quote(p_.channel))));
    } else {
      add(ok("manifest", fmt::format("channel {}, version {}, signature verifies", p_.channel, v->Version)));
      facts_.manifest = *v;
    }

    update::Updater up;
    up.BaseURL = p_.baseURL;
    up.Channel = p_.channel;
    up.Keys = keys_;
    up.Dir = datadir::Path(p_.dataDir, datadir::kAgentDir);
    up.GOOS = std::string(datadir::GOOS());
    up.GOARCH = std::string(datadir::GOARCH());
    // With no agent, or one that fails Prepare, the installed version stays 0.0.0 for the update
    // comparison below.
    std::string installed = "0.0.0";
    if (!exists(up.AgentPath())) {
      add(warn("agent", "none installed yet"));
    } else if (auto prepared = up.Prepare(); !prepared) {
      add(fail("agent", prepared.error().message()));
    } else {
      installed = up.CurrentVersion();
      add(ok("agent", fmt::format("version {} verifies", installed)));
    }

    // Read whatever the manifest outcome, for the failed-version line at the end.
    std::string failed = up.FailedVersion();
    if (!facts_.manifest) {
      add(warn("update", "not checked: no verified manifest"));
    } else if (auto file = facts_.manifest->ForPrefix(up.GOOS, up.GOARCH, update::kAgentPrefix); !file) {
      add(warn("update", file.error().message()));
    } else {
      auto offered = release::ParseVersion(facts_.manifest->Version);
      auto have = release::ParseVersion(installed);
      // The result is up to date unless both versions parse and the offered one is strictly newer:
      // 1.2.0 offered with 1.2.0 installed gives ok.
      if (!offered || !have || offered->Compare(*have) <= 0)
        add(ok("update", fmt::format("up to date ({} offered)", facts_.manifest->Version)));
      else if (auto f = release::ParseVersion(failed); f && f->Compare(*offered) == 0)
        add(warn("update", fmt::format("{} is offered but was rolled back here; it is not installed again",
                                       facts_.manifest->Version)));
      else
        add(ok("update", fmt::format("{} is offered (installed {})", facts_.manifest->Version, installed)));
    }
    if (failed.empty())
      add(ok("failed version", "none"));
    else
      add(warn("failed version", failed + " was rolled back and is not offered again"));
  }

  void backend() {
    // Any answer shows the backend is there and carries its clock; the
    // pairing function takes only POST, so a GET starts nothing.
    auto b = get(*client_, p_.supabaseURL + "/functions/v1/pair-poll");
    // Any HTTP status counts as ok, even an error status; only a refused URL or a transport
    // failure fails.
    if (!b) {
      add(fail("backend", b.error().message()));
      return;
    }
    add(ok("backend", fmt::format("{} answers (HTTP {})", p_.supabaseURL, b->resp.status)));
    backendAnswer_ = *b;
  }

  void clock() {
    std::vector<std::string> parts;
    base::Duration worst{0};
    // Each source is a pointer to an optional answer, so a check that failed or was skipped has
    // nothing to compare and is passed over.
    for (auto [who, a] : {std::pair{"backend", &backendAnswer_}, {"release host", &facts_.host}}) {
      if (!*a || !(*a)->date) continue;
      // A positive offset means the remote clock is ahead of this one.
      base::Duration off = (*a)->date->Sub((*a)->asked);
      // The Date header counts whole seconds.
      if (off > -1s && off < 1s) off = base::Duration{0};
      // worst is the largest absolute offset: -90s from one source and +20s from the other gives
      // 90s, which warns.
      worst = std::max(worst, off < base::Duration{0} ? -off : off);
      parts.push_back(fmt::format("{} {}{}", who, off < base::Duration{0} ? "-" : "+",
                                  base::DurationText(std::chrono::round<std::chrono::seconds>(
                                      off < base::Duration{0} ? -off : off))));
    }
    if (parts.empty()) {
      add(warn("clock", "no Date header from the backend or the release host to compare with"));
      return;
    }
    std::string detail = "offset from the " + parts[0];
    if (parts.size() > 1) detail += ", from the " + parts[1];
    // Both limits are strict: an offset of exactly 60s is still ok.
    if (worst > kClockFail)
      add(fail("clock", detail + ": more than 10m0s off; pairing and sign-in fail until the clock is set"));
    else if (worst > kClockWarn)
      add(warn("clock", detail + ": more than 1m0s off"));
    else
      add(ok("clock", detail));
  }

  void tunnels() {
    const std::string path = datadir::Path(p_.dataDir, datadir::kTunnelConfig);
    std::optional<tunnelcfg::Config> cfg;
    // -no-tunnels overrides the settings file, which is then not read, so cfg stays empty.
    if (p_.noTunnels) {
      add(ok("tunnel settings", "tunnels are off on this PC (-no-tunnels)"));
    } else if (auto raw = base::ReadFile(path); !raw) {
      if (base::IsNotExist(raw.error()))
        add(ok("tunnel settings", "none: tunnels are off"));
      else
        add(fail("tunnel settings", raw.error().message()));
    } else if (auto c = base::json::Decode<tunnelcfg::Config>(*raw); !c) {
      // A file that reads but does not decode fails with its path and the decoder's text, and cfg
      // stays empty.
      add(fail("tunnel settings", path + ": " + c.error().message()));
    } else {
      cfg = *c;
      add(ok("tunnel settings", c->Enabled ? "on, login server " + c->LoginServer : "off"));
    }

    tunnel::CLI cli;
    // wanted is false both when tunnels are off and when the settings could not be read or
    // decoded.
    bool wanted = cfg && cfg->Enabled;
    if (!cli.Installed()) {
      if (wanted)
        add(fail("tailscale", cli.exe() + " not found, though tunnels are on"));
      else
        add(ok("tailscale", cli.exe() + " not installed (not needed)"));
      return;
    }
    // A tool that hangs must not hold the check up.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kAskTimeout, *base::SystemClock());
    auto st = cli.Status(ctx);
    cancel();
    if (!st) {
      add(fail("tailscale", st.error().message()));
      return;
    }
    std::string server = st->LoginServer.empty() ? "no login server" : "login server " + st->LoginServer;
    std::string detail = st->Joined ? fmt::format("joined as {}, {}", st->IP, server) : "not joined, " + server;
    // Being joined while unwanted warns only when settings were read; with -no-tunnels or a
    // missing or bad file it is ok.
    if (wanted && !st->Joined)
      add(warn("tailscale", detail + ", though tunnels are on"));
    else if (!wanted && st->Joined && cfg)
      add(warn("tailscale", detail + ", though tunnels are off"));
    else
      add(ok("tailscale", detail));
  }

  Line pagePort() {
    // The owner check's error text becomes this line's detail.
    if (base::Error err = window::VerifyPageOwner(window::kPagePort)) return fail("page port", err.message());
    return ok("page port", fmt::format("{} is served by the service", window::kPagePort));
  }

  Line freeSpace() {
    auto free = check::freeBytes(p_.dataDir);
    if (!free) return fail("free space", free.error().message());
    int64_t largest = 0;
    // largest is the biggest file offered for this OS and processor; it stays 0 without a verified
    // manifest or a matching file.
    if (facts_.manifest)
      for (const release::File& f : facts_.manifest->Files)
        if (f.OS == datadir::GOOS() && f.Arch == datadir::GOARCH()) largest = std::max(largest, f.Size);
    if (largest == 0) return ok("free space", mib(*free) + " free (no manifest to compare with)");
    std::string detail = fmt::format("{} free, the largest release file is {}", mib(*free), mib(largest));
    // The updater refuses a download that would leave less than kSpareRoom free.
    uint64_t need = static_cast<uint64_t>(largest) + update::kSpareRoom;
    // With a 100 MiB largest file, free space below 100 MiB plus kSpareRoom fails, and below 200
    // MiB plus kSpareRoom warns.
    if (*free < need)
      return fail("free space", detail + fmt::format(": the next update cannot be downloaded (updates keep {} free)",
                                                    mib(update::kSpareRoom)));
    // The new version is installed beside the one it replaces.
    if (*free < need + static_cast<uint64_t>(largest))
      return warn("free space", detail + ": little room beyond the next download");
    return ok("free space", detail);
  }

  const program& p_;
  const ServiceConfig& cfg_;
  const ServicePlatform& pl_;
  std::shared_ptr<base::http::Client> client_;
  std::vector<release::PublicKey> keys_;
  // Filled by releases() and backend(), and read by clock() and freeSpace().
  releaseFacts facts_;
  std::optional<answer> backendAnswer_;
  std::vector<Line> lines_;
};

// One check in the -json output, with status as "ok", "warn" or "fail".
struct lineRecord {
  std::string Name, Status, Detail;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("name", &lineRecord::Name), Field("status", &lineRecord::Status),
                           Field("detail", &lineRecord::Detail));
  }
};
// The -json output; ok is true only when no line failed.
struct report {
  bool OK = false;
  std::vector<lineRecord> Checks;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("ok", &report::OK), Field("checks", &report::Checks));
  }
};

}  // namespace

int runCheck(const program& p, const ServiceConfig& cfg, const ServicePlatform& pl,
             const std::vector<std::string>& args) {
  bool json = false;
  FlagSet flags("check");
  flags.Bool("json", &json, false, "print the results as one JSON object");
  // Help returns 0 and a flag error returns 2; both print the usage on stderr.
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::Help:
      std::fputs(flags.Usage().c_str(), stderr);
      return 0;
    case FlagSet::Outcome::Error:
      std::fprintf(stderr, "%s\n%s", flags.error().c_str(), flags.Usage().c_str());
      return 2;
    case FlagSet::Outcome::Ok:
      break;
  }
  // Every check runs before anything is printed.
  std::vector<Line> lines = checker(p, cfg, pl).run();
  bool failed = std::any_of(lines.begin(), lines.end(), [](const Line& l) { return l.level == Level::fail; });
  std::string out;
  if (json) {
    report r{.OK = !failed, .Checks = {}};
    for (const Line& l : lines) r.Checks.push_back({l.name, levelText(l.level), l.detail});
    out = base::json::Encode(r) + "\n";
  } else {
    // The level is padded to four characters so the names line up: "ok   device login: ...".
    for (const Line& l : lines) out += fmt::format("{:<4} {}: {}\n", levelText(l.level), l.name, l.detail);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  // Warnings alone still give 0.
  return failed ? 1 : 0;
}

}  // namespace launcher
