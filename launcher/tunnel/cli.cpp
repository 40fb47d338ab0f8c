/*
 * Drives the tunnel tool by running it as a child process and reading its output. Status runs
 * "status --json", then "ip -4" only when the backend state is "Running", then "debug prefs" for
 * the control URL, and fills in what it can. It fails only when the status command both fails and
 * prints nothing. Up and Logout each run one command and wrap any error with the command's name.
 */
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "launcher/tunnel/tunnel.h"

namespace tunnel {

namespace {

struct StatusJSON {
  std::string BackendState;
  static auto JsonFields() { return std::make_tuple(base::json::Field("BackendState", &StatusJSON::BackendState)); }
};

struct PrefsJSON {
  std::string ControlURL;
  static auto JsonFields() { return std::make_tuple(base::json::Field("ControlURL", &PrefsJSON::ControlURL)); }
};

}  // namespace

base::Result<tunnel::Status> CLI::Status(const base::Context& ctx) {
  const std::string tool = exe();
  base::CommandResult res;
  base::Error err = base::RunCommand(ctx, {tool, "status", "--json"}, {}, &res);
  // A failed command that did print something still goes on to decoding.
  if (err && res.out.empty()) return base::Fail(err);
  // A tool in trouble may still have said enough; what cannot be read stays empty.
  StatusJSON st;
  // DecodeInto returns an error on failure, and st is then reset so a partial decode leaves no
  // state behind.
  if (base::json::DecodeInto(res.out, st)) st = {};

  tunnel::Status out;
  // An exact, case-sensitive match; any other state, including an empty one, is not joined.
  out.Joined = st.BackendState == "Running";
  if (out.Joined) {
    base::CommandResult ip;
    if (!base::RunCommand(ctx, {tool, "ip", "-4"}, {}, &ip)) {
      std::string_view first = ip.out;
      first = first.substr(0, first.find('\n'));
      out.IP = std::string(base::TrimSpace(first));
    }
  }
  base::CommandResult prefs;
  if (!base::RunCommand(ctx, {tool, "debug", "prefs"}, {}, &prefs)) {
    PrefsJSON p;
    if (!base::json::DecodeInto(prefs.out, p)) {
      while (!p.ControlURL.empty() && p.ControlURL.back() == '/') p.ControlURL.pop_back();
      out.LoginServer = p.ControlURL;
    }
  }
  return out;
}

base::Error CLI::Up(const base::Context& ctx, const std::string& loginServer, const std::string& keyFile,
                    const std::string& hostname) {
  // Each value is passed as its own argument, and the key is given as a file path rather than on
  // the command line.
  base::Error err = base::RunCommand(ctx, {exe(), "up", "--reset", "--login-server", loginServer,
                                           "--auth-key=file:" + keyFile, "--hostname", hostname,
                                           "--accept-dns=false", "--accept-routes=false", "--unattended"});
  if (err) return base::Wrap(err, "tailscale up");
  return {};
}

base::Error CLI::Logout(const base::Context& ctx) {
  if (base::Error err = base::RunCommand(ctx, {exe(), "logout"})) return base::Wrap(err, "tailscale logout");
  return {};
}

}  // namespace tunnel
