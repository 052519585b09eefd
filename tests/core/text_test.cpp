/*
 * Checks the text and time helpers: query escaping, RFC 3339 formatting in UTC and local time, RFC
 * 3339 parsing, conversion between day counts and civil dates, goQuote escaping, the plain-name
 * rule for path parts and Unicode lower-casing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/paths.h"
#include "core/text.h"
#include "platform/system.h"

TEST(Text, QueryEscape) {
  EXPECT_EQ(core::queryEscape("aZ09-_.~"), "aZ09-_.~");
  // Unreserved characters stay, a space becomes '+', and every other byte becomes an uppercase
  // %XX. This includes each byte of a multibyte character and '+' and '%' themselves.
  EXPECT_EQ(core::queryEscape("a b&c=d/e?"), "a+b%26c%3Dd%2Fe%3F");
  EXPECT_EQ(core::queryEscape("\xC3\xA7+%"), "%C3%A7%2B%25");
}

TEST(Text, UTCDatesFromDayCounts) {
  struct Case {
    long long seconds;
    std::string want;
  };
  // The cases include negative seconds, which must fall into the previous day rather than round
  // toward zero, leap days, and a century year that is not a leap year.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1709251199, "2024-02-29T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::rfc3339UTC(core::TimePoint(std::chrono::seconds(c.seconds))), c.want) << c.seconds;
  }
  // The day count and the date convert both ways around the leap days of
  // four centuries.
  for (long long days = -146097; days <= 146097; days += 17) {
    const core::CivilDate d = core::civilFromDays(days);
    ASSERT_EQ(core::daysFromCivil(d.year, d.month, d.day), days);
  }
}

TEST(Text, GoQuoteEscapes) {
  EXPECT_EQ(core::goQuote("Meeting"), "\"Meeting\"");
  EXPECT_EQ(core::goQuote("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  // Control bytes and DEL print as \x escapes. A lone invalid byte is also shown as \x, while
  // valid multibyte UTF-8 passes unchanged.
  EXPECT_EQ(core::goQuote(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
  EXPECT_EQ(core::goQuote("ğüş"), "\"ğüş\"");
  EXPECT_EQ(core::goQuote("\xff"), R"("\xff")");
}

TEST(Text, RFC3339InLocalTimeWithOffset) {
  // TZ is process-wide and tzset rereads it, so the old value is saved first and restored or unset
  // at the end. EXPECT failures do not return early, so the restore still runs.
  if (platform::osName() == "windows") GTEST_SKIP() << "zone names in TZ are a POSIX C library's";
  const char* oldTZ = std::getenv("TZ");
  std::string saved = oldTZ ? oldTZ : "";
  auto at = core::Clock::from_time_t(1741944600);  // 2025-03-14 09:30:00 UTC
  platform::setEnv("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(core::rfc3339(at), "2025-03-14T09:30:00Z");
  platform::setEnv("TZ", "Europe/Istanbul");
  ::tzset();
  // The 900 ms are left out of the output, and the offset is the zone's own.
  EXPECT_EQ(core::rfc3339(at + std::chrono::milliseconds(900)), "2025-03-14T12:30:00+03:00");
  EXPECT_EQ(core::clockHMS(at), "12:30:00");
  platform::setEnv("TZ", "America/St_Johns");
  ::tzset();
  // A half-hour offset prints with its minutes.
  EXPECT_EQ(core::rfc3339(at), "2025-03-14T07:00:00-02:30");
  if (oldTZ) platform::setEnv("TZ", saved.c_str());
  else platform::unsetEnv("TZ");
  ::tzset();
  // A default TimePoint prints as year one in UTC, not as the Unix epoch.
  EXPECT_EQ(core::rfc3339(core::TimePoint{}), "0001-01-01T00:00:00Z");
}

TEST(Text, ParseRFC3339KeepsTheRecordedOffset) {
  core::ParsedTime t;
  std::string err;
  // Year, hour, minute and offset are kept as written, while instant is the UTC moment. Here
  // 09:30:05.250 at +01:00 gives an instant one hour earlier, with the milliseconds kept.
  ASSERT_TRUE(core::parseRFC3339("2025-03-14T09:30:05.250+01:00", t, err));
  EXPECT_EQ(t.year, 2025);
  EXPECT_EQ(t.hour, 9);
  EXPECT_EQ(t.minute, 30);
  EXPECT_EQ(t.offsetSeconds, 3600);
  EXPECT_EQ(core::unixSecondsMs(t.instant), 1741941005.25);
  // A date alone, a time without an offset, and month 13 are all refused.
  for (const char* bad : {"", "2025-03-14", "2025-03-14T09:30:00", "2025-13-14T09:30:00Z", "yesterday"})
    EXPECT_FALSE(core::parseRFC3339(bad, t, err)) << bad;
}

TEST(Text, PlainNames) {
  for (const char* ok : {"s-2025-03-14-0930-meeting", "a.b"}) EXPECT_TRUE(core::isPlainName(ok)) << ok;
  // Empty names, dot, dot-dot and anything holding either slash are refused. A dot inside a name
  // is allowed.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b"}) EXPECT_FALSE(core::isPlainName(bad)) << bad;
}

TEST(Text, LowerTextFoldsEveryScriptTheSameWay) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xC3\x87" "ALI\xC5\x9E" "MA \xC4\xB0ZM\xC4\xB0R \xC4\x9E\xC3\x96\xC3\x9C", "\xC3\xA7" "ali\xC5\x9F" "ma izmir \xC4\x9F\xC3\xB6\xC3\xBC"},  // ÇALIŞMA İZMİR ĞÖÜ
      {"Notlar\xC4\xB1", "notlar\xC4\xB1"},                          // ı stays ı
      {"STRA\xC3\x9F" "E \xE1\xBA\x9E \xC3\x84\xC3\x96\xC3\x9C", "stra\xC3\x9F" "e \xC3\x9F \xC3\xA4\xC3\xB6\xC3\xBC"},  // STRAßE ẞ ÄÖÜ
      {"\xCE\x86\xCE\xA1\xCE\x97\xCE\xA3 \xCE\xA9", "\xCE\xAC\xCF\x81\xCE\xB7\xCF\x83 \xCF\x89"},  // ΆΡΗΣ Ω
      {"\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90 \xD0\x81", "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 \xD1\x91"},  // МОСКВА Ё
      {"ABC\xFF" "D", "abc\xFF" "d"},                                // not UTF-8: kept
  };
  // Each pair is input then expected output. Dotless ı is left alone, capital sharp s lowers to ß,
  // and bytes that are not UTF-8 are copied while the ASCII around them still folds.
  for (const auto& [in, want] : cases) EXPECT_EQ(core::lowerText(in), want) << in;
}
