// The process-wide logger: one line per call to standard error, each prefixed
// with the local "YYYY/MM/DD HH:MM:SS ", or to the system's log where a
// service host routes them (SetLogOutput). There are no levels. Fatal logs
// one line and ends the process with status 1.
#pragma once

#include <fmt/core.h>

#include <functional>
#include <string>
#include <string_view>

namespace base {

void Log(std::string_view line);
[[noreturn]] void Fatal(std::string_view line);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string LogPrefix();

// Where lines go instead of standard error: a service whose standard error
// reaches nobody (the Windows service control manager connects none) hands
// them to the system's log. It gets each line without the prefix (the system
// log stamps its own time); fatal is true for the line Fatal writes before
// the process ends. Set by the service host when it learns where it runs; an
// empty function restores standard error.
using LogOutput = std::function<void(std::string_view line, bool fatal)>;
void SetLogOutput(LogOutput out);

// Tests: receive every line (without prefix) instead of standard error.
// Pass an empty function to restore standard error. Not for production code.
void SetLogSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace base
