#include "tests/fakes/options.h"

#include <cstdio>
#include <string_view>

namespace fakes {

std::optional<int> ParseOptions(const char* prog, const char* usage, int argc, char** argv,
                                std::map<std::string, std::string>& opt) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "-help" || a == "--help") {
      std::fputs(usage, stdout);
      return 0;
    }
    // "--port" becomes "-port", so one and two dashes read alike; a bare "--" or "-" is then
    // rejected.
    if (a.starts_with("--")) a.remove_prefix(1);
    if (!a.starts_with("-") || a.size() < 2) {
      std::fprintf(stderr, "%s: unexpected argument %s\n%s", prog, argv[i], usage);
      return 2;
    }
    a.remove_prefix(1);
    std::string name(a.substr(0, a.find('=')));
    auto it = opt.find(name);
    if (it == opt.end()) {
      std::fprintf(stderr, "%s: unknown option -%s\n%s", prog, name.c_str(), usage);
      return 2;
    }
    // "-port=80" takes what follows '=', which may be empty; "-port 80" takes the next argument,
    // even one starting with '-'.
    if (a.find('=') != std::string_view::npos) {
      it->second = std::string(a.substr(a.find('=') + 1));
    } else if (i + 1 < argc) {
      it->second = argv[++i];
    } else {
      std::fprintf(stderr, "%s: option -%s needs a value\n", prog, name.c_str());
      return 2;
    }
  }
  return std::nullopt;
}

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

void StopSignals::Wait() const {
  int sig = 0;
  // sigwait returns nonzero only on failure, and is retried until a signal is taken.
  while (sigwait(&set_, &sig) != 0) {
  }
}

}  // namespace fakes
