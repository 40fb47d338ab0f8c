// Release version numbers: parsing and ordering.
// Input: two version texts separated by a newline, optionally a third.
#include "fuzz/fuzz.h"
#include "shared/release/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // With no newline in the input, b and c are both empty texts.
  auto [a, rest] = fuzz::Cut(fuzz::Bytes(data, size), "\n");
  auto [b, c] = fuzz::Cut(rest, "\n");
  auto va = release::ParseVersion(a);
  auto vb = release::ParseVersion(b);
  auto vc = release::ParseVersion(c);
  // Checked before the return below, so every rejected first text has its error prefix tested,
  // whatever b is.
  if (!va) fuzz::Check(va.error().message().starts_with("release: bad version "), "one error text");
  if (!va || !vb) return 0;
  fuzz::Check(va->Compare(*va) == 0, "a version equals itself");
  int ab = va->Compare(*vb);
  fuzz::Check(ab >= -1 && ab <= 1, "-1, 0 or 1");
  fuzz::Check(ab == -vb->Compare(*va), "the order is antisymmetric");
  if (vc) {
    int bc = vb->Compare(*vc), ac = va->Compare(*vc);
    // When c is missing or invalid, only reflexivity and antisymmetry are tested; a valid third
    // line adds these checks.
    if (ab <= 0 && bc <= 0) fuzz::Check(ac <= 0, "the order is transitive");
    if (ab == 0) fuzz::Check(ac == bc, "equal versions compare alike");
  }
  return 0;
}
