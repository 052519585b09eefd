#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/paths.h"
#include "core/text.h"
#include "platform/system.h"

TEST(Text, GoQuoteEscapes) {
  EXPECT_EQ(core::goQuote("Meeting"), "\"Meeting\"");
  EXPECT_EQ(core::goQuote("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  EXPECT_EQ(core::goQuote(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
  EXPECT_EQ(core::goQuote("ğüş"), "\"ğüş\"");
  EXPECT_EQ(core::goQuote("\xff"), R"("\xff")");
}

TEST(Text, RFC3339InLocalTimeWithOffset) {
  if (platform::osName() == "windows") GTEST_SKIP() << "zone names in TZ are a POSIX C library's";
  const char* oldTZ = std::getenv("TZ");
  std::string saved = oldTZ ? oldTZ : "";
  auto at = core::Clock::from_time_t(1741944600);  // 2025-03-14 09:30:00 UTC
  platform::setEnv("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(core::rfc3339(at), "2025-03-14T09:30:00Z");
  platform::setEnv("TZ", "Europe/Istanbul");
  ::tzset();
  EXPECT_EQ(core::rfc3339(at + std::chrono::milliseconds(900)), "2025-03-14T12:30:00+03:00");
  EXPECT_EQ(core::clockHMS(at), "12:30:00");
  platform::setEnv("TZ", "America/St_Johns");
  ::tzset();
  EXPECT_EQ(core::rfc3339(at), "2025-03-14T07:00:00-02:30");
  if (oldTZ) platform::setEnv("TZ", saved.c_str());
  else platform::unsetEnv("TZ");
  ::tzset();
  EXPECT_EQ(core::rfc3339(core::TimePoint{}), "0001-01-01T00:00:00Z");
}

TEST(Text, ParseRFC3339KeepsTheRecordedOffset) {
  core::ParsedTime t;
  std::string err;
  ASSERT_TRUE(core::parseRFC3339("2025-03-14T09:30:05.250+01:00", t, err));
  EXPECT_EQ(t.year, 2025);
  EXPECT_EQ(t.hour, 9);
  EXPECT_EQ(t.minute, 30);
  EXPECT_EQ(t.offsetSeconds, 3600);
  EXPECT_EQ(core::unixSecondsMs(t.instant), 1741941005.25);
  for (const char* bad : {"", "2025-03-14", "2025-03-14T09:30:00", "2025-13-14T09:30:00Z", "yesterday"})
    EXPECT_FALSE(core::parseRFC3339(bad, t, err)) << bad;
}

TEST(Text, PlainNames) {
  for (const char* ok : {"s-2025-03-14-0930-meeting", "a.b"}) EXPECT_TRUE(core::isPlainName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b"}) EXPECT_FALSE(core::isPlainName(bad)) << bad;
}
