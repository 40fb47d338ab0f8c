#include <stdlib.h>
#include <windows.h>

#include "tests/support/env.h"

namespace testsupport {

// The C runtime keeps a copy of its own: both it and the process's block
// (which children inherit) change.
void SetEnv(const char* name, const std::optional<std::string>& value) {
  ::_putenv_s(name, value ? value->c_str() : "");
  ::SetEnvironmentVariableA(name, value && !value->empty() ? value->c_str() : nullptr);
}

}  // namespace testsupport
