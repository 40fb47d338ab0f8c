/*
 * Applies SetEnv through the C library: setenv with overwrite set replaces any existing value,
 * unsetenv removes it.
 */
#include <stdlib.h>

#include "tests/support/env.h"

namespace testsupport {

void SetEnv(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

}  // namespace testsupport
