// Command-line options of the benchmark programs: "-name value" or
// "-name=value", defaults given by the program; an unknown name stops it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <sys/resource.h>
#include <time.h>

namespace bench {

class Args {
 public:
  Args(int argc, char** argv, std::map<std::string, std::string> defaults) : opts_(std::move(defaults)) {
    for (int i = 1; i < argc; ++i) {
      std::string_view a = argv[i];
      if (a.starts_with("--")) a.remove_prefix(1);
      if (!a.starts_with("-") || a.size() < 2) usage(argv[0], argv[i]);
      a.remove_prefix(1);
      std::string name(a.substr(0, a.find('=')));
      auto it = opts_.find(name);
      if (it == opts_.end()) usage(argv[0], argv[i]);
      if (a.find('=') != std::string_view::npos) {
        it->second = std::string(a.substr(a.find('=') + 1));
      } else if (i + 1 < argc) {
        it->second = argv[++i];
      } else {
        usage(argv[0], argv[i]);
      }
    }
  }

  const std::string& Str(const std::string& name) const { return opts_.at(name); }
  long long Int(const std::string& name) const { return std::atoll(opts_.at(name).c_str()); }
  double Num(const std::string& name) const { return std::atof(opts_.at(name).c_str()); }
  bool Bool(const std::string& name) const { return opts_.at(name) == "true" || opts_.at(name) == "1"; }

 private:
  [[noreturn]] void usage(const char* prog, const char* bad) const {
    std::fprintf(stderr, "%s: bad argument %s; options:", prog, bad);
    for (const auto& [k, v] : opts_) std::fprintf(stderr, " -%s (%s)", k.c_str(), v.c_str());
    std::fprintf(stderr, "\n");
    std::exit(2);
  }
  std::map<std::string, std::string> opts_;
};

// Seconds on the monotonic clock.
inline double Seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds (user + system) of this process, or of its waited-for children.
inline double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

}  // namespace bench
