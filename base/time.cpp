/*
 * Converts between Unix seconds plus nanoseconds and Time, reads the system clock with its local
 * UTC offset, does saturating arithmetic, and formats and parses RFC 3339 text. Unix normalizes
 * every value so the nanosecond part stays in [0, 1e9), and Add and ParseTime both go through it.
 * The offset travels alongside the instant and only FormatImpl reads it.
 */
#include "base/time.h"

#include <date/date.h>
#include <fmt/core.h>

#include <limits>

namespace base {

// Moves whole seconds out of nsec, then borrows a second when the remainder is negative: Unix(5,
// -1) gives sec 4, nsec 999999999.
Time Time::Unix(int64_t sec, int64_t nsec) {
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

Time Time::Now() {
  Time t = FromSystem(std::chrono::system_clock::now());
  std::time_t now = static_cast<std::time_t>(t.sec_);
  // The offset is local time minus UTC, both broken down from the same
  // instant (tm_gmtoff is not there on every system).
  std::tm local{}, utc{};
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
  // Counts seconds as if the broken-down fields were UTC, so subtracting the UTC reading from the
  // local one yields the offset; one hour ahead gives 3600.
  auto seconds = [](const std::tm& tm) {
    date::sys_days day{date::year{tm.tm_year + 1900} / static_cast<unsigned>(tm.tm_mon + 1) /
                       static_cast<unsigned>(tm.tm_mday)};
    return int64_t{day.time_since_epoch().count()} * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  };
  t.offset_ = static_cast<int32_t>(seconds(local) - seconds(utc));
  return t;
}

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(Duration d) const {
  // Only the sub-second part of d goes through Unix so the carry is normalized, and whole seconds
  // are added after: 100.9 s plus 1500 ms gives Unix(100, 1.4e9) = 101.4 s, then 102.4 s.
  Time t = Unix(sec_, static_cast<int64_t>(nsec_) + d.count() % 1000000000);
  t.sec_ += d.count() / 1000000000;
  t.offset_ = offset_;
  return t;
}

Duration Time::Sub(const Time& earlier) const {
  __extension__ typedef __int128 i128;  // wide enough for any two instants, then saturated
  i128 ns = (static_cast<i128>(sec_) - earlier.sec_) * 1000000000 + (nsec_ - earlier.nsec_);
  const i128 mx = std::numeric_limits<int64_t>::max(), mn = std::numeric_limits<int64_t>::min();
  // Now minus the zero Time is about 6.4e19 ns, so it clamps to Duration::max instead of wrapping.
  if (ns > mx) ns = mx;
  if (ns < mn) ns = mn;
  return Duration(static_cast<int64_t>(ns));
}

namespace {

std::string FormatImpl(int64_t sec, int32_t nsec, int32_t offset, bool frac) {
  int64_t local = sec + offset;
  // Floor division: local -1 first gives days 0 and rem -1, which becomes days -1 and rem 86399,
  // that is 23:59:59 on the previous day.
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  date::year_month_day ymd{date::sys_days{date::days{days}}};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                rem / 3600, (rem / 60) % 60, rem % 60);
  if (frac && nsec != 0) {
    // Nine zero-padded digits with trailing zeros dropped, so 120000000 prints as .12.
    std::string digits = fmt::format("{:09d}", nsec);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    int32_t o = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', o / 3600, (o / 60) % 60);
  }
  return out;
}

}  // namespace

std::string Time::Format() const { return FormatImpl(sec_, nsec_, offset_, true); }
std::string Time::FormatSeconds() const { return FormatImpl(sec_, nsec_, offset_, false); }

Result<Time> ParseTime(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(Error(fmt::format("parsing time {}: {}", Quote(text), why)));
  };
  size_t i = 0;
  // Reads exactly n ASCII digits at i and advances i only on success.
  auto num = [&](size_t n, int& out) {
    if (i + n > text.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  };
  auto lit = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int Y, M, D, h, m, s;
  if (!num(4, Y) || !lit('-') || !num(2, M) || !lit('-') || !num(2, D)) return bad("bad date");
  if (!(lit('T') || lit('t'))) return bad("missing T");
  if (!num(2, h) || !lit(':') || !num(2, m) || !lit(':') || !num(2, s)) return bad("bad time of day");
  int64_t nsec = 0;
  if (lit('.')) {
    size_t start = i;
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits past the ninth are consumed but dropped, so the value is truncated.
      if (digits < 9) {
        nsec = nsec * 10 + (text[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return bad("bad fraction");
    // Scales to nanoseconds: ".12" read as 12 with two digits becomes 120000000.
    for (; digits < 9; ++digits) nsec *= 10;
  }
  int offset = 0;
  if (lit('Z') || lit('z')) {
    offset = 0;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int sign = text[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59) return bad("bad offset");
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad("missing zone");
  }
  if (i != text.size()) return bad("extra text");
  // Ranges are checked only after the whole text has parsed, so a second of 60 is rejected here.
  // The day of the month depends on year and month and is left to ymd.ok(), which rejects
  // 2026-02-30.
  if (M < 1 || M > 12 || h > 23 || m > 59 || s > 59) return bad("value out of range");
  date::year_month_day ymd{date::year{Y}, date::month{static_cast<unsigned>(M)}, date::day{static_cast<unsigned>(D)}};
  if (!ymd.ok()) return bad("day out of range");
  int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  int64_t local = days * 86400 + h * 3600 + m * 60 + s;
  // The text gave local wall time, so the offset is subtracted to get the instant: 07:06:07+02:00
  // becomes 05:06:07 UTC, and In keeps +02:00 for formatting.
  Time t = Time::Unix(local - offset, nsec).In(offset);
  return t;
}

}  // namespace base
