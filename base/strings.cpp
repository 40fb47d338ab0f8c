/*
 * Decodes and encodes UTF-8, quotes strings with escapes, formats durations, and provides a few
 * ASCII-only string helpers. DecodeRune is the base: ToValidUTF8 and Quote walk a string one
 * sequence at a time with it. On any invalid sequence it reports length 1, so callers step over a
 * single byte. AppendRune writes a code point back, substituting U+FFFD for anything that cannot
 * be encoded. Quote uses IsPrint to decide between keeping a character and escaping it, and
 * DurationText builds its decimal parts with AppendFrac.
 */
#include "base/strings.h"

#include <cstdint>

namespace base {

// The lead byte picks the length and its payload bits. C0, C1 and F5 and above are refused, as are
// continuations that are not 10xxxxxx. Example: E2 82 AC gives 0x2, then 0x82, then 0x20AC, with
// len 3. Results below min (overlong forms), above 0x10FFFF or in the surrogate range fail, and
// len stays 1 on every failure.
int32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  size_t n;
  int32_t r;
  int32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2; r = c & 0x1F; min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3; r = c & 0x0F; min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4; r = c & 0x07; min = 0x10000;
  } else {
    return -1;
  }
  // A sequence cut off by the end of s fails instead of being read past the end.
  if (i + n > s.size()) return -1;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return -1;
    r = (r << 6) | (cc & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  len = n;
  return r;
}

void AppendRune(std::string& out, int32_t r) {
  // Out-of-range values and surrogates are written as U+FFFD, so every int32_t input produces
  // valid UTF-8.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    // r is at most 0x10FFFF here, so r >> 18 is at most 4 and the lead byte stays within F0 to F4.
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, len);
    // Each bad byte gets its own U+FFFD because len is 1 on failure, so an encoded surrogate such
    // as ED A0 80 becomes three replacements.
    if (r < 0) {
      AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Only valid code points reach here from Quote. The checks reject C0 controls, DEL through NBSP
// (0x7F to 0xA0), the soft hyphen, non-ASCII spaces and separators, format characters, FFFE and
// FFFF, private use, surrogates and tag characters.
bool IsPrint(int32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;
  if (r == 0xAD) return false;  // soft hyphen
  // Spaces other than the ASCII one, line and paragraph separators.
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000)
    return false;
  // Other format characters.
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E ||
      r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF)
    return false;
  // Private use and surrogates.
  if ((r >= 0xD800 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // Tag characters, a range of format characters outside the BMP.
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  return true;
}

std::string Quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, len);
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i += 1;
      continue;
    }
    i += len;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
    } else if (r < 0x80) {
      out += "\\x";
      out += hex[r >> 4];
      out += hex[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
    }
  }
  out += '"';
  return out;
}

namespace {

// Appends v / 10^prec with trailing fractional zeros dropped.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  // Example: v 1500000000 with prec 9 gives pow 1e9, whole part 1 and frac 500000000, which trims
  // to "5", so the result is "1.5".
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  // Leading zeros are kept by filling from the right: 1001 ms at prec 9 has frac 1000000, written
  // as 001000000 and trimmed to .001.
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string DurationText(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // The magnitude is taken without negating ns itself, so the most negative value doesn't
  // overflow: -(ns+1) fits, and the final +1 is done in unsigned.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  // Below one second the unit follows the size: 999 gives 999ns, 1500 gives 1.5µs, 300000000 gives
  // 300ms.
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000) {
      AppendFrac(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      AppendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs = u / 1000000000ULL;
  uint64_t frac = u % 1000000000ULL;
  // Hours are not folded into days. Once there is an hour, minutes are written even when zero, so
  // 2h gives 2h0m0s and 60s gives 1m0s.
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  // The seconds and their nanoseconds go through a single AppendFrac, so 1001 ms becomes 1.001s.
  AppendFrac(out, s * 1000000000ULL + frac, 9);
  out += 's';
  return out;
}

// Only ASCII A to Z change; all other bytes, including UTF-8 sequences, are kept as they are.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// substr clamps to the length of s, so a prefix longer than s just compares unequal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Always returns at least one element. An empty s gives {""}, and separators at either end or in a
// row give empty pieces: ";a;;" gives "", "a", "", "". LookPath skips those empty pieces.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

}  // namespace base
