/*
 * Fakes the tunnel key backend behind one HttpServer whose handler calls Impl::Handle. Handle
 * names the call by its path, gets the reply from Answer and records the call with the status it
 * got. Answer checks the method and apikey first, then hands out a queued scripted reply for that
 * function, and only then runs the normal sign-in or key lookup. Sign-in adds each token it issues
 * to a set that the key function checks against. The key, tokens, scripts and call log are shared
 * with the test thread and guarded by mu.
 */
#include "tests/fakes/key_service.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "base/file.h"
#include "base/json.h"
#include "tests/fakes/http_server.h"

namespace fakes {

namespace {

struct SignIn {
  std::string Email;
  std::string Password;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("email", &SignIn::Email), Field("password", &SignIn::Password));
  }
};

HttpResponse Json(int status, std::string body) { return Text(status, std::move(body), "application/json"); }

}  // namespace

struct KeyService::Impl {
  creds::Device login;
  mutable std::mutex mu;
  std::string key;
  // Every token issued so far; none is ever removed, so a token from an earlier sign-in keeps
  // working.
  std::set<std::string> tokens;
  std::map<std::string, std::deque<KeyReply>> scripts;
  std::vector<KeyCall> calls;
  std::unique_ptr<HttpServer> server;

  HttpResponse Answer(const HttpRequest& req, KeyCall& call) {
    if (req.method != "POST") return Json(405, R"({"message":"method not allowed"})");
    // Read without mu: login is only written in the constructor, before the server exists.
    if (call.apikey != login.AnonKey) return Json(401, R"({"message":"Invalid API key"})");
    std::lock_guard lock(mu);
    // Scripts are checked after method and key, so a rejected call never uses one up; an empty
    // queue falls through to the normal answer.
    if (auto it = scripts.find(call.function); it != scripts.end() && !it->second.empty()) {
      KeyReply r = std::move(it->second.front());
      it->second.pop_front();
      return Json(r.status, std::move(r.body));
    }
    if (call.function == "token") {
      // The query must match exactly: "grant_type=password&x=1" gets 400.
      if (req.query != "grant_type=password") return Json(400, R"({"error":"unsupported_grant_type"})");
      auto in = base::json::Decode<SignIn>(req.body);
      if (!in || in->Email != login.Email || in->Password != login.Password)
        return Json(400, R"({"error":"invalid_grant","error_description":"Invalid login credentials"})");
      std::string token = "fake-token-" + base::RandomDigits();
      tokens.insert(token);
      std::string out = R"({"access_token":)";
      base::json::AppendString(out, token);
      out += R"(,"token_type":"bearer","expires_in":3600,"refresh_token":"fake-refresh","user":{"email":)";
      base::json::AppendString(out, login.Email);
      out += "}}";
      return Json(200, std::move(out));
    }
    if (call.function == "device_tunnel_key") {
      constexpr std::string_view kBearer = "Bearer ";
      if (!call.authorization.starts_with(kBearer) ||
          !tokens.contains(call.authorization.substr(kBearer.size())))
        return Json(401, R"({"code":"PGRST301","message":"JWT invalid"})");
      // Checked after the token, so a bad token gets 401 even while no key is set.
      if (key.empty()) return Json(404, R"({"code":"P0002","message":"no tunnel key for this edge PC"})");
      std::string out = R"({"auth_key":)";
      base::json::AppendString(out, key);
      out += "}";
      return Json(200, std::move(out));
    }
    return Json(404, R"({"message":"not found"})");
  }

  HttpResponse Handle(const HttpRequest& req) {
    KeyCall call;
    if (req.path == "/auth/v1/token") call.function = "token";
    else if (req.path == "/rest/v1/rpc/device_tunnel_key") call.function = "device_tunnel_key";
    call.method = req.method;
    call.target = req.target;
    call.apikey = req.Header("apikey");
    call.authorization = req.Header("Authorization");
    call.contentType = req.Header("Content-Type");
    call.body = req.body;
    // Answer takes mu itself, so mu is locked again only after Answer returns; one thread cannot
    // lock a std::mutex twice.
    HttpResponse resp = Answer(req, call);
    call.status = resp.status;
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    return resp;
  }
};

KeyService::KeyService(creds::Device login, uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->login = std::move(login);
  impl_->server =
      std::make_unique<HttpServer>([this](const HttpRequest& req) { return impl_->Handle(req); }, port);
}

// Stops the server while Impl is whole, so no handler still running can touch members that are
// being destroyed.
KeyService::~KeyService() { impl_->server->Stop(); }

std::string KeyService::URL() const { return impl_->server->URL(""); }

void KeyService::SetKey(std::string key) {
  std::lock_guard lock(impl_->mu);
  impl_->key = std::move(key);
}

void KeyService::Script(std::string function, KeyReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[std::move(function)].push_back(std::move(reply));
}

std::vector<KeyCall> KeyService::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

}  // namespace fakes
