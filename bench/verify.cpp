// bench-verify: how fast release::VerifyFile checks a release file, next to
// `openssl dgst -sha256` hashing the same file in the same run.
//
// It writes a file of -size-mib MiB, signs it with a fresh key, reads it once
// through each so both start from the page cache, then times -reps rounds of
// each (alternating which goes first) and prints the medians as key=value
// lines. -reference=false leaves openssl out (the smoke run).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "bench/args.h"
#include "shared/release/release.h"
#include "tests/fakes/release_host.h"

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "bench-verify: %s\n", msg.c_str());
  std::exit(1);
}

void WriteBlob(const std::string& path, int64_t size) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) Die("open " + path);
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  for (int64_t left = size; left > 0;) {
    for (auto& w : block) w = rng();
    size_t n = static_cast<size_t>(std::min<int64_t>(left, 1 << 20));
    if (::write(fd.get(), block.data(), n) != static_cast<ssize_t>(n)) Die("write " + path);
    left -= static_cast<int64_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv, {{"size-mib", "200"}, {"reps", "7"}, {"dir", "/tmp"}, {"reference", "true"}});
  const int64_t size = args.Int("size-mib") << 20;
  const int reps = static_cast<int>(std::max(1LL, args.Int("reps")));
  const bool reference = args.Bool("reference");
  const std::string path = base::JoinPath(args.Str("dir"), "bench-verify-" + std::to_string(::getpid()) + ".bin");

  WriteBlob(path, size);
  fakes::ReleaseSigner signer;
  auto fd = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto hashed = release::HashReader(release::FdReader(fd.get(), path));
  if (!hashed) Die(hashed.error().message());
  release::File file{.Name = "halvora-agent", .OS = "linux", .Arch = "amd64", .URL = "", .Size = hashed->Size,
                     .SHA256 = release::EncodeHex(hashed->SHA256), .Sig = signer.Sign(release::FileMessage(hashed->SHA256))};
  const std::vector<release::PublicKey> keys{signer.Public()};

  auto verify = [&] {
    double t0 = bench::Seconds();
    if (base::Error err = release::VerifyFile(keys, path, file)) Die(err.message());
    return bench::Seconds() - t0;
  };
  auto openssl = [&] {
    base::CommandResult res;
    double t0 = bench::Seconds();
    base::Error err = base::RunCommand(base::Context(), {"openssl", "dgst", "-sha256", path}, {}, &res);
    double t = bench::Seconds() - t0;
    if (err) Die("openssl: " + err.message());
    if (res.out.find(file.SHA256) == std::string::npos) Die("openssl printed another digest: " + res.out);
    return t;
  };

  verify();
  if (reference) openssl();
  std::vector<double> ours, theirs;
  for (int i = 0; i < reps; ++i) {
    if (reference && i % 2) theirs.push_back(openssl());
    ours.push_back(verify());
    if (reference && i % 2 == 0) theirs.push_back(openssl());
  }
  ::unlink(path.c_str());

  const double mib = static_cast<double>(size) / (1 << 20);
  double v = Median(ours);
  std::printf("size_mib=%.0f\nreps=%d\nverify_s=%.4f\nverify_mib_s=%.1f\n", mib, reps, v, mib / v);
  if (reference) {
    double o = Median(theirs);
    std::printf("openssl_s=%.4f\nopenssl_mib_s=%.1f\nratio=%.3f\n", o, mib / o, o / v);
  }
  return 0;
}
