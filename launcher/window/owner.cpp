/*
 * Turns a raw owner table into listeners and decides whether a port belongs to the service.
 * creditHidden can fill in PIDs on listeners the user may not see, and verifyOwner then compares
 * those PIDs against the service's.
 */
#include <fmt/core.h>

#include "launcher/window/internal.h"

namespace window {

namespace {

// Assembles four bytes at at as little-endian; for example, 01 02 00 00 gives 513.
uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

}  // namespace

std::vector<listener> parseTCPTableOwnerPID(std::string_view b) {
  constexpr size_t kRow = 24;
  std::vector<listener> out;
  if (b.size() < 4) return out;
  // The count is capped by what fits: a 52-byte buffer claiming 5 rows yields 2.
  size_t n = std::min<size_t>(le32(b, 0), (b.size() - 4) / kRow);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    size_t row = 4 + kRow * i;
    listener l;
    // Port bytes 0x1F 0x90 give 8080.
    l.Port = static_cast<unsigned char>(b[row + 8]) << 8 | static_cast<unsigned char>(b[row + 9]);
    l.PID = le32(b, row + 20);
    out.push_back(l);
  }
  return out;
}

base::Error verifyOwner(const std::vector<listener>& listeners, int port, uint32_t servicePID) {
  if (servicePID == 0) return base::Error(fmt::format("the {} service isn't running", kServiceName));
  bool seen = false;
  for (const listener& l : listeners) {
    if (l.Port != port) continue;
    if (l.PID == servicePID) {
      seen = true;
      continue;
    }
    // A hidden process with a known account is named by its user.
    if (l.PID == 0 && l.UID != kNoUID) {
      return base::Error(fmt::format("port {} is held by a process of user {}, not the {} service ({})", port,
                                     l.UID, kServiceName, servicePID));
    }
    return base::Error(fmt::format("port {} is held by process {}, not the {} service ({})", port, l.PID,
                                   kServiceName, servicePID));
  }
  if (!seen) return base::Error(fmt::format("nothing is serving the pairing page on port {}", port));
  return {};
}

void creditHidden(std::vector<listener>& listeners, uint32_t servicePID, std::optional<uint32_t> serviceUID) {
  // Without a running service or its account nothing is credited.
  if (servicePID == 0 || !serviceUID) return;
  for (listener& l : listeners) {
    // Checking against kNoUID keeps an unreported account from matching a serviceUID of that
    // value.
    if (l.PID == 0 && l.UID != kNoUID && l.UID == *serviceUID) l.PID = servicePID;
  }
}

}  // namespace window
