// A child process for whole-binary tests: started with its standard error on
// a pipe so the test can wait for a log line instead of sleeping.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace e2e {

class Child {
 public:
  // Starts argv with env ("NAME=value") added to the test's own environment,
  // replacing a variable of the same name.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads standard error until a line contains text; false at end of output.
  bool WaitForLine(const std::string& text);
  // Everything read from standard error so far.
  const std::string& Output() const { return out_; }
  void Signal(int sig);
  // Waits for the exit and reads the rest of the output; returns the exit
  // status, or 128 + signal.
  int Wait();
  pid_t pid() const { return pid_; }

 private:
  bool ReadMore();
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
  size_t scanned_ = 0;
  int status_ = -1;
};

// Runs argv to the end; returns its exit status and fills output with stderr+stdout.
int RunToEnd(const std::vector<std::string>& argv, std::string* output, const std::vector<std::string>& env = {});

// A new empty folder under /tmp, removed by the destructor.
using TempDir = testsupport::TempDir;

// Lines of text without the logger's date-and-time prefix.
std::vector<std::string> LogLines(const std::string& output);

}  // namespace e2e
