// The release keys compiled into the launcher.
#pragma once

#include <string_view>
#include <vector>

#include "shared/release/release.h"

namespace keys {

// The compiled-in keys, parsed, in their compiled order; a new list on every
// call. An empty list is valid (every release check then fails). A key text
// that does not parse stops the program: "keys: bad compiled-in release key: ...".
std::vector<release::PublicKey> Trusted();

// Trusted's parser over a ';'-separated list of key texts; empty entries are
// skipped. Stops the program on a bad key text.
std::vector<release::PublicKey> parseList(std::string_view text);

}  // namespace keys
