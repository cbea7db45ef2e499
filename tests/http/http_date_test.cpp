#include "http/http_date.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessel {
namespace {

std::string format(std::time_t t) {
  std::string out(http_date_length, '?');
  format_http_date(t, out.data());
  return out;
}

TEST(HttpDate, FormatsImfFixdate) {
  struct Case {
    std::time_t t;
    const char* text;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},   // the RFC's example
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},           // the epoch
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},   // leap day of a century leap year
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},  // end of a year, far future
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},          // before the epoch: day and weekday roll back
  };
  for (const auto& c : cases) EXPECT_EQ(format(c.t), c.text) << c.t;
}

TEST(HttpDate, ParsesTheThreeForms) {
  struct Case {
    const char* text;
    std::optional<std::time_t> t;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},  // obsolete RFC 850 form; "94" more than 50 years ahead is 1994
      {"Sun Nov  6 08:49:37 1994", 784111777},        // asctime, day padded with a space
      {"Sun Nov 16 08:49:37 1994", 784975777},        // asctime, two-digit day
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},        // a wrong day name is not held against the date
      {"Sun, 06 Nov 1994 08:49:60 GMT", 784111799},        // leap second taken as :59
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},     // only GMT
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},      // fixdate needs two-digit day
      {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},     // names are case-sensitive
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},    // trailing bytes
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},     // no such day
      {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},     // 1900 is not a leap year
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},     // hour out of range
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},     // minute out of range
      {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},     // unknown month
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},  // RFC 850 has a two-digit year
      {"", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.t) << c.text;
}

TEST(HttpDate, RoundTrips) {
  for (std::time_t t : {std::time_t{0}, std::time_t{784111777}, std::time_t{1700000000}, std::time_t{253402300799}})
    EXPECT_EQ(parse_http_date(format(t)), t) << t;
}

}  // namespace
}  // namespace tessel
