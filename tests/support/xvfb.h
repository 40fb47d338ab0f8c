// An X server of a test's own: Xvfb on a display number it picks itself (and
// tells through -displayfd), ended with the object.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", or "" when there is no X server (no Xvfb on this machine).
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace testsupport
