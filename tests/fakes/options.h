// The command line of the small stand-in programs (the fake pairing service,
// the demo cloud): "-name value" or "-name=value", with one or two dashes,
// every name known in advance.
#pragma once

#include <signal.h>

#include <map>
#include <optional>
#include <string>

namespace fakes {

// Reads argv into opt, whose keys are the known names and whose values are
// the defaults. nullopt: go on. Otherwise the exit status, after printing
// usage (0, for -h) or the error and usage (2) in prog's name.
std::optional<int> ParseOptions(const char* prog, const char* usage, int argc, char** argv,
                                std::map<std::string, std::string>& opt);

// SIGINT and SIGTERM, blocked for the whole process from construction on
// (make it before any thread starts, so that every thread inherits the mask)
// and taken by Wait.
class StopSignals {
 public:
  StopSignals();
  // Returns once either signal has arrived.
  void Wait() const;

 private:
  sigset_t set_;
};

}  // namespace fakes
