// Channels between tasks, with capacity 0 (the sender waits for a receiver)
// or 1, and Select over several of them.
//
// Every wait also ends when the given Context is done. All channels share one
// lock, which keeps Select over several channels simple; each waiting task
// sleeps on a wake-up of its own, listed on the channels it waits for, so a
// change to one channel wakes only the tasks waiting on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/context.h"

namespace base {

namespace chan_detail {
class Waiter;

// Holds the one lock of all channels. Wake-ups made while it is held go out
// when it is released, so that a woken task does not run straight into the
// lock it needs next.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void lock();
  void unlock();

 private:
  bool held_ = false;
};

// The tasks waiting on one channel; used under Lock.
class Waiters {
 public:
  // Wakes every task listed here once the lock is released.
  void NotifyLocked();

 private:
  friend bool Wait(const Context&, Lock&, std::span<Waiters* const>, const std::function<bool()>&);
  std::vector<std::shared_ptr<Waiter>> list_;
};

// Waits, holding lock, until pred() holds or ctx is done, listed on each of
// the given channels' waiters meanwhile; returns pred().
bool Wait(const Context& ctx, Lock& lock, std::span<Waiters* const> on, const std::function<bool()>& pred);

uint64_t NextOfferID();  // under Lock
}  // namespace chan_detail

// One branch of a Select: `ready` and `take` run under the channels' lock,
// `fire` after it is released. `waiters` belong to the case's channel, which
// the case keeps alive.
struct SelectCase {
  std::function<bool()> ready;
  std::function<void()> take;
  std::function<void()> fire;
  chan_detail::Waiters* waiters = nullptr;
};

// Waits until one case is ready, takes from it and runs its handler; returns
// the case's index, or -1 when ctx ended first. Earlier cases win ties.
int Select(const Context& ctx, std::vector<SelectCase> cases);

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : s_(std::make_shared<State>()) { s_->cap = capacity; }

  // Sends v; false when ctx ended first or the channel is closed.
  bool Send(const Context& ctx, T v) {
    chan_detail::Lock lock;
    if (s_->closed) return false;
    if (s_->cap > 0) {
      if (!waitLocked(ctx, lock, [&] { return s_->closed || s_->buf.size() < s_->cap; })) return false;
      if (s_->closed) return false;
      s_->buf.push_back(std::move(v));
      s_->waiters.NotifyLocked();
      return true;
    }
    uint64_t id = chan_detail::NextOfferID();
    s_->offers.emplace_back(id, std::move(v));
    s_->waiters.NotifyLocked();
    waitLocked(ctx, lock, [&] { return s_->taken.count(id) > 0 || s_->closed; });
    if (s_->taken.erase(id) > 0) return true;
    // Not taken: withdraw the offer.
    for (auto it = s_->offers.begin(); it != s_->offers.end(); ++it) {
      if (it->first == id) {
        s_->offers.erase(it);
        break;
      }
    }
    return false;
  }

  // Sends without waiting; false when a buffered channel is full, the channel is
  // closed, or (capacity 0) nobody is waiting to receive.
  bool TrySend(T v) {
    chan_detail::Lock lock;
    if (s_->closed) return false;
    if (s_->cap == 0 || s_->buf.size() >= s_->cap) return false;
    s_->buf.push_back(std::move(v));
    s_->waiters.NotifyLocked();
    return true;
  }

  // Receives a value; nullopt when ctx ended first or the channel is closed and empty.
  std::optional<T> Recv(const Context& ctx) {
    chan_detail::Lock lock;
    waitLocked(ctx, lock, [&] { return readyLocked(); });
    if (!hasValueLocked()) return std::nullopt;
    return takeLocked();
  }

  // Receives without waiting.
  std::optional<T> TryRecv() {
    chan_detail::Lock lock;
    if (!hasValueLocked()) return std::nullopt;
    return takeLocked();
  }

  // After Close, receivers drain what is buffered and then get nullopt at once.
  void Close() {
    chan_detail::Lock lock;
    s_->closed = true;
    s_->waiters.NotifyLocked();
  }

  bool Closed() const {
    chan_detail::Lock lock;
    return s_->closed;
  }

  // A Select case: fn receives the value, or nullopt when the channel was closed.
  SelectCase Case(std::function<void(std::optional<T>)> fn) {
    auto slot = std::make_shared<std::optional<T>>();
    auto s = s_;
    Chan self = *this;
    return SelectCase{
        [self]() mutable { return self.readyLocked(); },
        [self, slot]() mutable {
          if (self.hasValueLocked()) *slot = self.takeLocked();
        },
        [slot, fn = std::move(fn)]() { fn(std::move(*slot)); },
        &s->waiters,
    };
  }

 private:
  struct State {
    size_t cap = 0;
    std::deque<T> buf;
    bool closed = false;
    std::deque<std::pair<uint64_t, T>> offers;  // senders waiting on a capacity-0 channel
    std::set<uint64_t> taken;
    chan_detail::Waiters waiters;  // senders and receivers alike
  };

  bool waitLocked(const Context& ctx, chan_detail::Lock& lock, const std::function<bool()>& pred) {
    chan_detail::Waiters* on[] = {&s_->waiters};
    return chan_detail::Wait(ctx, lock, on, pred);
  }

  bool hasValueLocked() const { return !s_->buf.empty() || !s_->offers.empty(); }
  bool readyLocked() const { return hasValueLocked() || s_->closed; }
  T takeLocked() {
    if (!s_->buf.empty()) {
      T v = std::move(s_->buf.front());
      s_->buf.pop_front();
      s_->waiters.NotifyLocked();
      return v;
    }
    auto [id, v] = std::move(s_->offers.front());
    s_->offers.pop_front();
    s_->taken.insert(id);
    s_->waiters.NotifyLocked();
    return std::move(v);
  }

  std::shared_ptr<State> s_;
};

// A signal that is raised once and stays raised (a closed channel).
class Event {
 public:
  void Set() { ch_.Close(); }
  bool IsSet() const { return ch_.Closed(); }
  // Waits until set; false when ctx ended first.
  bool Wait(const Context& ctx) {
    ch_.Recv(ctx);
    return ch_.Closed();
  }
  SelectCase Case(std::function<void()> fn) {
    return ch_.Case([fn = std::move(fn)](std::optional<char>) { fn(); });
  }

 private:
  Chan<char> ch_{0};
};

}  // namespace base
