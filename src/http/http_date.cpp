// HTTP date formatting and parsing without printf or the C locale: civil
// date arithmetic on days since the epoch, so it is thread-safe and exact.
#include "http/http_date.hpp"

#include <cstdint>

namespace tessel {
namespace {

constexpr std::string_view day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view long_day_names[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                "Thursday", "Friday", "Saturday"};
constexpr std::string_view month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

constexpr bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int days_in_month(int64_t y, int m) {
  constexpr int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : lengths[m - 1];
}

void put2(char* out, int v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

void put_name(char* out, std::string_view name) {
  for (char c : name) *out++ = c;
}

// A small cursor over the text; every step fails closed.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool literal(std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }
  // Exactly n digits.
  std::optional<int> digits(std::size_t n) {
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
  // One of the names; returns its index.
  template <std::size_t N>
  std::optional<int> name(const std::string_view (&names)[N]) {
    for (std::size_t k = 0; k < N; ++k)
      if (literal(names[k])) return static_cast<int>(k);
    return std::nullopt;
  }
  bool done() const { return i == s.size(); }
};

struct Fields {
  int64_t year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
};

// "HH:MM:SS"
bool time_of_day(Cursor& c, Fields& f) {
  auto h = c.digits(2);
  if (!h || !c.literal(":")) return false;
  auto m = c.digits(2);
  if (!m || !c.literal(":")) return false;
  auto s = c.digits(2);
  if (!s) return false;
  f.hour = *h;
  f.minute = *m;
  f.second = *s;
  return true;
}

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
bool imf_fixdate(Cursor c, Fields& f) {
  if (!c.name(day_names) || !c.literal(", ")) return false;
  auto d = c.digits(2);
  if (!d || !c.literal(" ")) return false;
  auto m = c.name(month_names);
  if (!m || !c.literal(" ")) return false;
  auto y = c.digits(4);
  if (!y || !c.literal(" ") || !time_of_day(c, f) || !c.literal(" GMT") || !c.done()) return false;
  f.year = *y;
  f.month = *m + 1;
  f.day = *d;
  return true;
}

// Obsolete RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT". A two-digit year that
// appears more than 50 years in the future means the most recent past year
// with those digits (RFC 9110 §5.6.7).
bool rfc850_date(Cursor c, Fields& f, std::time_t now) {
  if (!c.name(long_day_names) || !c.literal(", ")) return false;
  auto d = c.digits(2);
  if (!d || !c.literal("-")) return false;
  auto m = c.name(month_names);
  if (!m || !c.literal("-")) return false;
  auto yy = c.digits(2);
  if (!yy || !c.literal(" ") || !time_of_day(c, f) || !c.literal(" GMT") || !c.done()) return false;
  const int64_t this_year = civil_from_days(static_cast<int64_t>(now) / 86400).year;
  int64_t year = this_year - this_year % 100 + *yy;
  if (year > this_year + 50) year -= 100;
  f.year = year;
  f.month = *m + 1;
  f.day = *d;
  return true;
}

// asctime: "Sun Nov  6 08:49:37 1994" (the day padded with a space).
bool asctime_date(Cursor c, Fields& f) {
  if (!c.name(day_names) || !c.literal(" ")) return false;
  auto m = c.name(month_names);
  if (!m || !c.literal(" ")) return false;
  std::optional<int> d;
  if (c.literal(" "))
    d = c.digits(1);
  else
    d = c.digits(2);
  if (!d || !c.literal(" ") || !time_of_day(c, f) || !c.literal(" ")) return false;
  auto y = c.digits(4);
  if (!y || !c.done()) return false;
  f.year = *y;
  f.month = *m + 1;
  f.day = *d;
  return true;
}

}  // namespace

void format_http_date(std::time_t t, char* out) {
  const int64_t secs = static_cast<int64_t>(t);
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  put_name(out, day_names[weekday]);
  out[3] = ',';
  out[4] = ' ';
  put2(out + 5, date.day);
  out[7] = ' ';
  put_name(out + 8, month_names[date.month - 1]);
  out[11] = ' ';
  // Four digits; years outside 0..9999 are clamped rather than overflowing.
  const int year = date.year < 0 ? 0 : date.year > 9999 ? 9999 : static_cast<int>(date.year);
  put2(out + 12, year / 100);
  put2(out + 14, year % 100);
  out[16] = ' ';
  put2(out + 17, static_cast<int>(rem / 3600));
  out[19] = ':';
  put2(out + 20, static_cast<int>(rem / 60 % 60));
  out[22] = ':';
  put2(out + 23, static_cast<int>(rem % 60));
  put_name(out + 25, " GMT");
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  Fields f{};
  const bool parsed =
      imf_fixdate(Cursor{text}, f) || rfc850_date(Cursor{text}, f, std::time(nullptr)) || asctime_date(Cursor{text}, f);
  if (!parsed) return std::nullopt;
  // A leap second (":60") is accepted as the last second of the minute.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month) || f.hour > 23 ||
      f.minute > 59 || f.second > 60)
    return std::nullopt;
  // The day name is required by the grammar but not checked against the
  // date: the date itself is what a comparison uses.
  const int64_t days = days_from_civil(f.year, f.month, f.day);
  const int64_t second = f.second == 60 ? 59 : f.second;
  return static_cast<std::time_t>(days * 86400 + f.hour * 3600 + f.minute * 60 + second);
}

}  // namespace tessel
