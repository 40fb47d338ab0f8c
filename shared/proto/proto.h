// Wire records shared with the backend.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"

namespace proto {

// One adapter address as the pairing service receives it.
struct Adapter {
  std::string Name;
  std::string MAC;
  int64_t VLAN = 0;
  std::string IP;
  bool Up = false;
  static auto JsonFields() {
    return std::make_tuple(base::json::Field("name", &Adapter::Name), base::json::Field("mac", &Adapter::MAC),
                           base::json::Field("vlan", &Adapter::VLAN), base::json::Field("ip", &Adapter::IP),
                           base::json::Field("up", &Adapter::Up));
  }
};

}  // namespace proto
