// The service framework: install, uninstall, start, stop and run the service.
// On Linux it is systemd (service_linux.cpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "launcher/main/support.h"

namespace launcher {

class Service {
 public:
  virtual ~Service() = default;
  virtual base::Error Install() = 0;
  virtual base::Error Uninstall() = 0;
  virtual base::Error Start() = 0;
  virtual base::Error Stop() = 0;
  // Runs p until the service manager (or, from a console, SIGINT/SIGTERM)
  // stops it: p.Start(), wait, p.Stop(). When p.Start() fails, returns its
  // error at once.
  virtual base::Error Run(program& p) = 0;
};

struct ServicePlatform {
  // The executable the unit starts. Install refuses one that a user other
  // than root could change (the file or a folder above it, unless sticky) or
  // whose path systemd can't take as a command.
  std::string exePath;
  std::string unitDir;    // where the unit file lives
  std::string systemctl;  // the systemctl command
};

// The platform defaults; HALVORA_UNIT_DIR and HALVORA_SYSTEMCTL override the
// unit folder and the systemctl command (the tests' stand-ins).
ServicePlatform DefaultServicePlatform();

std::unique_ptr<Service> NewService(const ServiceConfig& cfg, const ServicePlatform& platform);

// The unit file's text.
std::string UnitFile(const ServiceConfig& cfg, const std::string& exePath);
// One ExecStart argument, quoted by systemd's rules so that no character in
// it changes the command: "...", with \ and " escaped, % as %%, $ as $$.
std::string QuoteSystemdArg(std::string_view arg);
// The command's own path, the first word of ExecStart: "...", with % as %%.
// systemd substitutes no variables there and accepts no quote, backslash or
// control character in it; Install refuses such a path before it gets here.
std::string QuoteSystemdCommand(std::string_view path);

}  // namespace launcher
