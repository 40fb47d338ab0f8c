// Helpers shared by the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

// Stops the run on a broken invariant, so that the engine keeps the input.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: invariant broken: %s\n", what);
  std::abort();
}

inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A scratch folder of this process, made on first use and removed at exit.
const std::string& Scratch();

// Replaces the file name in Scratch() with data and returns its path.
std::string WriteScratch(const std::string& name, std::string_view data);

// Splits data at the first occurrence of sep: the part before and the rest
// after it (all of data and "" when sep is absent).
inline std::pair<std::string_view, std::string_view> Cut(std::string_view data, std::string_view sep) {
  size_t at = data.find(sep);
  if (at == std::string_view::npos) return {data, {}};
  return {data.substr(0, at), data.substr(at + sep.size())};
}

}  // namespace fuzz
