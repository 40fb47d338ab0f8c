#include "demo/cloud/cloud.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>

#include "base/context.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "launcher/datadir/datadir.h"
#include "shared/creds/creds.h"
#include "shared/tunnelcfg/tunnelcfg.h"
#include "tests/fakes/http_server.h"
#include "tests/fakes/key_service.h"
#include "tests/fakes/pairing_service.h"
#include "tests/fakes/release_host.h"

namespace democloud {

namespace assets {
// Returns the bytes of a built-in web asset for a path below the root, or nothing; handle()
// answers 404 when nothing comes back.
std::optional<std::string_view> Lookup(std::string_view name);
}

namespace {

using namespace std::chrono_literals;
using fakes::HttpRequest;
using fakes::HttpResponse;

// Must equal the mark the demo agent looks for at the start of its executable's last line; publish
// appends it followed by the JSON trailer.
constexpr std::string_view kTrailerMark = "HALVORA-DEMO-AGENT ";
// The only channel publish writes to, and the channel an update command gets when the dashboard
// names none.
constexpr std::string_view kChannel = "stable";
// Longest time a /api/state request with since= waits for a change before answering with the
// serial it already has.
constexpr auto kLongPoll = 20s;
// The demo agent polls about once a second, so this allows a few missed polls before the page
// shows the agent as stopped.
constexpr auto kAgentQuiet = 5s;  // an agent not heard from for longer counts as not running
// event() keeps only this many, newest first.
constexpr size_t kEvents = 30;

// ---- records ----------------------------------------------------------------------------

struct Published {
  std::string Version;
  std::string Kind;  // "good", "broken", "tampered"
  // When the release was recorded, after its files were put on the release host.
  base::Time At;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("version", &Published::Version), Field("kind", &Published::Kind),
                           Field("at", &Published::At));
  }
};

// "cloud.json": what the cloud knows besides the login.
struct Saved {
  // One entry per successful publish, in order; its size numbers the next version (three entries
  // give 1.3.0).
  std::vector<Published> Releases;
  // Set by pair(), cleared by a revoke command.
  bool Paired = false;
  bool Tunnels = false;
  // Compared in load() with the key the release tool derives now; a mismatch stops the cloud from
  // starting.
  std::string ReleaseKey;  // the public key the releases are signed with
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("published", &Saved::Releases), Field("paired", &Saved::Paired),
                           Field("tunnels", &Saved::Tunnels), Field("release_key", &Saved::ReleaseKey));
  }
};

// "login.json" (0600): the device login handed out at pairing and the tunnel
// key the backend hands that login.
struct Secrets {
  // The credentials pairing hands to the PC; load() rewrites its backend URL and anon key on every
  // start.
  creds::Device Login;
  // Made once with a random suffix and given to the key service at construction.
  std::string TunnelKey;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("login", &Secrets::Login), Field("tunnel_key", &Secrets::TunnelKey));
  }
};

// Decodes the body each agent poll sends; its fields and names match the agent's Report.
struct AgentReport {
  std::string Version;
  int64_t Pid = 0;
  tunnelcfg::State Tunnel;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("version", &AgentReport::Version), Field("pid", &AgentReport::Pid),
                           Field("tunnel", &AgentReport::Tunnel));
  }
};

struct Command {
  std::string Kind;
  std::string Channel;
  static auto JsonFields() {
    using base::json::Field;
    // OmitEmpty drops the channel from every command but update, the only one that sets it.
    return std::make_tuple(Field("kind", &Command::Kind), Field("channel", &Command::Channel, base::json::OmitEmpty));
  }
};

struct PollReply {
  std::vector<Command> Commands;
  static auto JsonFields() { return std::make_tuple(base::json::Field("commands", &PollReply::Commands)); }
};

struct PairBody {
  std::string Code;
  static auto JsonFields() { return std::make_tuple(base::json::Field("code", &PairBody::Code)); }
};

struct PublishBody {
  std::string Kind;
  static auto JsonFields() { return std::make_tuple(base::json::Field("kind", &PublishBody::Kind)); }
};

struct CommandBody {
  std::string Command;
  std::string Channel;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("command", &CommandBody::Command), Field("channel", &CommandBody::Channel));
  }
};

// At holds the clock time only, as Now() returns it.
struct Event {
  std::string At;
  std::string Text;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("at", &Event::At), Field("text", &Event::Text));
  }
};

// SeenMsAgo counts from the last poll; Running is true while that is at most kAgentQuiet.
struct AgentView {
  std::string Version;
  int64_t Pid = 0;
  int64_t SeenMsAgo = 0;
  bool Running = false;
  tunnelcfg::State Tunnel;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("version", &AgentView::Version), Field("pid", &AgentView::Pid),
                           Field("seen_ms_ago", &AgentView::SeenMsAgo), Field("running", &AgentView::Running),
                           Field("tunnel", &AgentView::Tunnel));
  }
};

// Serial is what the page sends back as since= to wait for the next change; Agent stays out of the
// JSON until some agent has polled.
struct StateView {
  int64_t Serial = 0;
  bool Paired = false;
  std::string Production;
  std::string EdgePC;
  int64_t PairingCodes = 0;
  std::optional<AgentView> Agent;
  bool Tunnels = false;
  std::vector<std::string> Pending;
  std::vector<Published> Releases;
  std::string NextVersion;
  std::vector<Event> Events;
  std::string PairingPage;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::make_tuple(Field("serial", &StateView::Serial), Field("paired", &StateView::Paired),
                           Field("production", &StateView::Production), Field("edge_pc", &StateView::EdgePC),
                           Field("pairing_codes", &StateView::PairingCodes),
                           Field("agent", &StateView::Agent, OmitEmpty), Field("tunnels", &StateView::Tunnels),
                           Field("pending", &StateView::Pending), Field("published", &StateView::Releases),
                           Field("next_version", &StateView::NextVersion), Field("events", &StateView::Events),
                           Field("pairing_page", &StateView::PairingPage));
  }
};

// ---- helpers ----------------------------------------------------------------------------

std::string RandomHex(size_t bytes) {
  // Each byte takes the low eight bits of one random_device draw, so RandomHex(16) yields 32 hex
  // digits.
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

HttpResponse Json(int status, std::string body) { return fakes::Text(status, std::move(body), "application/json"); }

HttpResponse JsonError(int status, std::string_view message) {
  // Builds {"error":"..."}, with AppendString quoting and escaping the message.
  std::string body = R"({"error":)";
  base::json::AppendString(body, message);
  return Json(status, body + "}");
}

// What people type: lower case, blanks, the dash left out.
std::string NormalizeCode(std::string_view in) {
  std::string out;
  for (char c : in) {
    // Keeps letters and digits only, upper-cased: " ab12 cd-34 " becomes "AB12CD34".
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Only an eight-character result gets the dash back ("AB12-CD34"); other lengths are returned
  // without one.
  if (out.size() == 8) out.insert(4, "-");
  return out;
}

// Picks the type by file suffix; anything unlisted is served as octet-stream.
std::string ContentType(std::string_view name) {
  if (base::HasSuffix(name, ".html")) return "text/html; charset=utf-8";
  if (base::HasSuffix(name, ".css")) return "text/css; charset=utf-8";
  if (base::HasSuffix(name, ".js")) return "text/javascript; charset=utf-8";
  if (base::HasSuffix(name, ".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::string Now() {
  std::string p = base::LogPrefix();  // "YYYY/MM/DD HH:MM:SS "
  // Characters 11 to 18 of the prefix are the HH:MM:SS clock time; a shorter prefix is returned
  // whole.
  return p.size() >= 20 ? p.substr(11, 8) : p;
}

}  // namespace

// ---- the cloud ---------------------------------------------------------------------------

struct Cloud::Impl {
  Options opts;
  // All four are set from opts.dir at the start of load().
  std::string savedPath, secretsPath, releasesDir, workDir;

  Secrets secrets;
  std::unique_ptr<fakes::PairingService> pairing;
  std::unique_ptr<fakes::KeyService> keys;
  std::unique_ptr<fakes::ReleaseHost> releases;
  std::unique_ptr<fakes::HttpServer> backend;  // the project's one address, in front of pairing and keys
  std::unique_ptr<fakes::HttpServer> web;
  // Used only by forward(), for the pairing and key services behind the backend address.
  base::http::Client inner{{.timeout = 60s}};

  // Held for the whole of publish, across the slow tool runs, so mu stays free for pages and polls
  // meanwhile.
  std::mutex publishMu;  // one publication at a time; taken before mu

  // Guards every member below it; the services and servers above are reached without it, except
  // where a caller holds it around a call.
  mutable std::mutex mu;
  // Woken by changed() and by the destructor; state() waits on it.
  std::condition_variable cv;
  bool stopping = false;
  // Starts at 1, so a request with since=0 answers at once, while since=1 waits for the first
  // change.
  int64_t serial = 1;
  Saved saved;
  std::deque<Event> events;
  std::vector<Command> pending;
  // Empty until the first agent poll; afterwards the last report, kept even when the agent stops.
  std::optional<AgentReport> agent;
  std::chrono::steady_clock::time_point agentSeen;

  // Under mu: records a change that pages waiting on the state should see.
  void changed() {
    // Every change raises serial, so any page waiting with an older since= wakes and sees serial >
    // since.
    ++serial;
    cv.notify_all();
  }

  // Under mu.
  void event(std::string text) {
    base::Log("demo cloud: " + text);
    // Newest first; beyond kEvents the oldest falls off the back.
    events.push_front(Event{Now(), std::move(text)});
    if (events.size() > kEvents) events.pop_back();
    changed();
  }

  // Under mu.
  base::Error save() const {
    // Replaces cloud.json in one step, readable by all; callers only log a failure, so the
    // in-memory state goes on regardless.
    return base::WriteFileAtomic(savedPath, base::json::Encode(saved) + "\n", {.prefix = ".cloud-", .mode = 0644});
  }

  // Under mu.
  std::string nextVersion() const { return fmt::format("1.{}.0", saved.Releases.size()); }

  void load();
  base::Result<std::string> publish(const std::string& kind);
  HttpResponse forward(const HttpRequest& req);
  HttpResponse handle(const HttpRequest& req);
  HttpResponse state(const HttpRequest& req);
  HttpResponse pair(const HttpRequest& req);
  HttpResponse command(const HttpRequest& req);
  HttpResponse agentPoll(const HttpRequest& req);
};

// Needs opts filled in; sets the paths, reads both files, checks the release key and writes
// login.json back, throwing on any failure.
void Cloud::Impl::load() {
  savedPath = base::JoinPath(opts.dir, "cloud.json");
  secretsPath = base::JoinPath(opts.dir, "login.json");
  releasesDir = base::JoinPath(opts.dir, "releases");
  workDir = base::JoinPath(opts.dir, "work");
  // The data folder must exist before the files are read and written below.
  if (base::Error err = base::MkdirAll(opts.dir)) throw std::runtime_error(err.message());

  // A missing cloud.json means a fresh start with default state; any other read error or
  // undecodable JSON stops the cloud.
  if (auto data = base::ReadFile(savedPath)) {
    auto s = base::json::Decode<Saved>(*data);
    if (!s) throw std::runtime_error(savedPath + ": " + s.error().message());
    saved = *s;
  } else if (!base::IsNotExist(data.error())) {
    throw std::runtime_error(data.error().message());
  }

  // The backend server listens on this port; logins carry it as their project URL.
  const std::string backendURL = fmt::format("http://127.0.0.1:{}", opts.backendPort);
  if (auto data = base::ReadFile(secretsPath)) {
    auto s = base::json::Decode<Secrets>(*data);
    if (!s) throw std::runtime_error(secretsPath + ": " + s.error().message());
    secrets = *s;
  } else if (!base::IsNotExist(data.error())) {
    throw std::runtime_error(data.error().message());
  } else {
    // A login of this demo's own: the key service accepts exactly this
    // email and password, as the backend accepts the device account.
    secrets.Login = creds::Device{.ProductionID = "prod-demo",
                                  .EdgePCID = "edge-demo",
                                  .SupabaseURL = backendURL,
                                  .AnonKey = opts.anonKey,
                                  .Email = "edge-demo@devices.halvora.example",
                                  .Password = "demo-" + RandomHex(16),
                                  .StageID = "",
                                  .Name = "Demo edge PC"};
    secrets.TunnelKey = "tskey-auth-demo-" + RandomHex(12);
  }
  // Releases signed with another key than the launcher trusts now (the
  // build folder was made anew) can't be installed: say so instead of
  // letting every check fail.
  base::CommandResult pub;
  // Asks the release tool for the public key of the signing key file; the error shown prefers the
  // tool's own stderr over the command error.
  if (base::Error err = base::RunCommand(base::Context(), {opts.releaseTool, "pub", opts.releaseKey}, {}, &pub))
    throw std::runtime_error("the release key " + opts.releaseKey + ": " +
                             std::string(base::TrimSpace(pub.err.empty() ? err.message() : pub.err)));
  std::string key(base::TrimSpace(pub.out));
  if (!saved.ReleaseKey.empty() && saved.ReleaseKey != key)
    throw std::runtime_error("the releases in " + opts.dir +
                             " are signed with another key than this build's; start afresh (./dev run --fresh)");
  // Recorded here and written to cloud.json by the next save().
  saved.ReleaseKey = key;

  // New ports or a new key reach the logins handed out from now on.
  secrets.Login.SupabaseURL = backendURL;
  secrets.Login.AnonKey = opts.anonKey;
  // login.json is rewritten on every start so that it holds the URL and anon key set just above.
  if (base::Error err = base::WriteFileAtomic(secretsPath, base::json::Encode(secrets) + "\n", {.prefix = ".login-"}))
    throw std::runtime_error(err.message());
}

base::Result<std::string> Cloud::Impl::publish(const std::string& kind) {
  // Checked before any lock; the "publish: kind" prefix is what handle() turns into a 400.
  if (kind != "good" && kind != "broken" && kind != "tampered")
    return base::Fail(base::Error("publish: kind " + base::Quote(kind) + " is not good, broken or tampered"));
  // Holding publishMu until the end means no two publishes can read the same nextVersion, since
  // Releases grows only further down in this method.
  std::lock_guard publishing(publishMu);
  std::string version;
  {
    std::lock_guard lock(mu);
    version = nextVersion();
  }

  // The release file: the demo agent with its trailer.
  auto exe = base::ReadFile(opts.agentExe, 200u << 20);
  if (!exe) return base::Fail(base::Wrap(exe.error(), "publish: the demo agent"));
  // For a broken 1.2.0 the trailer is {"version":"1.2.0","exit_after_s":1,"build":"signed"}.
  std::string trailer = R"({"version":")" + version + R"(")";
  if (kind == "broken") trailer += R"(,"exit_after_s":1)";
  trailer += R"(,"build":"signed"})";
  // The trailing newline makes the trailer the file's last complete line, which the agent needs to
  // accept it.
  std::string content = *exe + "\n" + std::string(kTrailerMark) + trailer + "\n";

  // A work folder per version, cleared first so leftovers from a failed run of the same version
  // can't mix in.
  const std::string work = base::JoinPath(workDir, version);
  const std::string name(datadir::AgentFileName());
  const std::string file = base::JoinPath(work, name);
  const std::string manifest = base::JoinPath(work, "manifest.json");
  const std::string channelDir = base::JoinPath(releasesDir, kChannel);
  if (base::Error err = base::RemoveAll(work)) return base::Fail(err);
  if (base::Error err = base::MkdirAll(work)) return base::Fail(err);
  struct Cleanup {
    std::string dir;
    // Removes the work folder on every return from here on, success or failure.
    ~Cleanup() { base::RemoveAll(dir); }
  } cleanup{work};
  // Executable mode, as the agent is started from this file once installed.
  if (base::Error err = base::WriteFileAtomic(file, content, {.prefix = ".release-", .mode = 0755}))
    return base::Fail(err);
  // The tool works on a copy of the channel's manifest, which replaces the
  // served one only once it is signed.
  if (auto current = base::ReadFile(base::JoinPath(channelDir, "manifest.json"))) {
    if (base::Error err = base::WriteFileAtomic(manifest, *current, {.mode = 0644})) return base::Fail(err);
  }

  // Path on the release host, such as stable/1.0.0/<agent file name>.
  const std::string rel = std::string(kChannel) + "/" + version + "/" + name;
  // The publication time cut to whole seconds.
  const std::string published = base::Time::Unix(base::Time::Now().UnixSeconds(), 0).UTC().Format();
  // add must come before sign: add writes the file's entry into the copied manifest, sign then
  // signs that manifest into manifest.json.sig.
  std::vector<std::vector<std::string>> steps = {
      {opts.releaseTool, "add", "-key", opts.releaseKey, "-manifest", manifest, "-os", std::string(datadir::GOOS()),
       "-arch", std::string(datadir::GOARCH()), "-url", releases->URL(rel), "-releases", releases->BaseURL(), "-name",
       name, "-channel", std::string(kChannel), "-version", version, "-published-at", published, file},
      {opts.releaseTool, "sign", "-key", opts.releaseKey, manifest},
  };
  // The first failing step ends the publish; its message prefers the tool's stderr.
  for (const auto& argv : steps) {
    base::CommandResult res;
    if (base::Error err = base::RunCommand(base::Context(), argv, {}, &res)) {
      std::string why(base::TrimSpace(res.err));
      return base::Fail(base::Error("publish: halvora-release " + argv[1] + ": " + (why.empty() ? err.message() : why)));
    }
  }

  if (kind == "tampered") {
    // Changed after signing, same size: only the digest can tell.
    size_t at = content.rfind(R"("build":"signed")");
    // Both values are six characters, so the 16-byte field keeps the file's size and only the
    // SHA-256 differs from the signed manifest; rfind picks the trailer, which is last.
    content.replace(at, 16, R"("build":"edited")");
  }
  auto man = base::ReadFile(manifest);
  auto sig = base::ReadFile(manifest + ".sig");
  if (!man || !sig) return base::Fail(base::Error("publish: the signed manifest went missing"));
  try {
    // The release file goes up before the manifest and its signature, so a check that sees the new
    // manifest can already fetch the file.
    releases->Put(rel, content);
    releases->Put(std::string(kChannel) + "/manifest.json", *man);
    releases->Put(std::string(kChannel) + "/manifest.json.sig", *sig);
  } catch (const std::exception& e) {
    // Put reports failure by throwing; it becomes an ordinary error here.
    return base::Fail(base::Error(std::string("publish: ") + e.what()));
  }

  // The release counts as published once served, even when saving cloud.json fails.
  std::lock_guard lock(mu);
  saved.Releases.push_back(Published{version, kind, base::Time::Now()});
  if (base::Error err = save()) base::Log("demo cloud: saving state: " + err.message());
  std::string what = kind == "good"     ? "signed"
                     : kind == "broken" ? "signed, exits after 1 s"
                                        : "signed, then the file changed";
  event("published " + version + " on " + std::string(kChannel) + " (" + what + ")");
  return version;
}

// A backend project answers its edge functions, its sign-in and its database
// functions at one address; the stand-ins of the two halves each have their own.
HttpResponse Cloud::Impl::forward(const HttpRequest& req) {
  // Sign-in and database calls go to the key service, everything else (the edge functions) to the
  // pairing service.
  bool keyCall = req.path.starts_with("/auth/v1/") || req.path.starts_with("/rest/v1/");
  std::string url = (keyCall ? keys->URL() : pairing->URL()) + req.target;
  // Only these request headers are passed on to the service.
  base::http::Headers headers;
  for (const auto& [name, value] : req.headers) {
    if (base::EqualFold(name, "apikey") || base::EqualFold(name, "Authorization") ||
        base::EqualFold(name, "Content-Type"))
      headers.emplace_back(name, value);
  }
  auto r = inner.Do(base::Context(), {.method = req.method, .url = url, .headers = headers, .body = req.body});
  if (!r) return JsonError(502, r.error().message());
  {
    // What the page can tell: the launcher's side of pairing and tunnels.
    std::lock_guard lock(mu);
    // Recognises the launcher's pairing and tunnel steps from the path and answer and turns them
    // into dashboard events.
    if (req.path == "/functions/v1/pair-start" && r->status == 201) {
      event("a PC that isn't paired asks for a code: its pairing page shows it");
    } else if (req.path == "/functions/v1/pair-poll" && r->status == 200 &&
               r->body.find(R"("status":"paired")") != std::string::npos) {
      event("the PC picked up its login");
    } else if (req.path == "/rest/v1/rpc/device_tunnel_key" && r->status == 200) {
      event("the PC fetched a tunnel key to join the tailnet");
    }
  }
  HttpResponse out;
  out.status = r->status;
  out.body = std::move(r->body);
  // Of the service's answer headers only Content-Type and Allow are passed back.
  for (const auto& [name, value] : r->headers) {
    if (base::EqualFold(name, "Content-Type") || base::EqualFold(name, "Allow")) out.headers.emplace_back(name, value);
  }
  return out;
}

HttpResponse Cloud::Impl::handle(const HttpRequest& req) {
  // Only this machine's browser, by name: a page elsewhere that rebinds its
  // own name to 127.0.0.1 still sends its own Host.
  const std::string host = req.Header("Host");
  if (host != fmt::format("127.0.0.1:{}", opts.webPort) && host != fmt::format("localhost:{}", opts.webPort))
    return fakes::Text(403, "unknown host\n");

  if (req.method == "POST") {
    // A custom header can't be sent across sites without the preflight this
    // server never grants.
    if (req.Header("X-Demo") != "1") return JsonError(403, "POST needs the header X-Demo: 1");
    if (req.path == "/api/pair") return pair(req);
    if (req.path == "/api/command") return command(req);
    if (req.path == "/api/agent/poll") return agentPoll(req);
    // An empty kind publishes a good release; an unknown kind answers 400, any other publish
    // failure 500.
    if (req.path == "/api/publish") {
      auto body = base::json::Decode<PublishBody>(req.body);
      if (!body) return JsonError(400, "bad request: " + body.error().message());
      auto v = publish(body->Kind.empty() ? "good" : body->Kind);
      if (!v) return JsonError(v.error().message().starts_with("publish: kind") ? 400 : 500, v.error().message());
      std::string out = R"({"version":)";
      base::json::AppendString(out, *v);
      return Json(200, out + "}");
    }
    return JsonError(404, "not found");
  }
  // Anything but GET, HEAD and POST gets 405 with the allowed methods listed.
  if (req.method != "GET" && req.method != "HEAD") {
    HttpResponse r = JsonError(405, "method not allowed");
    r.headers.emplace_back("Allow", "GET, HEAD, POST");
    return r;
  }
  if (req.path == "/api/state") return state(req);
  // "/" serves index.html and "/app.js" serves the asset "app.js".
  std::string name = req.path == "/" ? "index.html" : req.path.substr(1);
  if (auto data = assets::Lookup(name)) {
    HttpResponse r = fakes::Text(200, std::string(*data), ContentType(name));
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // The page may load only its own assets and can't be framed or post forms.
    r.headers.emplace_back("Content-Security-Policy",
                           "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    return r;
  }
  return fakes::Text(404, "not found\n");
}

HttpResponse Cloud::Impl::state(const HttpRequest& req) {
  // With no since, or one from_chars can't parse (it leaves the value unchanged then), since stays
  // -1 and the state is sent at once; a later since= overrides an earlier one.
  int64_t since = -1;
  for (const std::string& part : base::Split(req.query, '&')) {
    if (part.starts_with("since=")) {
      std::string_view v = std::string_view(part).substr(6);
      std::from_chars(v.data(), v.data() + v.size(), since);
    }
  }
  std::unique_lock lock(mu);
  // Waits up to kLongPoll until serial passes since or the cloud is stopping, then answers with
  // whatever serial holds.
  if (since >= 0) cv.wait_for(lock, kLongPoll, [&] { return stopping || serial > since; });

  StateView v;
  v.Serial = serial;
  v.Paired = saved.Paired;
  v.Production = secrets.Login.ProductionID;
  v.EdgePC = secrets.Login.EdgePCID;
  v.PairingCodes = static_cast<int64_t>(pairing->Codes().size());
  if (agent) {
    // Age of the last poll; an agent not heard from within kAgentQuiet shows as not running.
    auto ago = std::chrono::steady_clock::now() - agentSeen;
    v.Agent = AgentView{agent->Version, agent->Pid,
                        std::chrono::duration_cast<std::chrono::milliseconds>(ago).count(), ago <= kAgentQuiet,
                        agent->Tunnel};
  }
  v.Tunnels = saved.Tunnels;
  for (const Command& c : pending) v.Pending.push_back(c.Kind);
  v.Releases = saved.Releases;
  v.NextVersion = nextVersion();
  v.Events.assign(events.begin(), events.end());
  // Fixed address shown on the dashboard.
  v.PairingPage = "http://127.0.0.1:47821/";
  HttpResponse r = Json(200, base::json::Encode(v));
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

HttpResponse Cloud::Impl::pair(const HttpRequest& req) {
  auto body = base::json::Decode<PairBody>(req.body);
  if (!body) return JsonError(400, "bad request: " + body.error().message());
  std::string code = NormalizeCode(body->Code);
  // A code with no letters or digits at all is refused before touching the pairing service.
  if (code.empty()) return JsonError(400, "type the code that the pairing page shows");
  std::lock_guard lock(mu);
  // Use gets the login under mu, so pairing, state and the event happen as one change.
  if (!pairing->Use(code, secrets.Login)) {
    return JsonError(404, "no PC is showing the code " + code + ": check the pairing page");
  }
  // A fresh pairing starts with tunnels off and drops commands queued for the PC before it.
  saved.Paired = true;
  saved.Tunnels = false;
  pending.clear();
  if (base::Error err = save()) base::Log("demo cloud: saving state: " + err.message());
  event("code " + code + " entered: edge PC " + secrets.Login.EdgePCID + " joins production " +
        secrets.Login.ProductionID);
  return Json(200, R"({"paired":true})");
}

HttpResponse Cloud::Impl::command(const HttpRequest& req) {
  auto body = base::json::Decode<CommandBody>(req.body);
  if (!body) return JsonError(400, "bad request: " + body.error().message());
  const std::string& c = body->Command;
  // Same kinds the demo agent carries out; anything else is refused here rather than queued.
  static const std::vector<std::string> known = {"update", "restart", "tunnels-on", "tunnels-off", "revoke"};
  if (std::find(known.begin(), known.end(), c) == known.end())
    return JsonError(400, "unknown command " + base::Quote(c));
  std::string channel;
  if (c == "update") {
    channel = body->Channel.empty() ? std::string(kChannel) : body->Channel;
    // Only stable and beta are accepted; no channel means stable.
    if (channel != "stable" && channel != "beta") return JsonError(400, "channel must be stable or beta");
  }
  std::lock_guard lock(mu);
  // Commands can be queued only while a PC is paired; answers 409 otherwise.
  if (!saved.Paired) return JsonError(409, "no PC is paired: pair one first");
  pending.push_back(Command{c, channel});
  std::string text;
  if (c == "update") text = "dashboard asks for an update check (channel " + channel + ")";
  else if (c == "restart") text = "dashboard asks for an agent restart";
  else if (c == "tunnels-on") text = "dashboard turns tunnels on";
  else if (c == "tunnels-off") text = "dashboard turns tunnels off";
  else text = "dashboard revokes edge PC " + secrets.Login.EdgePCID;
  // The dashboard's tunnel and pairing flags change when the command is queued, not when the agent
  // takes it.
  if (c == "tunnels-on") saved.Tunnels = true;
  if (c == "tunnels-off" || c == "revoke") saved.Tunnels = false;
  if (c == "revoke") saved.Paired = false;
  if (base::Error err = save()) base::Log("demo cloud: saving state: " + err.message());
  event(text + ": waiting for the agent to take it");
  std::string out = R"({"queued":)";
  base::json::AppendString(out, c);
  return Json(200, out + "}");
}

HttpResponse Cloud::Impl::agentPoll(const HttpRequest& req) {
  auto report = base::json::Decode<AgentReport>(req.body);
  if (!report) return JsonError(400, "bad report: " + report.error().message());
  std::lock_guard lock(mu);
  // A first report, a new pid or a new version each count as a new agent, so an update or restart
  // shows up as an event.
  bool fresh = !agent || agent->Pid != report->Pid || agent->Version != report->Version;
  bool tunnelChanged = agent && agent->Tunnel != report->Tunnel;
  agent = *report;
  agentSeen = std::chrono::steady_clock::now();
  if (fresh) event(fmt::format("agent {} is running (pid {})", report->Version, report->Pid));
  if (tunnelChanged) {
    event(report->Tunnel.Joined ? "the PC reports its tunnel up: " + report->Tunnel.IP
                                : "the PC reports no tunnel");
  }
  PollReply reply;
  // swap hands every queued command to this poll and leaves the queue empty, so each command goes
  // out once.
  reply.Commands.swap(pending);
  for (const Command& c : reply.Commands) event("agent " + report->Version + " took the command " + c.Kind);
  // Even without any event, the new seen time must reach waiting pages so Running stays current.
  changed();  // the heartbeat itself
  return Json(200, base::json::Encode(reply));
}

// load() runs first because the pairing and key services need its anon key and login; the servers'
// handlers keep &m, which stays valid as Impl sits behind impl_.
Cloud::Cloud(Options opts) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.opts = std::move(opts);
  m.load();
  m.pairing = std::make_unique<fakes::PairingService>(m.opts.anonKey);
  m.keys = std::make_unique<fakes::KeyService>(m.secrets.Login);
  m.keys->SetKey(m.secrets.TunnelKey);
  m.backend = std::make_unique<fakes::HttpServer>([&m](const HttpRequest& req) { return m.forward(req); },
                                                  m.opts.backendPort);
  // Serves the files publish puts under releasesDir on the releases port.
  m.releases = std::make_unique<fakes::ReleaseHost>(m.releasesDir, "", m.opts.releasesPort);
  m.web = std::make_unique<fakes::HttpServer>([&m](const HttpRequest& req) { return m.handle(req); }, m.opts.webPort);
}

// Setting stopping wakes every long-polling state() request so it can answer before the web server
// stops.
Cloud::~Cloud() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  // Only the web server is stopped here; the other servers go when impl_ is destroyed.
  impl_->web->Stop();
}

std::string Cloud::WebURL() const { return fmt::format("http://127.0.0.1:{}/", impl_->opts.webPort); }
std::string Cloud::BackendURL() const { return impl_->backend->URL(""); }
std::string Cloud::ReleasesURL() const { return impl_->releases->BaseURL(); }

// Publishes a good 1.0.0 only when no release is recorded yet, so a restart with saved releases
// keeps them as they are.
base::Error Cloud::PublishFirst() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->saved.Releases.empty()) return {};
  }
  // Called without mu held, as publish takes publishMu and mu itself.
  auto v = impl_->publish("good");
  return v ? base::Error() : v.error();
}

}  // namespace democloud
