// The service's pairing page as whole-binary tests read it.
#pragma once

#include <string>
#include <tuple>

#include "base/json.h"

namespace e2e {

// What the page's /state record says of the pairing.
struct StateView {
  std::string Status, Code;
  static auto JsonFields() {
    return std::make_tuple(base::json::Field("status", &StateView::Status), base::json::Field("code", &StateView::Code));
  }
};

// The page's state at http://127.0.0.1:47821/state as a fresh request sees
// it; empty when the page doesn't answer.
StateView PageState();

// The page's state once it shows a code ("waiting"), asked again and again
// (the service may still be starting); the last state seen when it never does.
StateView AwaitWaiting();

}  // namespace e2e
