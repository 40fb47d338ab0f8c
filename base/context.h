// Cancellation for tasks.
//
// A Context carries one stop signal and the reason for it. Children derived
// with WithCancel or WithTimeout stop when their parent stops, or earlier.
// Err() is empty while the context runs, then ErrCanceled ("context
// canceled") or ErrDeadlineExceeded ("context deadline exceeded").
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/error.h"
#include "base/strings.h"

namespace base {

class Clock;

extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context {
 public:
  // The background context: never stops.
  Context() = default;

  bool Done() const { return token_.stop_requested(); }
  // Empty until the context is done.
  Error Err() const;
  // The stop token to wait with (std::condition_variable_any, std::jthread).
  std::stop_token Token() const { return token_; }

  // Waits on cv until pred() holds or the context is done; returns pred().
  template <class Lock, class Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, token_, std::move(pred));
  }
  // Blocks until the context is done.
  void WaitDone() const;

  struct State;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithTimeout(const Context&, Duration, Clock&);
  std::shared_ptr<State> state_;
  std::stop_token token_;
};

using CancelFunc = std::function<void()>;

// A child that stops when the returned function is called or the parent stops.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also stops with ErrDeadlineExceeded once d has passed on clock.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d, Clock& clock);

}  // namespace base
