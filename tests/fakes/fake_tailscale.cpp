// A stand-in for the Tailscale command-line tool, and for the system's
// package installer (dpkg, msiexec) installing its package. It keeps its whole state in the JSON file named by
// the environment variable FAKE_TAILSCALE_STATE, or else in
// fake-tailscale.json beside the program (a service starts it with an
// environment of its own), records every command line there, and can be told
// through that file to fail or to hang.
//
// As "tailscale" (any name but the installer's):
//   status --json   {"Version":..,"BackendState":..,"TailscaleIPs":[..]}
//   ip -4           the address and a line break; exit 1 when not running
//   debug prefs     {"ControlURL":..,"WantRunning":..,"Hostname":..}
//   up [flags]      reads the key from --auth-key=file:<path>, joins
//   logout          leaves the tailnet
// As "dpkg" (a link or copy of that name, put first in PATH):
//   --install <package>   places a link to this program at
//                         $ProgramFiles/Tailscale/tailscale
// As "msiexec.exe" (a copy of that name, put first in PATH):
//   /i <package> ...      places a copy of this program at
//                         %ProgramFiles%\Tailscale\tailscale.exe, or below
//                         %FAKE_TAILSCALE_PROGRAM_FILES% when that is set
//
// State file members (all optional):
//   backend_state   "Running", "NeedsLogin", "Stopped", ... ("NoState" when empty)
//   control_url     the coordination server the tool is set to
//   ip              the address held in the tailnet (a join picks 100.64.0.1 when empty)
//   hostname        set by up
//   replies         {"<command>": {"exit":N,"out":"..","err":".."}}: answer the
//                   command ("status", "ip", "debug", "up", "logout",
//                   "dpkg", "msiexec")
//                   with this instead, leaving the state as it is
//   hang            ["<command>", ...]: block until killed
//   hang_fifo       a FIFO (a named pipe on Windows) that receives one line
//                   once a command hangs
//   accept_keys     keys that up accepts; when empty, any non-empty key
//   calls           [{"args":[..],"key":".."}]: every command line (without
//                   the program name), with the key that up read
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "tests/fakes/fake_tailscale.h"

namespace fake_tailscale {

void Die(int code, const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::exit(code);
}

}  // namespace fake_tailscale

namespace {

struct Reply {
  int Exit = 0;
  std::string Out;
  std::string Err;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("exit", &Reply::Exit), Field("out", &Reply::Out), Field("err", &Reply::Err));
  }
};

struct Call {
  std::vector<std::string> Args;
  std::string Key;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("args", &Call::Args), Field("key", &Call::Key, base::json::OmitEmpty));
  }
};

struct State {
  std::string BackendState;
  std::string ControlURL;
  std::string IP;
  std::string Hostname;
  std::map<std::string, Reply> Replies;
  std::vector<std::string> Hang;
  std::string HangFifo;
  std::vector<std::string> AcceptKeys;
  std::vector<Call> Calls;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::make_tuple(Field("backend_state", &State::BackendState, OmitEmpty),
                           Field("control_url", &State::ControlURL, OmitEmpty), Field("ip", &State::IP, OmitEmpty),
                           Field("hostname", &State::Hostname, OmitEmpty),
                           Field("replies", &State::Replies, OmitEmpty), Field("hang", &State::Hang, OmitEmpty),
                           Field("hang_fifo", &State::HangFifo, OmitEmpty),
                           Field("accept_keys", &State::AcceptKeys, OmitEmpty), Field("calls", &State::Calls));
  }
};

using fake_tailscale::Die;

void Print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

std::string Quoted(std::string_view s) {
  std::string out;
  base::json::AppendString(out, s);
  return out;
}

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)), lock_(path_ + ".lock") {
    // Commands may overlap (a hung one and the next); each read-modify-write is whole.
    auto text = base::ReadFile(path_);
    if (text && !text->empty()) {
      if (base::Error err = base::json::DecodeInto(*text, state)) Die(3, "fake-tailscale: state: " + err.message());
    } else if (!text && !base::IsNotExist(text.error())) {
      Die(3, "fake-tailscale: " + text.error().message());
    }
  }
  // Written whole and moved into place, without a flush: tests read it back
  // on the same machine, and flushing every command would slow them down.
  void Save() {
    std::string tmp = path_ + ".tmp";
    std::string data = base::json::Encode(state);
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) Die(3, "fake-tailscale: cannot write " + tmp);
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok || !fake_tailscale::MoveOnto(tmp, path_)) Die(3, "fake-tailscale: cannot write " + path_);
  }
  void Unlock() { lock_.Release(); }

  State state;

 private:
  std::string path_;
  fake_tailscale::FileLock lock_;
};

// Hangs until killed, after telling the test that it got here.
[[noreturn]] void Hang(Store& store) {
  std::string fifo = store.state.HangFifo;
  store.Unlock();
  if (!fifo.empty()) {
    if (FILE* f = std::fopen(fifo.c_str(), "wb")) {
      std::fputs("hung\n", f);
      std::fclose(f);
    }
  }
  fake_tailscale::SleepForever();
}

// Flags as "--name value" or "--name=value"; the key comes from a file with "file:".
int Up(State& s, Call& call, const std::vector<std::string>& args) {
  static const std::vector<std::string> kValued = {"--login-server", "--auth-key", "--hostname"};
  static const std::vector<std::string> kBool = {"--reset", "--accept-dns", "--accept-routes", "--unattended"};
  std::map<std::string, std::string> v;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string a = args[i];
    std::string name = a, value;
    bool hasValue = false;
    if (size_t eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    if (std::find(kValued.begin(), kValued.end(), name) != kValued.end()) {
      if (!hasValue) {
        if (i + 1 >= args.size()) Die(2, "flag needs an argument: " + name);
        value = args[++i];
      }
    } else if (std::find(kBool.begin(), kBool.end(), name) != kBool.end()) {
      if (!hasValue) value = "true";
      if (value != "true" && value != "false") Die(2, "invalid boolean value for " + name);
    } else {
      Die(2, "flag provided but not defined: " + name);
    }
    v[name] = value;
  }
  std::string key = v["--auth-key"];
  if (key.starts_with("file:")) {
    auto text = base::ReadFile(key.substr(5));
    if (!text) Die(1, "reading auth key: " + text.error().message());
    key = std::string(base::TrimSpace(*text));
  }
  call.Key = key;
  bool accepted = !key.empty() && (s.AcceptKeys.empty() || std::find(s.AcceptKeys.begin(), s.AcceptKeys.end(), key) !=
                                                                 s.AcceptKeys.end());
  if (!accepted) {
    std::fprintf(stderr, "backend error: invalid key: unable to validate API key\n");
    return 1;
  }
  s.BackendState = "Running";
  s.ControlURL = v.contains("--login-server") ? v["--login-server"] : "https://controlplane.tailscale.com";
  if (s.IP.empty()) s.IP = "100.64.0.1";
  s.Hostname = v["--hostname"];
  return 0;
}

int Tool(State& s, Call& call, const std::vector<std::string>& args) {
  if (args.empty()) Die(2, "fake-tailscale: no command");
  const std::string& cmd = args[0];
  bool running = s.BackendState == "Running";
  if (cmd == "status") {
    if (args.size() != 2 || args[1] != "--json") Die(2, "fake-tailscale: only status --json");
    std::string out = "{\"Version\":\"1.0.0-fake\",\"BackendState\":" +
                      Quoted(s.BackendState.empty() ? "NoState" : s.BackendState) + ",\"TailscaleIPs\":[";
    if (running && !s.IP.empty()) out += Quoted(s.IP) + ",\"fd7a:115c:a1e0::1\"";
    out += "]}\n";
    Print(out);
    return 0;
  }
  if (cmd == "ip") {
    if (args.size() != 2 || args[1] != "-4") Die(2, "fake-tailscale: only ip -4");
    if (!running || s.IP.empty()) {
      std::fprintf(stderr, "no current Tailscale IPs; state: %s\n", s.BackendState.c_str());
      return 1;
    }
    Print(s.IP + "\n");
    return 0;
  }
  if (cmd == "debug") {
    if (args.size() != 2 || args[1] != "prefs") Die(2, "fake-tailscale: only debug prefs");
    Print("{\n  \"ControlURL\": " + Quoted(s.ControlURL) + ",\n  \"WantRunning\": " + (running ? "true" : "false") +
          ",\n  \"Hostname\": " + Quoted(s.Hostname) + "\n}\n");
    return 0;
  }
  if (cmd == "up") return Up(s, call, args);
  if (cmd == "logout") {
    if (args.size() != 1) Die(2, "fake-tailscale: logout takes no arguments");
    s.BackendState = "NeedsLogin";
    s.IP.clear();
    return 0;
  }
  Die(2, "fake-tailscale: unknown command " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("FAKE_TAILSCALE_STATE");
  std::string path = env && *env ? std::string(env)
                                 : base::JoinPath(base::DirName(fake_tailscale::SelfPath()), "fake-tailscale.json");
  const std::string installer = fake_tailscale::InstallerName(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string cmd = !installer.empty() ? installer : (args.empty() ? "" : args[0]);

  Store store(path);
  State& s = store.state;
  s.Calls.push_back(Call{.Args = installer.empty() ? std::vector<std::string>{} : std::vector<std::string>{installer}});
  Call& call = s.Calls.back();
  call.Args.insert(call.Args.end(), args.begin(), args.end());

  if (std::find(s.Hang.begin(), s.Hang.end(), cmd) != s.Hang.end()) {
    store.Save();
    Hang(store);
  }
  if (auto it = s.Replies.find(cmd); it != s.Replies.end()) {
    Reply r = it->second;
    store.Save();
    Print(r.Out);
    std::fputs(r.Err.c_str(), stderr);
    return r.Exit;
  }
  // Parse errors (Die) end the program before the call is saved; record it first.
  store.Save();
  int code = !installer.empty() ? fake_tailscale::Install(args, s.BackendState) : Tool(s, call, args);
  store.Save();
  return code;
}
