#include <algorithm>
#include <queue>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"

namespace base {

// ---- channels -------------------------------------------------------------------

namespace chan_detail {
std::mutex& Mutex() {
  static std::mutex* mu = new std::mutex;  // never destroyed: tasks may outlive statics at exit
  return *mu;
}
uint64_t NextOfferID() {
  static uint64_t next = 0;  // under Mutex()
  return ++next;
}

void Waiters::NotifyLocked() {
  for (auto* cv : list_) cv->notify_one();
}

bool Wait(const Context& ctx, std::unique_lock<std::mutex>& lock, std::span<Waiters* const> on,
          const std::function<bool()>& pred) {
  if (pred()) return true;
  // This task's own wake-up. A notifier holds Mutex(), which this task holds
  // from its last look at pred() until the wait has let go of it, so no
  // change falls in between.
  std::condition_variable_any cv;
  for (Waiters* w : on) w->list_.push_back(&cv);
  bool ok = ctx.Wait(cv, lock, pred);
  for (Waiters* w : on) {
    auto& l = w->list_;
    l.erase(std::find(l.begin(), l.end(), &cv));  // once per listing: a channel may be named twice
  }
  return ok;
}
}  // namespace chan_detail

int Select(const Context& ctx, std::vector<SelectCase> cases) {
  std::vector<chan_detail::Waiters*> on;
  on.reserve(cases.size());
  for (const auto& c : cases) on.push_back(c.waiters);
  std::unique_lock lock(chan_detail::Mutex());
  auto ready = [&]() -> int {
    for (size_t i = 0; i < cases.size(); ++i)
      if (cases[i].ready()) return static_cast<int>(i);
    return -1;
  };
  int idx = -1;
  chan_detail::Wait(ctx, lock, on, [&] { return (idx = ready()) >= 0; });
  if (idx < 0) return -1;
  cases[static_cast<size_t>(idx)].take();
  lock.unlock();
  cases[static_cast<size_t>(idx)].fire();
  return idx;
}

// ---- contexts -------------------------------------------------------------------

const Error ErrCanceled = Sentinel("context canceled");
const Error ErrDeadlineExceeded = Sentinel("context deadline exceeded");

struct Context::State {
  std::stop_source source;
  std::mutex mu;
  Error err;
  std::shared_ptr<State> parent;  // keeps the parent's callbacks alive
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_parent;
  std::function<void()> stop_timer;

  void cancel(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
    }
    source.request_stop();
  }
};

Error Context::Err() const {
  if (!state_ || !token_.stop_requested()) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

void Context::WaitDone() const {
  // For the background context the token never stops, so this waits for ever.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, token_, [] { return false; });
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto st = std::make_shared<Context::State>();
  st->parent = parent.state_;
  Context child;
  child.state_ = st;
  child.token_ = st->source.get_token();
  if (parent.token_.stop_possible()) {
    Context::State* raw = st.get();
    Context par = parent;
    // Runs at once when the parent has already stopped.
    st->on_parent = std::make_unique<std::stop_callback<std::function<void()>>>(
        parent.token_, std::function<void()>([raw, par] {
          Error why = par.Err();
          raw->cancel(why ? why : ErrCanceled);
        }));
  }
  std::weak_ptr<Context::State> weak = st;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) {
      s->cancel(ErrCanceled);
      std::function<void()> stop;
      {
        std::lock_guard lock(s->mu);
        stop = std::move(s->stop_timer);
      }
      if (stop) stop();
    }
  };
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d, Clock& clock) {
  auto [ctx, cancel] = WithCancel(parent);
  std::weak_ptr<Context::State> weak = ctx.state_;
  if (d <= Duration::zero()) {
    ctx.state_->cancel(ErrDeadlineExceeded);
    return {ctx, cancel};
  }
  auto stop = clock.AfterFunc(d, [weak] {
    if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
  });
  {
    std::lock_guard lock(ctx.state_->mu);
    ctx.state_->stop_timer = std::move(stop);
  }
  return {ctx, cancel};
}

// ---- clocks ---------------------------------------------------------------------

Chan<Time> Clock::After(Duration d) {
  Chan<Time> ch(1);
  AfterFunc(d, [this, ch]() mutable { ch.TrySend(Now()); });
  return ch;
}

bool Clock::Sleep(const Context& ctx, Duration d) {
  if (ctx.Done()) return false;
  Event fired;
  // The timer is withdrawn when the wait ends early, so none piles up.
  auto stop = AfterFunc(d, [fired]() mutable { fired.Set(); });
  bool ok = fired.Wait(ctx);
  if (!ok) stop();
  return ok;
}

namespace {

// One thread serves every real timer of the process.
class TimerService {
 public:
  std::function<void()> Add(Duration d, std::function<void()> f) {
    auto when = std::chrono::steady_clock::now() + d;
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    uint64_t id = ++next_;
    queue_.emplace(std::make_pair(when, id), std::move(f));
    cv_.notify_all();
    return [this, key = std::make_pair(when, id)] {
      std::lock_guard lock(mu_);
      queue_.erase(key);
    };
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (std::chrono::steady_clock::now() < it->first.first) {
        // A copy: the wait lets go of the lock, and a withdrawn timer takes
        // its entry, key included, out of the queue meanwhile.
        auto deadline = it->first.first;
        cv_.wait_until(lock, deadline);
        continue;
      }
      auto f = std::move(it->second);
      queue_.erase(it);
      lock.unlock();
      f();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t next_ = 0;
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>> queue_;
};

TimerService& Timers() {
  static auto* t = new TimerService;  // never destroyed: its thread runs until exit
  return *t;
}

}  // namespace

Time RealClock::Now() { return Time::Now(); }

SteadyTime RealClock::Steady() { return std::chrono::steady_clock::now(); }

std::function<void()> RealClock::AfterFunc(Duration d, std::function<void()> f) {
  return Timers().Add(d, std::move(f));
}

std::shared_ptr<Clock> SystemClock() {
  static auto clock = std::make_shared<RealClock>();
  return clock;
}

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

SteadyTime FakeClock::Steady() {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
}

std::function<void()> FakeClock::AfterFunc(Duration d, std::function<void()> f) {
  std::unique_lock lock(mu_);
  if (d <= Duration::zero()) {
    lock.unlock();
    f();
    return [] {};
  }
  auto key = std::make_pair(steady_ + d, ++next_id_);
  timers_.emplace(key, std::move(f));
  cv_.notify_all();
  return [this, key] {
    std::lock_guard lock(mu_);
    if (timers_.erase(key) > 0) cv_.notify_all();
  };
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  const SteadyTime target = steady_ + d;
  // The wall clock moves with the steady one; a step in between is kept.
  auto moveTo = [&](SteadyTime t) {
    if (t <= steady_) return;
    now_ = now_.Add(t - steady_);
    steady_ = t;
  };
  for (;;) {
    auto it = timers_.begin();
    if (it == timers_.end() || it->first.first > target) break;
    moveTo(it->first.first);
    auto f = std::move(it->second);
    timers_.erase(it);
    cv_.notify_all();
    lock.unlock();
    f();
    lock.lock();
  }
  moveTo(target);
}

void FakeClock::BlockUntil(size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return timers_.size() >= n; });
}

bool FakeClock::BlockUntilFor(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return timers_.size() >= n; });
}

size_t FakeClock::Pending() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

Duration FakeClock::NextIn() {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return Duration::zero();
  return timers_.begin()->first.first - steady_;
}

}  // namespace base
