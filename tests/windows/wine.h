// A Wine prefix of a test's own, in which Windows programs of the build run
// as they would on a PC: its own service manager, registry and C: drive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace wine {

class Prefix {
 public:
  // Makes a new prefix under a folder of its own and starts Wine's services
  // in it, away from any test's pipes. Takes ~15 s. wine64 and wineserver
  // are the paths of Wine's programs.
  Prefix(std::string wine64, std::string wineserver);
  // Ends every program of the prefix, then removes it.
  ~Prefix();
  Prefix(const Prefix&) = delete;
  Prefix& operator=(const Prefix&) = delete;

  // Empty once the prefix is up; otherwise what went wrong.
  const std::string& error() const { return error_; }

  // Runs a Windows program (a Windows or Unix path to it, then its
  // arguments) to its end; returns its exit status, its output in *output.
  int Run(const std::vector<std::string>& argv, std::string* output = nullptr) const;

  // The Unix path of a Windows path on the prefix's C: drive ("C:\x\y") or on
  // Z: (the Unix root).
  std::string UnixPath(std::string_view windowsPath) const;

 private:
  // What every Wine program of the prefix runs with.
  std::vector<std::string> Env() const;

  std::string wine64_, wineserver_;
  testsupport::TempDir dir_;
  std::string path_;
  std::string error_;
};

// A Unix path as Windows programs under Wine see it: on drive Z:.
std::string WindowsPath(std::string_view unixPath);

}  // namespace wine
