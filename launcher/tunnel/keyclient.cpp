/*
 * Gets a one-time tunnel key from the backend project in two POSTs. Fetch trims and checks the
 * project URL, then asks token() for a bearer and calls the key function under it; post builds
 * each request and decodes only 2xx replies. Fetch and token share token_ and tokenUntil_: token
 * fills them after a sign-in whose token lives long enough. Fetch reads them before calling token,
 * to learn whether the bearer was reused, and clears token_ when the backend answers 401 or 403.
 */
#include <fmt/core.h>

#include "base/json.h"
#include "launcher/tunnel/tunnel.h"
#include "shared/netutil/netutil.h"

namespace tunnel {

// Returned only for a 404 or 409 from the key function; callers tell it apart with base::Is rather
// than by its text.
const base::Error ErrNoPreAuthKey = base::Sentinel("tunnel: no pre-auth key for this PC yet");

namespace {

// Replies are a few hundred bytes; a cap keeps a misbehaving server from
// filling memory.
constexpr size_t kMaxReply = 65536;

struct SignIn {
  std::string Email;
  std::string Password;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("email", &SignIn::Email), Field("password", &SignIn::Password));
  }
};

// An ExpiresIn of 0 or any life up to kTokenMargin leaves the token used once and not kept.
struct Token {
  std::string AccessToken;
  int64_t ExpiresIn = 0;  // seconds; 0: not said
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("access_token", &Token::AccessToken), Field("expires_in", &Token::ExpiresIn));
  }
};

struct Key {
  std::string AuthKey;
  static auto JsonFields() { return std::make_tuple(base::json::Field("auth_key", &Key::AuthKey)); }
};

bool Is2xx(int status) { return status >= 200 && status < 300; }

// The returned function holds record by reference, so it may run only while record lives; each
// caller passes it straight to post and reads record afterwards.
template <class T>
std::function<base::Error(std::string_view)> Into(T& record) {
  return [&record](std::string_view body) { return base::json::DecodeInto(body, record); };
}

}  // namespace

// http_ may stay null, and post then takes a client per request; clock_ is never null after
// construction.
KeyClient::KeyClient(creds::Device device, Options opts)
    : device_(std::move(device)),
      http_(std::move(opts.HTTP)),
      clock_(opts.Clock ? std::move(opts.Clock) : base::SystemClock()) {}

KeyClient::Reply KeyClient::post(const base::Context& ctx, const std::string& url, std::string_view bearer,
                                 const std::string& body,
                                 const std::function<base::Error(std::string_view)>& decode) const {
  base::http::Request req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers = {{"apikey", device_.AnonKey}, {"Content-Type", "application/json"}};
  if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(bearer));
  // A reply longer than kMaxReply is cut to that length, so it fails when decoded rather than in
  // transport.
  auto resp = (http_ ? http_ : netutil::KeyClient())->Do(ctx, req, {.maxBody = kMaxReply});
  // Status 0 marks a transport failure, whose error Fetch returns unchanged.
  if (!resp) return {0, resp.error()};
  // Bodies of non-2xx replies are never decoded, so a 500 carrying valid JSON still ends as an
  // HTTP status error.
  if (Is2xx(resp->status) && decode) {
    if (base::Error err = decode(resp->body)) return {resp->status, err};
  }
  return {resp->status, {}};
}

base::Result<std::string> KeyClient::token(const base::Context& ctx, const std::string& project) {
  if (!token_.empty() && clock_->Steady() < tokenUntil_) return token_;
  // Cleared first so a failed sign-in leaves no token kept.
  token_.clear();
  Token t;
  // Taken before the request, so the life is counted from the ask and the token is dropped early
  // rather than late.
  const base::SteadyTime asked = clock_->Steady();
  Reply r = post(ctx, project + "/auth/v1/token?grant_type=password", "",
                 base::json::Encode(SignIn{device_.Email, device_.Password}), Into(t));
  if (r.err) return base::Fail(r.err);
  // A 2xx without access_token also fails, reporting e.g. "HTTP 200".
  if (!Is2xx(r.status) || t.AccessToken.empty())
    return base::Fail(base::Error(fmt::format("tunnel: device sign-in failed: HTTP {}", r.status)));
  // Kept only when the sign-in said how long it lives, counted from the
  // moment it was asked for.
  const base::Duration life = std::chrono::seconds(t.ExpiresIn);
  // With expires_in 3600, life is 60 min and the token is kept until asked + 55 min; with 300 or
  // less it is not kept.
  if (life > kTokenMargin) {
    token_ = t.AccessToken;
    tokenUntil_ = asked + (life - kTokenMargin);
  }
  return t.AccessToken;
}

base::Result<std::string> KeyClient::Fetch(const base::Context& ctx) {
  std::string project = device_.SupabaseURL;
  while (!project.empty() && project.back() == '/') project.pop_back();
  if (base::Error err = netutil::CheckURL(project)) return base::Fail(err);

  // Loops at most twice: the only continue needs attempt == 0.
  for (int attempt = 0;; ++attempt) {
    // Read before token() can replace the token: only a reused token earns a retry, and a freshly
    // issued one refused with 401 is an error.
    const bool kept = !token_.empty() && clock_->Steady() < tokenUntil_;
    auto bearer = token(ctx, project);
    if (!bearer) return base::Fail(bearer.error());

    Key key;
    Reply r = post(ctx, project + "/rest/v1/rpc/device_tunnel_key", *bearer, "{}", Into(key));
    if (r.err) return base::Fail(r.err);
    // Dropped so the next call signs in again.
    if (r.status == 401 || r.status == 403) token_.clear();
    // A kept token the backend no longer takes: sign in again, once.
    if (r.status == 401 && kept && attempt == 0) continue;
    if (r.status == 403)
      return base::Fail(base::Error("tunnel: not allowed (tunnels off for this production, or the PC was revoked)"));
    if (r.status == 404 || r.status == 409) return base::Fail(ErrNoPreAuthKey);
    // A 2xx with an empty or absent key falls through to the HTTP status error.
    if (Is2xx(r.status) && !key.AuthKey.empty()) return key.AuthKey;
    return base::Fail(base::Error(fmt::format("tunnel: device_tunnel_key: HTTP {}", r.status)));
  }
}

}  // namespace tunnel
