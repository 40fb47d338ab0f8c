// bench-update: one agent update from a release host through update::Updater,
// alone in this process, so that its peak resident memory (VmHWM) is the
// updater's. Checks the channel, downloads and verifies the offered agent
// into staging, installs it into -dir, and prints key=value lines: the time
// of each step, the total, and VmHWM/VmRSS in KiB.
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

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv, {{"releases", ""}, {"pub", ""}, {"dir", ""}, {"channel", "stable"}});
  if (args.Str("releases").empty() || args.Str("pub").empty() || args.Str("dir").empty())
    Die("-releases, -pub and -dir are needed");
  auto pubText = base::ReadFile(args.Str("pub"));
  if (!pubText) Die(pubText.error().message());
  auto pub = release::ParsePublicKey(*pubText);
  if (!pub) Die(pub.error().message());

  update::Updater up;
  up.BaseURL = args.Str("releases");
  up.Channel = args.Str("channel");
  up.Keys = {*pub};
  up.Dir = args.Str("dir");
  up.GOOS = std::string(datadir::GOOS());
  up.GOARCH = std::string(datadir::GOARCH());
  const long startHWM = StatusKiB("VmHWM");

  base::Context ctx;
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
