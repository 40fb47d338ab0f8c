/*
 * Fakes the device pairing functions behind one HttpServer, whose handler holds a shared_ptr to
 * State and passes each request to State::handle. Calls under "/functions/v1/" are checked for
 * method and key and may be answered from the script queue. Otherwise pair-start issues a code
 * with a poll token, and pair-poll reports that code as pending, expired, paired or used. Paths
 * under "/_fake/" and the PairingService methods let a test or script read codes, mark one used
 * with a login and queue replies. All of State is guarded by mu; a code must be issued before Use
 * can mark it, and its login goes out on the first poll after that.
 */
#include "tests/fakes/pairing_service.h"

#include <fmt/core.h>

#include <charconv>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <tuple>

#include "base/json.h"
#include "tests/fakes/http_server.h"

namespace fakes {

namespace {

constexpr std::string_view kFunctions = "/functions/v1/";

// A code moves from pending to used (Use stores the login) to delivered (one poll has sent the
// login); later polls get 410 used.
struct IssuedCode {
  std::string code;
  std::string token;
  base::Time expiresAt;
  bool used = false;       // Use() was called
  bool delivered = false;  // the login went out
  creds::Device login;
  std::string tunnelKey;
};

struct CodeReply {
  std::string Code;
  std::string PollToken;
  base::Time ExpiresAt;
  // OmitEmpty: the reply has no "poll_interval_s" while this is unset.
  std::optional<int64_t> PollInterval;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("code", &CodeReply::Code), Field("poll_token", &CodeReply::PollToken),
                           Field("expires_at", &CodeReply::ExpiresAt),
                           Field("poll_interval_s", &CodeReply::PollInterval, base::json::OmitEmpty));
  }
};

// The login goes out with every member that has a value.
std::string EncodePaired(const creds::Device& d, const std::string& key) {
  std::string out = R"({"status":"paired")";
  auto add = [&](std::string_view name, const std::string& v) {
    if (v.empty()) return;
    out += ',';
    base::json::AppendString(out, name);
    out += ':';
    base::json::AppendString(out, v);
  };
  add("production_id", d.ProductionID);
  add("edge_pc_id", d.EdgePCID);
  add("supabase_url", d.SupabaseURL);
  add("anon_key", d.AnonKey);
  add("email", d.Email);
  add("password", d.Password);
  add("stage_id", d.StageID);
  add("name", d.Name);
  add("tunnel_auth_key", key);
  out += '}';
  return out;
}

// The Device fields plus "tunnel_auth_key", decoded from one JSON object by joining both field
// tuples.
struct UseBody : creds::Device {
  std::string TunnelAuthKey;
  static auto JsonFields() {
    return std::tuple_cat(creds::Device::JsonFields(),
                          std::make_tuple(base::json::Field("tunnel_auth_key", &UseBody::TunnelAuthKey)));
  }
};

HttpResponse JSON(int status, std::string body) { return Text(status, std::move(body), "application/json"); }

HttpResponse ErrorReply(int status, std::string_view message) {
  std::string body = R"({"error":)";
  base::json::AppendString(body, message);
  body += '}';
  return JSON(status, std::move(body));
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "a+b%2Fc" becomes "a b/c"; a '%' not followed by two hex digits is copied as it
// is.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && FromHex(s[i + 1]) >= 0 && FromHex(s[i + 2]) >= 0) {
      out += static_cast<char>(FromHex(s[i + 1]) * 16 + FromHex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of name in a query string, or nullopt.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  // The first part with a matching name wins; a bare "code" with no '=' yields an empty string,
  // not nullopt.
  for (const std::string& part : base::Split(query, '&')) {
    auto eq = part.find('=');
    std::string key = Unescape(std::string_view(part).substr(0, eq));
    if (key != name) continue;
    return eq == std::string::npos ? std::string() : Unescape(std::string_view(part).substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace

struct PairingService::State {
  std::string anonKey;

  mutable std::mutex mu;
  // Woken both for held polls waiting to be released and for AwaitHeldPolls waiting on held.
  std::condition_variable cv;  // on mu: held polls
  bool dateHeader = true;
  bool holdPolls = false;
  // How many pair-poll handlers are blocked right now while holdPolls is set.
  size_t held = 0;
  base::Duration lifetime = std::chrono::minutes(10);
  int64_t pollInterval = 3;
  // Every expiry and recorded time comes from here, so SetClock moves them all together.
  std::function<base::Time()> now = [] { return base::Time::Now(); };
  creds::Device defaultLogin;
  std::string defaultKey;
  std::vector<IssuedCode> codes;
  std::vector<std::pair<std::string, PairingReply>> script;  // (function, reply), in order
  std::vector<PairingCall> calls;
  std::mt19937_64 rng{std::random_device{}()};

  std::string randomText(std::string_view alphabet, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += alphabet[rng() % alphabet.size()];
    return out;
  }

  // The pointer is into codes, so it is only good under mu and until the next code is added.
  IssuedCode* find(std::string_view code) {
    for (auto& c : codes)
      if (c.code == code) return &c;
    return nullptr;
  }

  HttpResponse handle(const HttpRequest& req);
  HttpResponse function(const HttpRequest& req, std::string_view fn);
  HttpResponse control(const HttpRequest& req);
  bool use(std::string_view code, const creds::Device& login, std::string key);
};

HttpResponse PairingService::State::handle(const HttpRequest& req) {
  if (base::HasPrefix(req.path, "/_fake/")) return control(req);
  if (!base::HasPrefix(req.path, kFunctions)) return ErrorReply(404, "not found");
  std::string_view fn = std::string_view(req.path).substr(kFunctions.size());
  if (fn != "pair-start" && fn != "pair-poll") return ErrorReply(404, "function not found");

  // Only the two known functions get this far, so 404s for other paths are never recorded, while
  // 401 and 405 replies are.
  PairingCall call{.function = std::string(fn),
                   .method = req.method,
                   .apikey = req.Header("apikey"),
                   .authorization = req.Header("Authorization"),
                   .contentType = req.Header("Content-Type"),
                   .body = req.body};
  HttpResponse resp;
  {
    std::lock_guard lock(mu);
    call.at = now();
    if (fn == "pair-poll") {
      base::json::Document doc;
      // Parse gives false on success; the token is read here only for the record and stays empty
      // when the body has none.
      if (!doc.Parse(req.body) && doc.root().kind() == base::json::Node::Kind::Object) {
        if (auto t = doc.root().member("poll_token"); t && t->kind() == base::json::Node::Kind::String)
          call.pollToken = t->string();
      }
    }
    resp = function(req, fn);
    // Stamped with the same clock as call.at, so a test's SetClock also controls the Date header.
    if (dateHeader) resp.headers.emplace_back("Date", base::FormatHTTPTime(call.at));
    call.status = resp.status;
    calls.push_back(std::move(call));
  }
  // The hold comes after the call is recorded, and the wait releases mu, so Calls() already shows
  // a held poll and its reply goes out only after ReleasePolls.
  if (fn == "pair-poll") {
    std::unique_lock lock(mu);
    if (holdPolls) {
      ++held;
      cv.notify_all();
      cv.wait(lock, [&] { return !holdPolls; });
      --held;
    }
  }
  return resp;
}

// Under mu.
HttpResponse PairingService::State::function(const HttpRequest& req, std::string_view fn) {
  // Method first, then key: a GET without a key gets 405, not 401.
  if (req.method != "POST") {
    HttpResponse r = ErrorReply(405, "method not allowed");
    r.headers.emplace_back("Allow", "POST");
    return r;
  }
  if (req.Header("apikey") != anonKey || req.Header("Authorization") != "Bearer " + anonKey)
    return ErrorReply(401, "invalid API key");

  // Scripts come after the key check and before the body is parsed, so the first queued reply for
  // this function answers even a malformed body.
  for (auto it = script.begin(); it != script.end(); ++it) {
    if (it->first == fn) {
      PairingReply r = std::move(it->second);
      script.erase(it);
      return JSON(r.status, std::move(r.body));
    }
  }

  base::json::Document doc;
  if (doc.Parse(req.body) || doc.root().kind() != base::json::Node::Kind::Object)
    return ErrorReply(400, "body must be a JSON object");

  if (fn == "pair-start") {
    auto m = doc.root().member("machine");
    if (!m || m->kind() != base::json::Node::Kind::Object) return ErrorReply(400, "machine required");
    IssuedCode c;
    // Codes look like "XXXX-XXXX"; drawing repeats until the code differs from every one already
    // issued.
    do {
      c.code = randomText("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 4) + "-" +
               randomText("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 4);
    } while (find(c.code));
    c.token = randomText("0123456789abcdef", 32);
    // With the default ten-minute lifetime, a code issued at time t stops being pending at t + 10
    // min.
    c.expiresAt = now().Add(lifetime);
    CodeReply reply{.Code = c.code, .PollToken = c.token, .ExpiresAt = c.expiresAt};
    if (pollInterval >= 0) reply.PollInterval = pollInterval;
    codes.push_back(std::move(c));
    return JSON(201, base::json::Encode(reply));
  }

  auto t = doc.root().member("poll_token");
  if (!t || t->kind() != base::json::Node::Kind::String || t->string().empty())
    return ErrorReply(400, "poll_token required");
  IssuedCode* c = nullptr;
  // No break: if two codes share a token, the last one wins.
  for (auto& x : codes)
    if (x.token == t->string()) c = &x;
  if (!c) return ErrorReply(404, "unknown poll token");
  // Delivered and used are checked before expiry, so a used code delivers its login on the next
  // poll even past expiresAt, and Use itself does not check expiry.
  if (c->delivered) return JSON(410, R"({"status":"used"})");
  if (c->used) {
    c->delivered = true;
    return JSON(200, EncodePaired(c->login, c->tunnelKey));
  }
  // Expired once now is not before expiresAt, so a poll at exactly expiresAt gets 410.
  if (!now().Before(c->expiresAt)) return JSON(410, R"({"status":"expired"})");
  return JSON(200, R"({"status":"pending"})");
}

// Control paths need no key and are never added to calls.
HttpResponse PairingService::State::control(const HttpRequest& req) {
  if (req.path == "/_fake/code" && req.method == "GET") {
    std::lock_guard lock(mu);
    if (codes.empty()) return Text(404, "no code handed out yet\n");
    return Text(200, codes.back().code + "\n");
  }
  if (req.path == "/_fake/use" && req.method == "POST") {
    std::string code;
    // Without ?code=, the newest code at this moment is taken.
    if (auto q = QueryValue(req.query, "code")) {
      code = *q;
    } else {
      std::lock_guard lock(mu);
      if (codes.empty()) return Text(404, "no code handed out yet\n");
      code = codes.back().code;
    }
    creds::Device login;
    std::string key;
    // A blank body means the default login set by SetDefaultLogin; otherwise the body is a Device
    // object with an optional "tunnel_auth_key".
    if (base::TrimSpace(req.body).empty()) {
      std::lock_guard lock(mu);
      login = defaultLogin;
      key = defaultKey;
    } else {
      UseBody b;
      if (base::Error err = base::json::DecodeInto(req.body, b)) return Text(400, "bad login: " + err.message() + "\n");
      key = b.TunnelAuthKey;
      login = static_cast<const creds::Device&>(b);
    }
    std::lock_guard lock(mu);
    if (!use(code, login, key)) return Text(404, "unknown code " + base::Quote(code) + "\n");
    return Text(200, "used " + code + "\n");
  }
  if (req.path == "/_fake/script" && req.method == "POST") {
    auto fn = QueryValue(req.query, "fn");
    auto status = QueryValue(req.query, "status");
    std::string times = QueryValue(req.query, "times").value_or("1");
    int st = 0, n = 0;
    // fn must be one of the two functions, status within 100..599 and times at least 1; times
    // defaults to 1.
    if (!fn || (*fn != "pair-start" && *fn != "pair-poll") || !status ||
        std::from_chars(status->data(), status->data() + status->size(), st).ec != std::errc() ||
        std::from_chars(times.data(), times.data() + times.size(), n).ec != std::errc() || st < 100 || st > 599 ||
        n < 1)
      return Text(400, "want fn=pair-start|pair-poll&status=N[&times=K]\n");
    std::lock_guard lock(mu);
    // The control request's own body becomes the reply body, queued times over behind any earlier
    // entries.
    for (int i = 0; i < n; ++i) script.emplace_back(*fn, PairingReply{st, req.body});
    return Text(200, "ok\n");
  }
  return Text(404, "not found\n");
}

// Under mu.
bool PairingService::State::use(std::string_view code, const creds::Device& login, std::string key) {
  IssuedCode* c = find(code);
  if (!c) return false;
  c->used = true;
  c->login = login;
  c->tunnelKey = std::move(key);
  return true;
}

PairingService::PairingService(std::string anonKey, uint16_t port) : state_(std::make_shared<State>()) {
  state_->anonKey = std::move(anonKey);
  // The handler keeps its own reference to State, so State lives as long as either the service or
  // the server still holds it.
  Handler h = [s = state_](const HttpRequest& req) { return s->handle(req); };
  server_ = std::make_unique<HttpServer>(std::move(h), port);
}

PairingService::~PairingService() {
  // Released first: Stop waits for handlers to return, and a held poll would otherwise never
  // return.
  ReleasePolls();
  server_->Stop();
}

std::string PairingService::URL() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }

uint16_t PairingService::port() const { return server_->port(); }

void PairingService::SetLifetime(base::Duration d) {
  std::lock_guard lock(state_->mu);
  state_->lifetime = d;
}

void PairingService::SetPollInterval(int64_t seconds) {
  std::lock_guard lock(state_->mu);
  state_->pollInterval = seconds;
}

void PairingService::SetClock(std::function<base::Time()> now) {
  std::lock_guard lock(state_->mu);
  state_->now = std::move(now);
}

void PairingService::SetDateHeader(bool on) {
  std::lock_guard lock(state_->mu);
  state_->dateHeader = on;
}

void PairingService::HoldPolls() {
  std::lock_guard lock(state_->mu);
  state_->holdPolls = true;
}

// No timeout: waits until at least n polls are held at once; for example, n=2 needs two pollers
// blocked together.
void PairingService::AwaitHeldPolls(size_t n) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->held >= n; });
}

void PairingService::ReleasePolls() {
  std::lock_guard lock(state_->mu);
  state_->holdPolls = false;
  state_->cv.notify_all();
}

void PairingService::SetDefaultLogin(creds::Device login, std::string tunnelKey) {
  std::lock_guard lock(state_->mu);
  state_->defaultLogin = std::move(login);
  state_->defaultKey = std::move(tunnelKey);
}

bool PairingService::Use(std::string_view code, const creds::Device& login, std::string tunnelKey) {
  std::lock_guard lock(state_->mu);
  return state_->use(code, login, std::move(tunnelKey));
}

void PairingService::Script(std::string_view fn, PairingReply reply, int times) {
  std::lock_guard lock(state_->mu);
  // A times of zero or less queues nothing.
  for (int i = 0; i < times; ++i) state_->script.emplace_back(std::string(fn), reply);
}

std::vector<std::string> PairingService::Codes() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& c : state_->codes) out.push_back(c.code);
  return out;
}

std::string PairingService::TokenOf(std::string_view code) const {
  std::lock_guard lock(state_->mu);
  IssuedCode* c = state_->find(code);
  return c ? c->token : "";
}

std::vector<PairingCall> PairingService::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<PairingCall> PairingService::Calls(std::string_view fn) const {
  std::vector<PairingCall> out;
  // Filters a copy taken under mu; the lock is not held while filtering.
  for (auto& c : Calls())
    if (c.function == fn) out.push_back(std::move(c));
  return out;
}

// Gone("expired") gives 410 with {"status":"expired"}, the same body pair-poll sends for an
// expired code.
PairingReply PairingService::Gone(std::string_view word) {
  std::string body = R"({"status":)";
  base::json::AppendString(body, word);
  body += '}';
  return PairingReply{410, std::move(body)};
}

}  // namespace fakes
