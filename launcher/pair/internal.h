// Helpers shared by the client and the session; not part of the package's interface.
#pragma once

#include <string>
#include <tuple>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "shared/creds/creds.h"

namespace pair::internal {

// Waits d on clock; false when ctx ended first. The timer is withdrawn either
// way, so that a cancelled wait leaves nothing pending on the clock.
bool Sleep(const base::Context& ctx, base::Clock& clock, base::Duration d);

// The pair-poll reply: a status word, and once the code is used the login's
// fields at the top level with the tunnel auth key.
struct pollReply : creds::Device {
  std::string Status;
  std::string TunnelAuthKey;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple_cat(std::make_tuple(Field("status", &pollReply::Status)), creds::Device::JsonFields(),
                          std::make_tuple(Field("tunnel_auth_key", &pollReply::TunnelAuthKey)));
  }
};

}  // namespace pair::internal
