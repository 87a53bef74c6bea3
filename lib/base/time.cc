/*
 * Converts between nanosecond system time, Unix seconds and RFC 3339 text. ZonedTime keeps the
 * instant in UTC next to its zone offset. Formatting adds the offset before splitting the time
 * into calendar fields, and parsing subtracts it after building the local time. LocalOffset asks
 * localtime_r for the offset in effect at the instant, so daylight saving changes are followed.
 */
#include "lib/base/time.h"

#include <cstdio>
#include <ctime>

namespace vantor {
namespace {

using namespace std::chrono;

// Reads exactly n decimal digits at pos; out stays untouched on failure.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

SysTime Now() { return time_point_cast<nanoseconds>(system_clock::now()); }

// floor rounds towards the past: 1.5 seconds before the epoch gives -2, not -1.
int64_t UnixSeconds(SysTime t) { return floor<seconds>(t.time_since_epoch()).count(); }

SysTime FromUnixSeconds(int64_t s) { return SysTime(seconds(s)); }

int LocalOffset(SysTime t) {
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  // An instant localtime_r cannot convert is reported as offset 0.
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

ZonedTime InLocal(SysTime t) { return ZonedTime{t, LocalOffset(t)}; }

std::string FormatRFC3339Nano(const ZonedTime& zt) {
  // Shifting by the offset first makes the UTC calendar split yield local fields.
  SysTime local = zt.t + seconds(zt.offset);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  // rest is the time into the local day, and hours, minutes and seconds are peeled off it in turn.
  nanoseconds rest = local - day;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  char buf[64];
  (void)std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                      unsigned(ymd.month()), unsigned(ymd.day()), int(h.count()), int(m.count()),
                      int(s.count()));
  std::string out = buf;
  // A zero fraction is omitted; otherwise nine digits lose their trailing zeros, so 500000000 ns
  // becomes ".5".
  if (rest.count() > 0) {
    (void)std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(rest.count()));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (zt.offset == 0) {
    out += 'Z';
  } else {
    // An offset of -19800 prints as -05:30: 19800/3600 = 5 and 19800/60 % 60 = 30.
    int off = zt.offset < 0 ? -zt.offset : zt.offset;
    (void)std::snprintf(buf, sizeof buf, "%c%02d:%02d", zt.offset < 0 ? '-' : '+', off / 3600,
                        off / 60 % 60);
    out += buf;
  }
  return out;
}

std::optional<ZonedTime> ParseRFC3339(std::string_view text) {
  int Y, M, D, h, m, sec;
  // 20 is the shortest valid length, "YYYY-MM-DDTHH:MM:SS" plus "Z", and checking it before
  // indexing keeps text[4] through text[17] in range.
  if (!digits(text, 0, 4, Y) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, M) ||
      text[7] != '-' || !digits(text, 8, 2, D) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, h) || text[13] != ':' || !digits(text, 14, 2, m) || text[16] != ':' ||
      !digits(text, 17, 2, sec)) {
    return std::nullopt;
  }
  // ymd.ok() rejects days past the month's end, such as February 29 in a non-leap year; second 60
  // is refused as well.
  year_month_day ymd{year(Y), month(unsigned(M)), day(unsigned(D))};
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59 || Y < 1678 || Y > 2261) return std::nullopt;
  size_t pos = 19;
  nanoseconds frac{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long v = 0;
    // At most nine digits are taken; a tenth digit fails the check below, and so does a dot with
    // no digit after it.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 9) {
      v = v * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start || (pos < text.size() && text[pos] >= '0' && text[pos] <= '9'))
      return std::nullopt;
    // ".25" reads 25 from two digits and is multiplied by 10 seven more times, giving 250000000
    // ns.
    for (size_t k = pos - start; k < 9; ++k) v *= 10;
    frac = nanoseconds(v);
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    // Only the exact form ±hh:mm is accepted, with hours up to 23 and minutes up to 59.
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  SysTime local = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) + frac;
  // 12:00+02:00 is stored as 10:00 UTC with offset 7200 kept for formatting.
  return ZonedTime{local - seconds(offset), offset};
}

std::string DateOf(const ZonedTime& zt) {
  // The date is the one written in the value's own zone: 23:30-01:00 is 00:30 UTC the next day,
  // but DateOf gives the written day.
  year_month_day ymd{floor<days>(zt.t + seconds(zt.offset))};
  char buf[16];
  (void)std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()),
                      unsigned(ymd.day()));
  return buf;
}

}  // namespace vantor
