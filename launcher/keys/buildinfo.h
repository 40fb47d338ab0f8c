// Facts fixed when an executable is built. Two libraries define these
// functions: halvora_buildinfo_prod (the configured version and release keys)
// and halvora_buildinfo_dev (the version with "-dev" and the build's own dev
// key pair). Each executable links exactly one of them.
#pragma once

#include <string_view>

namespace buildinfo {

// The launcher's version text ("0.1.0").
std::string_view Version();

// The trusted release keys: "halvora-ed25519:" key texts separated by ';'.
std::string_view ReleaseKeysText();

}  // namespace buildinfo
