// bench-update: one agent update from a release host through update::Updater,
// alone in this process, so that its peak resident memory (VmHWM) is the
// updater's. Checks the channel, downloads and verifies the offered agent
// into staging, installs it into -dir, and prints key=value lines: the time
// of each step, the total, and VmHWM/VmRSS in KiB.
//
// -started: the installed agent was started before the update, as in the
// service (its full check before the start, not timed), so the update runs
// as it does at a 15-minute check of a running service.
//
// -idle-checks N: no update; instead the CPU time (getrusage, user + system)
// of N update checks that find nothing new over the agent installed in -dir,
// after its start; and, for comparison, of one such check by an updater that
// has never checked it before, which reads the whole file.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/file.h"
#include "bench/args.h"
#include "launcher/datadir/datadir.h"
#include "launcher/update/updater.h"

namespace {

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "bench-update: %s\n", msg.c_str());
  std::exit(1);
}

long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// CPU time of this process so far, user and system, in milliseconds.
double CPUms() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// The CPU time of one update check that must find nothing new.
double IdleCheckMs(const update::Updater& up) {
  double c0 = CPUms();
  auto offer = up.Check(base::Context());
  double c1 = CPUms();
  if (offer) Die("idle check: version " + offer->Manifest.Version + " offered, nothing new expected");
  if (!base::Is(offer.error(), update::ErrUpToDate)) Die("idle check: " + offer.error().message());
  return c1 - c0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv,
                   {{"releases", ""},
                    {"pub", ""},
                    {"dir", ""},
                    {"channel", "stable"},
                    {"started", "false"},
                    {"idle-checks", "0"}});
  if (args.Str("releases").empty() || args.Str("pub").empty() || args.Str("dir").empty())
    Die("-releases, -pub and -dir are needed");
  auto pubText = base::ReadFile(args.Str("pub"));
  if (!pubText) Die(pubText.error().message());
  auto pub = release::ParsePublicKey(*pubText);
  if (!pub) Die(pub.error().message());

  auto makeUpdater = [&] {
    update::Updater u;
    u.BaseURL = args.Str("releases");
    u.Channel = args.Str("channel");
    u.Keys = {*pub};
    u.Dir = args.Str("dir");
    u.GOOS = std::string(datadir::GOOS());
    u.GOARCH = std::string(datadir::GOARCH());
    return u;
  };
  update::Updater up = makeUpdater();
  const long startHWM = StatusKiB("VmHWM");

  base::Context ctx;
  if (const long long n = args.Int("idle-checks"); n > 0) {
    if (auto started = up.Prepare(); !started) Die("start: " + started.error().message());
    std::vector<double> ms;
    for (long long i = 0; i < n; ++i) ms.push_back(IdleCheckMs(up));
    std::sort(ms.begin(), ms.end());
    // An updater that has checked nothing yet reads the whole file.
    std::printf("idle_checks=%lld\nidle_check_cpu_ms=%.2f\nidle_check_cpu_ms_max=%.2f\nunkept_check_cpu_ms=%.2f\n", n,
                ms[ms.size() / 2], ms.back(), IdleCheckMs(makeUpdater()));
    return 0;
  }
  // The start before the update, as the service made it; not part of the update.
  if (args.Bool("started")) {
    if (auto started = up.Prepare(); !started) Die("start: " + started.error().message());
  }
  double t0 = bench::Seconds();
  auto offer = up.Check(ctx);
  if (!offer) Die("check: " + offer.error().message());
  double t1 = bench::Seconds();
  auto staged = up.Download(ctx, offer->Manifest, offer->File);
  if (!staged) Die("download: " + staged.error().message());
  double t2 = bench::Seconds();
  if (base::Error err = up.Install(*staged)) Die("install: " + err.message());
  double t3 = bench::Seconds();
  if (up.CurrentVersion() != offer->Manifest.Version) Die("installed version does not verify");

  std::printf("version=%s\nsize=%lld\ncheck_s=%.4f\ndownload_verify_s=%.4f\ninstall_s=%.4f\ntotal_s=%.4f\n",
              offer->Manifest.Version.c_str(), static_cast<long long>(offer->File.Size), t1 - t0, t2 - t1, t3 - t2,
              t3 - t0);
  std::printf("start_hwm_kib=%ld\nhwm_kib=%ld\nrss_kib=%ld\n", startHWM, StatusKiB("VmHWM"), StatusKiB("VmRSS"));
  return 0;
}
