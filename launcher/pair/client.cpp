#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <stop_token>

#include "base/json.h"
#include "launcher/pair/internal.h"
#include "launcher/pair/pair.h"
#include "shared/netutil/netutil.h"

namespace pair {

using namespace std::chrono_literals;

const base::Error ErrCodeGone = base::Sentinel("pair: code no longer valid");
const base::Error ErrTooManyCodes = base::Sentinel("pair: too many pairing codes right now");

std::string GoneError::Error() const { return "pair: code " + Reason; }

base::Error GoneError::Unwrap() const { return ErrCodeGone; }

base::Error Gone(std::string reason, bool unpolled) {
  auto detail = std::make_shared<const GoneError>(std::move(reason), unpolled);
  return base::Error(detail->Error(), detail->Unwrap(), detail);
}

namespace internal {

bool Sleep(const base::Context& ctx, base::Clock& clock, base::Duration d) {
  if (ctx.Done()) return false;
  base::Chan<char> fired(1);
  auto stop = clock.AfterFunc(d, [fired]() mutable { fired.TrySend(0); });
  bool ok = fired.Recv(ctx).has_value();
  stop();
  return ok;
}

}  // namespace internal

namespace {

// Replies are small; a longer one is cut here and then fails to decode.
constexpr size_t kMaxReply = 65536;
// A code without a poll interval of its own is polled this often.
constexpr int64_t kDefaultPollInterval = 3;
// Back-off after failed polls stops growing here.
constexpr base::Duration kMaxPollDelay = 60s;
// Larger intervals are read as this (about 30 years), which keeps the
// nanosecond arithmetic of the waits clear of overflow.
constexpr int64_t kMaxPollInterval = 1'000'000'000;

std::string TrimSlashes(std::string_view u) {
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  return std::string(u);
}

struct StartRequest {
  pair::Machine Machine;
  static auto JsonFields() { return std::make_tuple(base::json::Field("machine", &StartRequest::Machine)); }
};

struct PollRequest {
  std::string PollToken;
  static auto JsonFields() { return std::make_tuple(base::json::Field("poll_token", &PollRequest::PollToken)); }
};

template <class T>
std::function<base::Error(std::string_view)> Into(T& target) {
  return [&target](std::string_view body) { return base::json::DecodeInto(body, target); };
}

}  // namespace

Client::Posted Client::post(const base::Context& ctx, std::string_view name, const std::string& body,
                            const std::function<base::Error(std::string_view)>& decode) const {
  if (base::Error err = netutil::CheckURL(URL)) return {0, err};

  base::http::Request req;
  req.method = "POST";
  req.url = TrimSlashes(URL) + "/functions/v1/" + std::string(name);
  req.headers = {{"apikey", AnonKey}, {"Authorization", "Bearer " + AnonKey}, {"Content-Type", "application/json"}};
  req.body = body;

  std::shared_ptr<base::http::Client> http = HTTP ? HTTP : netutil::PairingClient();
  auto resp = http->Do(ctx, req, base::http::BodyOptions{.maxBody = kMaxReply});
  if (!resp) return {0, resp.error()};

  int status = resp->status;
  std::string date = resp->Header("Date");
  if ((status == 200 || status == 201 || status == 410) && decode) {
    if (base::Error err = decode(resp->body))
      return {status, base::Error(fmt::format("pair: {} reply: {}", name, err.message()), err), date};
  }
  return {status, {}, date};
}

base::Result<Code> Client::Start(const base::Context& ctx, const Machine& m) const {
  pair::Code code;
  Posted r = post(ctx, "pair-start", base::json::Encode(StartRequest{m}), Into(code));
  if (r.err) return base::Fail(r.err);
  if (r.status == 429) return base::Fail(ErrTooManyCodes);
  if (r.status != 201 || code.Code.empty() || code.PollToken.empty())
    return base::Fail(base::Error(fmt::format("pair: pair-start: HTTP {}", r.status)));
  if (code.PollInterval < 1) code.PollInterval = kDefaultPollInterval;
  // The service counts the code's life by its own clock. Ours may be off by
  // minutes or hours, so what counts is the life left as the service sees
  // it, from now on our clock. A code without an expiry stays expired.
  if (!code.ExpiresAt.IsZero() && !r.date.empty()) {
    if (auto served = base::ParseHTTPTime(r.date)) {
      std::shared_ptr<base::Clock> clock = Clock ? Clock : base::SystemClock();
      code.ExpiresAt = clock->Now().Add(code.ExpiresAt.Sub(*served));
    }
  }
  return code;
}

base::Result<Login> Client::Wait(const base::Context& ctx, const pair::Code& c, const base::Context& drop) const {
  std::shared_ptr<base::Clock> clock = Clock ? Clock : base::SystemClock();
  int64_t interval = c.PollInterval < 1 ? kDefaultPollInterval : std::min(c.PollInterval, kMaxPollInterval);
  const base::Duration base = std::chrono::seconds(interval);
  base::Duration delay = base;
  const std::string request = base::json::Encode(PollRequest{c.PollToken});

  // The pauses end with ctx or drop; a poll under way ends only with ctx.
  auto [pause, endPause] = base::WithCancel(ctx);
  std::stop_callback onDrop(drop.Token(), endPause);
  bool polled = false;

  for (;;) {
    if (!clock->Now().Before(c.ExpiresAt)) return base::Fail(Gone("expired", !polled));
    if (!internal::Sleep(pause, *clock, delay)) return base::Fail(ctx.Done() ? ctx.Err() : drop.Err());
    polled = true;

    internal::pollReply reply;
    Posted r = post(ctx, "pair-poll", request, Into(reply));
    if (r.err || r.status >= 500 || r.status == 429) {
      delay = std::min(delay * 2, kMaxPollDelay);
      continue;
    }
    if (r.status == 410) return base::Fail(Gone(reply.Status.empty() ? "expired" : reply.Status));
    if (r.status == 404) return base::Fail(Gone("unknown"));
    if (r.status != 200) return base::Fail(base::Error(fmt::format("pair: pair-poll: HTTP {}", r.status)));
    if (reply.Status != "paired") {
      delay = base;
      continue;
    }

    Login login;
    login.Device = static_cast<const creds::Device&>(reply);
    // The login is for the backend this PC already talks to, whatever the reply names.
    login.Device.SupabaseURL = TrimSlashes(URL);
    if (base::Error err = login.Device.Validate()) return base::Fail(err);
    login.TunnelAuthKey = std::move(reply.TunnelAuthKey);
    return login;
  }
}

}  // namespace pair
