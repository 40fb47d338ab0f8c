// The page's files, embedded in the executable at build time.
#pragma once

#include <optional>
#include <string_view>

namespace pairui::assets {

// The bytes of an embedded file ("assets/index.html", "assets/fonts/…"),
// or nothing when there is no such file.
std::optional<std::string_view> Lookup(std::string_view name);

}  // namespace pairui::assets
