// Tailnet membership: the backend call that hands out pre-authorisation keys
// (KeyClient), the driver of the Tailscale command-line tool (CLI, behind the
// Tailscale interface) and the reconciler that brings the tool in line with
// the production's tunnel settings (Manager).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "shared/creds/creds.h"
#include "shared/secretstore/secretstore.h"

namespace tunnel {

// The backend has no key for this PC yet (it answered 404 or 409). Compare
// with base::Is. Text "tunnel: no pre-auth key for this PC yet".
extern const base::Error ErrNoPreAuthKey;

// ---- key client -----------------------------------------------------------------

// Asks the backend project for a one-time pre-authorisation key: a password
// sign-in with the device login, then the database function
// device_tunnel_key under the token it gave. The token is kept in memory and
// used again until kTokenMargin before the end of the life the sign-in gave
// it, so a PC that waits for a key signs in about once an hour, not at every
// pass; a token the function refuses (401) is dropped and the sign-in made
// again at once. Used by one task at a time.
class KeyClient {
 public:
  struct Options {
    // The client to use; when absent each request gets a fresh one with a
    // 30-second limit and the outbound redirect rule. Must be safe for
    // concurrent use.
    std::shared_ptr<base::http::Client> HTTP;
    // Time source for the token's life; unset: base::SystemClock().
    std::shared_ptr<base::Clock> Clock;
  };
  // SupabaseURL, AnonKey, Email and Password of device are used.
  explicit KeyClient(creds::Device device, Options opts = {});

  // The key. Errors: the outbound URL check's error for a project URL that
  // may not be used (before any request); a transport or reply-decoding error
  // unchanged; "tunnel: device sign-in failed: HTTP %d"; "tunnel: not allowed
  // (tunnels off for this production, or the PC was revoked)" for a 403;
  // ErrNoPreAuthKey for a 404 or 409; "tunnel: device_tunnel_key: HTTP %d"
  // for anything else, a 2xx without a key included.
  base::Result<std::string> Fetch(const base::Context& ctx);

 private:
  struct Reply {
    int status = 0;
    base::Error err;
  };
  // POSTs body (JSON text) to url; decode, when set, reads a 2xx reply.
  Reply post(const base::Context& ctx, const std::string& url, std::string_view bearer, const std::string& body,
             const std::function<base::Error(std::string_view)>& decode) const;
  // A token from the cache, or from a new sign-in.
  base::Result<std::string> token(const base::Context& ctx, const std::string& project);

  creds::Device device_;
  std::shared_ptr<base::http::Client> http_;  // null: a fresh one per request
  std::shared_ptr<base::Clock> clock_;
  std::string token_;           // empty: none kept
  base::SteadyTime tokenUntil_;  // used while the steady clock is before this
};

// A kept token is given up this long before its end.
inline constexpr base::Duration kTokenMargin = std::chrono::minutes(5);

// ---- Tailscale tool -------------------------------------------------------------

// What a status query found out.
struct Status {
  bool Joined = false;      // the tool's backend state is "Running"
  std::string LoginServer;  // the coordination server it is set to, no trailing "/"; may be empty
  std::string IP;           // its first tailnet IPv4 address; empty when not joined or unknown

  bool operator==(const Status&) const = default;
};

// The operations of the Tailscale tool that the reconciler needs.
class Tailscale {
 public:
  virtual ~Tailscale() = default;
  // Installs the tool from an installer package.
  virtual base::Error Install(const base::Context& ctx, const std::string& installer) = 0;
  // true when the tool's executable exists.
  virtual bool Installed() const = 0;
  // Leaves the tailnet.
  virtual base::Error Logout(const base::Context& ctx) = 0;
  // The tool's state; fails only when the tool told nothing at all.
  virtual base::Result<tunnel::Status> Status(const base::Context& ctx) = 0;
  // Joins the tailnet at loginServer with the key in keyFile under hostname.
  virtual base::Error Up(const base::Context& ctx, const std::string& loginServer, const std::string& keyFile,
                         const std::string& hostname) = 0;
};

// Drives the tool by running it as a child process per operation, bound to
// the operation's context (killed when it ends), with its arguments as a list,
// never through a shell. No time limit of its own; nothing is retried.
class CLI final : public Tailscale {
 public:
  explicit CLI(std::string exe = "") : Exe(std::move(exe)) {}

  // Full path of the tool; empty means the platform's default.
  std::string Exe;

  // Exe, or the default: on Linux "$ProgramFiles/Tailscale/tailscale" when
  // ProgramFiles is set, else "/usr/bin/tailscale"; on Windows
  // "%ProgramFiles%\Tailscale\tailscale.exe".
  std::string exe() const;

  // On Linux: "dpkg --install <installer>", dpkg found through PATH.
  // Error "dpkg: <cause>". On Windows: "msiexec.exe /i <installer> /quiet
  // /norestart TS_UNATTENDEDMODE=always", msiexec found through the search
  // path. Error "msiexec: <cause>".
  base::Error Install(const base::Context& ctx, const std::string& installer) override;
  bool Installed() const override;
  // "logout". Error "tailscale logout: <cause>".
  base::Error Logout(const base::Context& ctx) override;
  // "status --json", then "ip -4" when joined, then "debug prefs". Only a
  // status command that failed without printing anything fails the query.
  base::Result<tunnel::Status> Status(const base::Context& ctx) override;
  // "up --reset --login-server <url> --auth-key=file:<keyFile> --hostname
  // <name> --accept-dns=false --accept-routes=false --unattended".
  // Error "tailscale up: <cause>".
  base::Error Up(const base::Context& ctx, const std::string& loginServer, const std::string& keyFile,
                 const std::string& hostname) override;
};

// ---- reconciler -----------------------------------------------------------------

// true when loginServer is, byte for byte, one of the login servers this
// build may join (the build setting's ';'-separated list).
bool Allowed(std::string_view loginServer);

// Writes key into a fresh ".tskey-*" file (0600) in dataDir for the tool to
// read while it joins, and returns its full path. The caller removes it.
base::Result<std::string> writeKeyFile(const std::string& dataDir, std::string_view key);

// One reconciliation pass per Reconcile: installs the tool when tunnels are
// on and it is missing, joins the configured tailnet with a one-time key,
// leaves a tailnet that is not the configured one, logs out when tunnels are
// off, and reports the outcome in "tunnel-state.json". Run every pass of one
// Manager from one task.
struct Manager {
  std::string DataDir;
  std::string Hostname;  // the PC's name in the tailnet
  std::shared_ptr<Tailscale> Driver;
  // A verified installer package whose file name begins with prefix.
  std::function<base::Result<std::string>(const base::Context&, std::string_view prefix)> FetchInstaller;
  // A fresh pre-authorisation key; may be absent.
  std::function<base::Result<std::string>(const base::Context&)> FetchKey;
  // "tunnel.key": a key delivered at pairing, offered to the tool once.
  secretstore::File KeyFile;
  bool NoTunnels = false;  // never join, whatever the production says
  // Receives the refusal, the tunnels-off message and state-write errors;
  // when absent they go to the process logger.
  std::function<void(std::string_view line)> Logf;
  // The last refused login server, so each is reported once per Manager.
  std::string refused;
  // What the pass last learnt from the tool, while it has changed nothing
  // since: the state report then needs no second round of queries.
  std::optional<Status> seen;

  // One pass, then the state report. Returns the pass's error.
  base::Error Reconcile(const base::Context& ctx);

  // The decision procedure of one pass.
  base::Error reconcile(const base::Context& ctx);
  // The stored key if there is one, else a fetched one, else ErrNoPreAuthKey.
  base::Result<std::string> key(const base::Context& ctx);
  void logf(std::string_view line) const;
};

}  // namespace tunnel
