#include <algorithm>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "launcher/pair/internal.h"
#include "launcher/pair/pair.h"

namespace pair {

using namespace std::chrono_literals;

namespace {

constexpr const char* kBusy = "Halvora is busy handing out codes. Trying again shortly.";
constexpr const char* kCantReach = "Can't reach Halvora. Check this PC's internet connection.";
constexpr const char* kNotSaved = "Paired, but the login could not be saved: ";

constexpr base::Duration kFirstRetry = 1s;
constexpr base::Duration kMaxRetry = 60s;

// The wait task's outcome.
struct result {
  creds::Device d;
  std::string key;
  base::Error err;
};

// The task that waits for one code to be used. It delivers exactly one result
// into a one-slot channel, so it can always finish; the destructor cancels it
// and joins it, so it never outlives the Run that started it.
class WaitTask {
 public:
  WaitTask(const Client& client, const base::Context& parent, const Code& code) {
    auto [ctx, cancel] = base::WithCancel(parent);
    cancel_ = std::move(cancel);
    auto [drop, dropNow] = base::WithCancel(base::Context());
    drop_ = std::move(dropNow);
    thread_ = std::jthread([&client, ctx, drop, code, out = results_]() mutable {
      result r;
      if (auto got = client.Wait(ctx, code, drop)) {
        r.d = std::move(got->Device);
        r.key = std::move(got->TunnelAuthKey);
      } else {
        r.err = got.error();
      }
      out.TrySend(std::move(r));
    });
  }
  ~WaitTask() {
    drop();
    cancel();
    join();
  }
  WaitTask(const WaitTask&) = delete;
  WaitTask& operator=(const WaitTask&) = delete;

  // Ends the wait now, a poll under way included.
  void cancel() { cancel_(); }
  // Ends the wait at its next pause: a poll under way is answered first.
  void drop() { drop_(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  base::Chan<result>& results() { return results_; }

 private:
  base::Chan<result> results_{1};
  base::CancelFunc cancel_;
  base::CancelFunc drop_;
  std::jthread thread_;
};

}  // namespace

pair::State Session::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Session::set(pair::State s) {
  std::lock_guard lock(mu_);
  state_ = std::move(s);
}

void Session::NewCode() {
  std::optional<base::Chan<NewCodeRequest>> ch;
  {
    std::lock_guard lock(mu_);
    ch = newCode_;
  }
  if (ch) ch->TrySend(NewCodeRequest{});
}

base::Result<creds::Device> Session::Run(const base::Context& ctx) {
  base::Chan<NewCodeRequest> requests(1);
  {
    std::lock_guard lock(mu_);
    newCode_ = requests;
  }
  // Held for the whole run: the wait tasks use it.
  const std::shared_ptr<pair::Client> owner = Client;
  const pair::Client& client = *owner;
  std::shared_ptr<base::Clock> clock = client.Clock ? client.Clock : base::SystemClock();

  // The login is in hand: store it and finish.
  auto succeed = [&](result r) -> base::Result<creds::Device> {
    if (base::Error err = Save(r.d)) {
      set({.Status = "error", .Error = kNotSaved + err.message()});
      return base::Fail(err);
    }
    if (!r.key.empty() && SaveTunnelKey) {
      if (base::Error err = SaveTunnelKey(r.key)) base::Logf("pair: tunnel key not stored: {}", err.message());
    }
    set({.Status = "paired"});
    return std::move(r.d);
  };

  base::Duration delay = kFirstRetry;
  for (;;) {
    set({.Status = "starting"});
    auto code = client.Start(ctx, Machine ? Machine() : pair::Machine{});
    if (!code) {
      set({.Status = "error", .Error = base::Is(code.error(), ErrTooManyCodes) ? kBusy : kCantReach});
      if (!internal::Sleep(ctx, *clock, delay)) return base::Fail(ctx.Err());
      delay = std::min(delay * 2, kMaxRetry);
      continue;
    }

    set({.Code = code->Code, .ExpiresAt = code->ExpiresAt, .Status = "waiting"});
    WaitTask task(client, ctx, *code);
    if (offered_) offered_([&task] { task.join(); });

    // The wait task always delivers (it ends with ctx too), so this waits on
    // nothing else.
    std::optional<result> got;
    int which = base::Select(base::Context(), {requests.Case([](auto) {}),
                                               task.results().Case([&got](std::optional<result> r) { got = std::move(r); })});
    if (which == 0) {
      // The code is dropped. A poll under way is let finish: if its answer
      // carries the login, the service has handed it out and won't again.
      set({.Status = "starting"});
      task.drop();
      got = task.results().Recv(base::Context());
      task.join();
      if (got && !got->err) return succeed(std::move(*got));
      if (ctx.Done()) return base::Fail(ctx.Err());
      delay = kFirstRetry;
      continue;
    }
    task.cancel();
    task.join();

    result r = std::move(*got);
    if (!r.err) return succeed(std::move(r));
    if (base::Is(r.err, ErrCodeGone)) {
      const auto* gone = base::As<GoneError>(r.err);
      if (gone && gone->Unpolled) {
        // Gone before it could even be polled: asking again at once would
        // only get another such code. Wait as after a failed request.
        set({.Status = "starting"});
        if (!internal::Sleep(ctx, *clock, delay)) return base::Fail(ctx.Err());
        delay = std::min(delay * 2, kMaxRetry);
        continue;
      }
      delay = kFirstRetry;
      continue;
    }
    if (ctx.Done()) return base::Fail(ctx.Err());
    set({.Status = "error", .Error = r.err.message()});
    return base::Fail(r.err);
  }
}

}  // namespace pair
