#include "shared/netif/netif.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace netif {

std::string Prefix::AddrText() const { return fmt::format("{}.{}.{}.{}", Addr[0], Addr[1], Addr[2], Addr[3]); }

std::string Prefix::Text() const { return fmt::format("{}/{}", AddrText(), Bits); }

namespace {

// The name rule, matched by hand instead of through a regular expression
// engine: case-insensitive
//
//   vlan[ _\-#]*(\d{1,4})\b   or   \.(\d{1,4})$
//
// leftmost-first, with ASCII digits and word characters, and "$" only at the
// very end of the text (not before a final newline). A hand matcher keeps these
// details exact, where library engines differ on "$" and "\b".

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isWordChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isSeparator(char c) { return c == ' ' || c == '_' || c == '-' || c == '#'; }

// "vlan", separators, one to four digits ending at a word boundary, starting at i.
bool matchVLANWord(std::string_view s, size_t i, std::string_view& digits) {
  if (s.size() - i < 4 || !base::EqualFold(s.substr(i, 4), "vlan")) return false;
  size_t j = i + 4;
  // The separator run cannot give back characters: a separator is never a digit.
  while (j < s.size() && isSeparator(s[j])) ++j;
  size_t k = j;
  while (k < s.size() && isDigit(s[k]) && k - j <= 4) ++k;
  size_t n = k - j;
  // Fewer digits than the run holds leave a digit after them, so no boundary:
  // only the whole run of one to four digits can match.
  if (n < 1 || n > 4) return false;
  if (k < s.size() && isWordChar(s[k])) return false;
  digits = s.substr(j, n);
  return true;
}

// ".", then one to four digits that end the text, starting at i.
bool matchDotSuffix(std::string_view s, size_t i, std::string_view& digits) {
  if (s[i] != '.') return false;
  std::string_view rest = s.substr(i + 1);
  if (rest.empty() || rest.size() > 4) return false;
  for (char c : rest)
    if (!isDigit(c)) return false;
  digits = rest;
  return true;
}

}  // namespace

int64_t VLANFromName(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view digits;
    if (!matchVLANWord(text, i, digits) && !matchDotSuffix(text, i, digits)) continue;
    // The leftmost match decides, even when its number is out of range.
    int64_t n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n >= 1 && n <= 4094 ? n : 0;
  }
  return 0;
}

std::vector<proto::Adapter> Proto(const std::vector<Adapter>& adapters) {
  std::vector<proto::Adapter> out;
  for (const Adapter& a : adapters) {
    proto::Adapter rec{.Name = a.Name, .MAC = a.MAC, .VLAN = a.VLAN, .IP = "", .Up = a.Up};
    if (a.Addrs.empty()) {
      out.push_back(rec);
      continue;
    }
    for (const Prefix& p : a.Addrs) {
      rec.IP = p.Text();
      out.push_back(rec);
    }
  }
  return out;
}

}  // namespace netif
