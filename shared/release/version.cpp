// Release version numbers and their order.
#include <limits>
#include <string>

#include "base/strings.h"
#include "shared/release/release.h"

namespace release {

namespace {

// A run of one or more decimal digits that fits a signed 64-bit integer.
// With negative, the value may reach the most negative integer.
std::optional<int64_t> Digits(std::string_view s, bool negative = false) {
  // An empty run is rejected, so an empty version component or an identifier of just "-" never
  // counts as a number.
  if (s.empty()) return std::nullopt;
  // Normally 2^63-1; with negative it is 2^63, so "-9223372036854775808" still parses.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, because v*10+d <= limit exactly when v <= (limit-d)/10. For
    // example, with limit 9223372036854775807, v = 922337203685477580 and d = 8, the bound is
    // 922337203685477579, so the digit is rejected; d = 7 is accepted.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negating 2^63 as int64_t would overflow, so that one value returns the minimum directly.
  if (negative) return v == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

bool validIdent(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

int cmp(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// The numeric value of a pre-release identifier, if it counts as numeric.
std::optional<int64_t> Numeric(std::string_view id) {
  // A leading '-' makes "-5" numeric with value -5. Leading zeros are accepted, so "007" compares
  // as 7.
  if (!id.empty() && id.front() == '-') return Digits(id.substr(1), true);
  return Digits(id);
}

}  // namespace

base::Result<Version> ParseVersion(std::string_view text) {
  auto bad = [&] { return base::Fail(base::Error("release: bad version " + base::Quote(text))); };
  std::string_view s = text;
  // Any '+' anywhere rejects the text, so build metadata is never accepted.
  if (s.find('+') != std::string_view::npos) return bad();
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);

  std::string_view core = s, pre;
  bool hasPre = false;
  // Splits at the first dash only; "1.2.3-rc-1.x" gives the pre-release "rc-1.x", since
  // identifiers may contain '-'.
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
    hasPre = true;
  }

  std::vector<std::string> parts = base::Split(core, '.');
  if (parts.size() != 3) return bad();
  Version v;
  int64_t* fields[] = {&v.Major, &v.Minor, &v.Patch};
  for (size_t i = 0; i < 3; ++i) {
    // Digits rejects signs and empty parts but accepts leading zeros, so "01" reads as 1.
    std::optional<int64_t> n = Digits(parts[i]);
    if (!n) return bad();
    *fields[i] = *n;
  }

  if (hasPre) {
    // "1.2.3-" has a dash with nothing after it and fails.
    if (pre.empty()) return bad();
    for (std::string& id : base::Split(pre, '.')) {
      if (!validIdent(id)) return bad();
      v.Pre.push_back(std::move(id));
    }
  }
  return v;
}

int Version::Compare(const Version& other) const {
  if (int c = cmp(Major, other.Major)) return c;
  if (int c = cmp(Minor, other.Minor)) return c;
  if (int c = cmp(Patch, other.Patch)) return c;
  // With equal cores, a plain release ranks above any pre-release.
  if (Pre.empty() && other.Pre.empty()) return 0;
  if (Pre.empty()) return 1;
  if (other.Pre.empty()) return -1;

  for (size_t i = 0; i < Pre.size() && i < other.Pre.size(); ++i) {
    std::optional<int64_t> a = Numeric(Pre[i]), b = Numeric(other.Pre[i]);
    int c;
    // Two numbers compare by value; a numeric identifier ranks below a non-numeric one; two
    // non-numeric ones compare as byte strings.
    if (a && b) c = cmp(*a, *b);
    else if (a) c = -1;
    else if (b) c = 1;
    else c = Pre[i].compare(other.Pre[i]) < 0 ? -1 : Pre[i] == other.Pre[i] ? 0 : 1;
    if (c) return c;
  }
  // When every shared identifier is equal, the longer list wins, so "rc.1" > "rc".
  return cmp(static_cast<int64_t>(Pre.size()), static_cast<int64_t>(other.Pre.size()));
}

}  // namespace release
