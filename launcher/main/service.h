// The service framework: install, uninstall, start, stop and run the service.
// On Linux it is systemd (service_linux.cpp), on Windows the service control
// manager (service_windows.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // Runs p until the service manager (or, from a console, SIGINT/SIGTERM;
  // Ctrl+C on Windows) stops it: p.Start(), wait, p.Stop(). When p.Start()
  // fails, returns its error at once.
  virtual base::Error Run(program& p) = 0;
};

struct ServicePlatform {
  // The executable the service starts. On Linux, Install refuses one that a
  // user other than root could change (the file or a folder above it, unless
  // sticky) or whose path systemd can't take as a command.
  std::string exePath;
  std::string unitDir;    // where the unit file lives (Linux)
  std::string systemctl;  // the systemctl command (Linux)
  // Windows: where the log lines go while the service control manager runs
  // the service, which connects no standard error. By default the event log,
  // under the source install registers: fatal lines as errors, the others as
  // information.
  std::function<void(std::string_view line, bool fatal)> reportEvent;
};

// The platform defaults; HALVORA_UNIT_DIR and HALVORA_SYSTEMCTL override the
// unit folder and the systemctl command (the tests' stand-ins).
ServicePlatform DefaultServicePlatform();

std::unique_ptr<Service> NewService(const ServiceConfig& cfg, const ServicePlatform& platform);

// The arguments the service is registered with, after the executable's path
// (ending in "run" when install wrote them). Errors: "service %s is not
// installed", or what reading the registration reported.
base::Result<std::vector<std::string>> RegisteredArgs(const ServiceConfig& cfg, const ServicePlatform& platform);

// The registered command line on Windows: the executable's path and each
// argument, quoted where needed so that CommandLineToArgvW reads them back.
std::string ServiceCommandLine(const std::string& exePath, const std::vector<std::string>& args);

// Process-wide set-up before any thread starts (platform_linux.cpp: the stop
// signals are blocked for Run's sigwait, SIGPIPE ignored).
void prepareProcess();
// The arguments after the program's name, as UTF-8 text.
std::vector<std::string> commandArgs(int argc, char** argv);
// The `window` command for the page at address: the pairing window, or its
// error.
base::Error runWindow(const std::string& address);

// The unit file's text.
std::string UnitFile(const ServiceConfig& cfg, const std::string& exePath);
// The words of an ExecStart value as systemd reads them: blanks separate
// words, "..." and '...' quote, backslash escapes, %% is %, and $$ is $
// outside the first word.
std::vector<std::string> SplitSystemdCommand(std::string_view line);
// One ExecStart argument, quoted by systemd's rules so that no character in
// it changes the command: "...", with \ and " escaped, % as %%, $ as $$.
std::string QuoteSystemdArg(std::string_view arg);
// The command's own path, the first word of ExecStart: "...", with % as %%.
// systemd substitutes no variables there and accepts no quote, backslash or
// control character in it; Install refuses such a path before it gets here.
std::string QuoteSystemdCommand(std::string_view path);

}  // namespace launcher
