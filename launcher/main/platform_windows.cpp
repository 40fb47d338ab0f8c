#include <windows.h>
#include <shellapi.h>

#include "launcher/main/service.h"
#include "base/win.h"
#include "launcher/window/window.h"

namespace launcher {

// Ctrl+C reaches the service through its console handler (service_windows.cpp);
// a broken pipe is an error return on Windows, not a signal.
void prepareProcess() {}

// argv holds the arguments in the ANSI code page, which can't carry every
// folder name: read them again from the UTF-16 command line.
std::vector<std::string> commandArgs(int argc, char** argv) {
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wargv) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(base::win::Narrow(wargv[i]));
  ::LocalFree(wargv);
  return args;
}

base::Error runWindow(const std::string& address) { return window::Run(address); }

}  // namespace launcher
