/*
 * Turns an "address:port" text into the IPv4 socket address that both platform versions of listen
 * bind to.
 */
#include "launcher/pairui/listen.h"

#include <charconv>
#include <string>

namespace pairui {

base::Result<sockaddr_in> listenAddress(std::string_view address) {
  // Splits at the last colon, so only a dotted IPv4 host fits: "localhost:80" fails in inet_pton.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(base::Error("listen tcp " + std::string(address) + ": missing port in address"));
  std::string host(address.substr(0, colon));
  std::string_view portText = address.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535 ||
      inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
    return base::Fail(base::Error("listen tcp " + std::string(address) + ": invalid address"));
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

}  // namespace pairui
