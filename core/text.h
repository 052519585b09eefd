// Small text and time helpers shared by every part of the program.
#pragma once

#include <chrono>
#include <cstdarg>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

namespace core {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// printf-style formatting into a std::string.
std::string strf(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));

std::string trim(std::string_view s);  // surrounding white space
// Text for an HTML page: "&", "<", ">", '"' and "'" as character references.
std::string htmlEscape(std::string_view s);
// ASCII letters only: for protocol text (host names, language codes).
std::string toLower(std::string_view s);
// Lower case of UTF-8 text for matching what people typed against names and
// titles: Latin (Turkish "İ" and "I" become "i"), Greek, Cyrillic, Armenian
// and full-width letters by Unicode's simple lower-case mapping; the same
// table on every system. Bytes that are not valid UTF-8 are kept as they are.
std::string lowerText(std::string_view s);
// One character for matching searches: its lower case (lowerText's table),
// with the Turkish dotless "ı" taken as "i" too, so that every i-form
// matches whatever keyboard the query was typed on.
char32_t searchFold(char32_t c);
// A folded letter without its marks ("ğ" -> "g", "ş" -> "s", "é" -> "e");
// other characters as they are. Combining marks become 0 (dropped).
char32_t baseLetter(char32_t c);
// Appends the UTF-8 form of a character.
void appendUtf8(std::string& out, char32_t c);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> splitFields(std::string_view s);  // at runs of white space

// Length of the valid UTF-8 sequence that starts at s[i] (1 to 4), or 0 when
// the bytes there are not valid UTF-8; `codePoint` receives the character.
size_t utf8SequenceLength(std::string_view s, size_t i, char32_t* codePoint = nullptr);

// An error's text the way console lines and replies show it: "no such file or directory".
std::string errorText(const std::error_code& ec);

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
long long daysFromCivil(long long year, unsigned month, unsigned day);
// The date of the proleptic Gregorian calendar that lies `days` days from
// 1970-01-01 (the inverse of daysFromCivil).
struct CivilDate {
  long long year = 0;
  unsigned month = 0, day = 0;
};
CivilDate civilFromDays(long long days);
// RFC 3339 in UTC, whole seconds: "2025-03-14T09:30:00Z".
std::string rfc3339UTC(TimePoint t);

// The pieces of `s` between the separators ("a..b" gives "a", "", "b").
std::vector<std::string> splitOn(std::string_view s, char separator);
// a is newer than b: the first three "."-separated components compared as
// decimal integers (the leading number of each; missing or non-numeric is 0).
bool semverNewer(const std::string& a, const std::string& b);
// The host name of a URL ("hub.example" of "https://user@hub.example:8443/x"),
// without brackets for IPv6 addresses; empty when there is none.
std::string urlHostName(const std::string& url);

// A query value: letters, digits and "-_.~" stay, a space becomes "+",
// every other byte %XX.
std::string queryEscape(std::string_view s);

// Text in double quotes with escapes, as Go's %q writes it.
std::string goQuote(std::string_view s);

// The zero instant (0001-01-01T00:00:00Z); a default-constructed TimePoint.
inline bool isZeroTime(TimePoint t) { return t == TimePoint{}; }
// RFC 3339 in local time with numeric offset (UTC as "Z"), whole seconds.
std::string rfc3339(TimePoint t);
// "15:04:05" in local time.
std::string clockHMS(TimePoint t);
// Unix seconds with millisecond precision.
double unixSecondsMs(TimePoint t);

// A parsed RFC 3339 time: the instant and the broken-down time in its own offset.
struct ParsedTime {
  TimePoint instant;         // the zero instant outside the clock's range (about 1678-2262)
  double unixSeconds = 0;    // the same instant for any year, as Unix seconds
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long offsetSeconds = 0;
};
// Parses "2025-03-14T09:30:00+01:00" (fractional seconds allowed). The error
// text says what did not parse.
bool parseRFC3339(std::string_view s, ParsedTime& out, std::string& error);

}  // namespace core
