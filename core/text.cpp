/*
 * Text, time and URL helpers shared by the core. utf8SequenceLength decodes UTF-8 for lowerText
 * and goQuote, which pass invalid bytes through unchanged or escaped. lowerCodePoint, searchFold
 * and baseLetter map single code points for case-blind matching. Times are written and read in RFC
 * 3339 form, and daysFromCivil and civilFromDays convert between calendar dates and day counts
 * from the Unix epoch. strf is the printf-style formatter most of the others build on.
 */
#include "core/text.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/system.h"

namespace core {

std::string strf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Formatting runs twice: a first call with no buffer measures the length, and a second writes
  // the text. The argument list is copied beforehand because the first call uses it up.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  // A negative count, meaning a formatting error, gives an empty string.
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The size passed is one more than the text, so vsnprintf's terminating NUL lands on the
  // string's own terminator.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  va_end(ap2);
  return out;
}

// A fixed ASCII set rather than std::isspace, so results do not depend on the locale and no byte
// of a multi-byte UTF-8 sequence ever counts as space.
static bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Bytes are replaced one at a time, so an existing "&amp;" becomes "&amp;amp;". Both quote kinds
// are escaped too, so the output can sit inside a quoted attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  // Works byte by byte, so only single-byte letters change; lowerText lower-cases non-ASCII
  // letters.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {

// Unicode's simple lower-case mapping for the scripts people's window titles
// and project names are written in.
char32_t lowerCodePoint(char32_t c) {
  // True for the upper-case member of ranges where each upper-case code point sits at an even
  // offset from `first` with its lower-case form right after it. For example, 0x100 gives 0x101,
  // while 0x101 itself is left alone.
  auto evenUpper = [c](char32_t first, char32_t last) { return c >= first && c <= last && (c - first) % 2 == 0; };
  // ASCII letters move by 32: 'A' (0x41) gives 'a' (0x61).
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x130) return 'i';  // Turkish dotted capital I
  if (c == 0x178) return 0xFF;
  if (evenUpper(0x100, 0x12F) || evenUpper(0x132, 0x137) || evenUpper(0x14A, 0x177)) return c + 1;
  if (evenUpper(0x139, 0x148) || evenUpper(0x179, 0x17E)) return c + 1;
  if (evenUpper(0x1CD, 0x1DC) || evenUpper(0x1DE, 0x1EF) || evenUpper(0x1F8, 0x21F)) return c + 1;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (evenUpper(0x460, 0x481) || evenUpper(0x48A, 0x4BF) || evenUpper(0x4D0, 0x52F)) return c + 1;
  if (c == 0x4C0) return 0x4CF;
  if (evenUpper(0x4C1, 0x4CE)) return c + 1;
  if (c >= 0x531 && c <= 0x556) return c + 48;
  if (evenUpper(0x1E00, 0x1E95) || evenUpper(0x1EA0, 0x1EFF)) return c + 1;
  if (c == 0x1E9E) return 0xDF;  // capital sharp s
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

}  // namespace

// Writes one to four bytes depending on the size of the code point. For example, 0xE9 gives 0xC3
// 0xA9, that is 0xC0 | (0xE9 >> 6) and 0x80 | (0xE9 & 0x3F).
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t searchFold(char32_t c) {
  c = lowerCodePoint(c);
  // After lower-casing, the dotless form 0x131 also becomes 'i', so it, 'i', 'I' and 0x130 all
  // fold to the same letter.
  return c == 0x131 ? U'i' : c;
}

char32_t baseLetter(char32_t c) {
  // Code points below 0xC0 come back as they are. So do the upper-case Latin-1 letters 0xC0 to
  // 0xDF, so only lower-case forms are mapped to a base letter here.
  if (c < 0xC0) return c;
  // Combining marks map to 0 rather than to any letter.
  if (c >= 0x300 && c <= 0x36F) return 0;  // combining marks
  // Latin-1 lower-case letters with marks, from U+00E0.
  static constexpr char kLatin1[] = "aaaaaaaceeeeiiiidnooooo/ouuuuyty";
  // The table is indexed by c - 0xE0; the four excluded code points keep their own value.
  if (c >= 0xE0 && c <= 0xFF && c != 0xE6 && c != 0xF0 && c != 0xF7 && c != 0xFE) return static_cast<char32_t>(kLatin1[c - 0xE0]);
  // Latin Extended-A, U+0100 to U+017F: upper and lower forms side by side.
  static constexpr char kExtA[] =
      "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiii\0\0jjkkkllllllllllnnnnnnnnnoooooo\0\0rrrrrrssssssssttttttuuuuuuuuuuuuwwyyyzzzzzzs";
  // Pins each table to one entry per code point (32 and 128) plus the closing NUL, so an edit that
  // drops a character fails to compile instead of shifting every later mapping.
  static_assert(sizeof kLatin1 == 33 && sizeof kExtA == 129);
  if (c >= 0x100 && c <= 0x17F) {
    char b = kExtA[c - 0x100];
    // A zero entry keeps the code point unchanged.
    return b ? static_cast<char32_t>(b) : c;
  }
  return c;
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t n = utf8SequenceLength(s, i, &c);
    if (n == 0) {  // not UTF-8: the byte as it is
      out += s[i++];
      continue;
    }
    // Each valid sequence is lower-cased and re-encoded, so the byte length can change; for
    // example, 0x130 (two bytes) becomes 'i' (one byte).
    appendUtf8(out, lowerCodePoint(c));
    i += n;
  }
  return out;
}

// substr stops at the string's end, so a prefix longer than s never matches, and an empty prefix
// always does.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // Runs of ASCII whitespace separate fields. Leading, trailing or all-space input yields no empty
  // fields, and "" yields an empty list.
  while (i < s.size()) {
    while (i < s.size() && isSpace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Reads s[i], so i must be below s.size(). Returns a length of 1 to 4, or 0 when the byte does not
// start a well-formed sequence; codePoint may be null.
size_t utf8SequenceLength(std::string_view s, size_t i, char32_t* codePoint) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t cp;
  if (c < 0x80) {
    if (codePoint) *codePoint = c;
    return 1;
  }
  // The lead byte's high bits give the length and its low bits the first bits of the code point. A
  // stray continuation byte (10xxxxxx), or a byte of 0xF8 or above, returns 0.
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of the string counts as invalid, and nothing past the end is
  // read.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, surrogates and values above 0x10FFFF. For example, C0 80 decodes to 0,
  // which fits in one byte, so it returns 0.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  if (codePoint) *codePoint = cp;
  return len;
}

std::string errorText(const std::error_code& ec) {
  std::string m = ec.message();
  // Only the first byte is lowered; names and acronyms later in the message stay as they are.
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

// Invalid UTF-8 bytes become \xNN in lower-case hex and valid multi-byte characters are kept.
// ASCII control characters, the double quote and the backslash are escaped; for example, a
// followed by a line feed becomes a, backslash, n, inside quotes.
std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      out += strf("\\x%02x", c);
      ++i;
      continue;
    }
    if (len > 1) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += strf("\\x%02x", c);
        else out += static_cast<char>(c);
    }
    ++i;
  }
  out += "\"";
  return out;
}

std::string rfc3339(TimePoint t) {
  // The zero time point is written as year 1 rather than converted through the local clock.
  if (isZeroTime(t)) return "0001-01-01T00:00:00Z";
  std::time_t secs = Clock::to_time_t(t);
  // to_time_t may round toward zero, so step back one second when it rounded up. An instant 1.5 s
  // before the epoch then gives -2, not -1.
  if (Clock::from_time_t(secs) > t) --secs;  // floor for instants before a whole second
  platform::LocalTime lt = platform::localTime(secs);
  std::string out = strf("%04d-%02d-%02dT%02d:%02d:%02d", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday,
                         lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  long off = lt.offsetSeconds;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The offset is written as hours and minutes: 19800 seconds gives "+05:30" (19800 / 3600 = 5,
  // 19800 / 60 % 60 = 30).
  return out + strf("%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
}

std::string clockHMS(TimePoint t) {
  platform::LocalTime lt = platform::localTime(Clock::to_time_t(t));
  // Local wall-clock time, with the fraction of the second dropped.
  return strf("%02d:%02d:%02d", lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
}

double unixSecondsMs(TimePoint t) {
  // duration_cast truncates toward zero, so sub-millisecond parts are dropped before the division.
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return static_cast<double>(ms) / 1000.0;
}

long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day ends the year; years then group into 400-year eras of 146097 days. Traced for 1970, 1, 1:
  // y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

CivilDate civilFromDays(long long days) {
  // Undoes daysFromCivil with the same March-based eras. Traced for 0: z 719468, era 4, doe
  // 135080, yoe 369, doy 306, mp 10, giving month 1, day 1 and year 369 + 1600 + 1.
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2), static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

std::string rfc3339UTC(TimePoint t) {
  const long long secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  long long days = secs / 86400, rem = secs % 86400;
  // Division truncates toward zero, so a negative remainder is moved back one day. For example, -1
  // s gives day -1 with 86399 s, written as 23:59:59 of the day before.
  if (rem < 0) rem += 86400, --days;
  const CivilDate c = civilFromDays(days);
  return strf("%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", c.year, c.month, c.day, rem / 3600, rem / 60 % 60, rem % 60);
}

std::vector<std::string> splitOn(std::string_view s, char separator) {
  std::vector<std::string> out;
  // Always returns at least one element, and adjacent separators give empty fields. "a..b" gives
  // "a", "", "b", and "" gives one empty string.
  for (size_t start = 0;;) {
    size_t at = s.find(separator, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

namespace {

// The leading decimal digits of a version component; 0 when there are none,
// the largest value when they do not fit.
long long leadingNumber(const std::string& s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return 0;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + n, v);
  // Oversized numbers compare as larger than every other value rather than as 0.
  if (ec == std::errc::result_out_of_range) return INT64_MAX;
  return v;
}

}  // namespace

bool semverNewer(const std::string& a, const std::string& b) {
  auto pa = splitOn(a, '.'), pb = splitOn(b, '.');
  // Only the first three components count; missing ones read as 0, and text after a component's
  // digits is ignored. So "1.10.0" is newer than "1.9.9", "1.2" equals "1.2.0", "1.2.3-rc" equals
  // "1.2.3", and "v1" reads as 0.
  for (size_t i = 0; i < 3; ++i) {
    long long x = i < pa.size() ? leadingNumber(pa[i]) : 0;
    long long y = i < pb.size() ? leadingNumber(pb[i]) : 0;
    if (x != y) return x > y;
  }
  // Equal versions are not newer.
  return false;
}

std::string urlHostName(const std::string& url) {
  // Without "://", the whole string up to the first '/', '?' or '#' is the authority.
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Credentials end at the last '@', so an '@' inside them does not cut the host short.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // A bracketed host comes back without brackets or port: "[::1]:8080" gives "::1". An unclosed
  // bracket gives an empty name.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
  }
  // Otherwise everything before the first ':' is the host, which drops the port.
  return authority.substr(0, authority.find(':'));
}

bool parseRFC3339(std::string_view s, ParsedTime& out, std::string& error) {
  auto num = [&](size_t pos, size_t len, int& v) {
    if (pos + len > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  auto fail = [&] {
    error = "parsing time " + goQuote(s) + " as \"2006-01-02T15:04:05Z07:00\": cannot parse";
    return false;
  };
  ParsedTime p;
  // Fields sit at fixed positions: a four-digit year, two-digit fields, and 'T' or 't' at index
  // 10. A length of at least 20 leaves room for a zone after the seconds; num does its own bounds
  // check before that test.
  if (!num(0, 4, p.year) || s.size() < 20 || s[4] != '-' || !num(5, 2, p.month) || s[7] != '-' ||
      !num(8, 2, p.day) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, p.hour) || s[13] != ':' ||
      !num(14, 2, p.minute) || s[16] != ':' || !num(17, 2, p.second))
    return fail();
  size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // Fraction digits are scaled from tenths down. Digits past the ninth add nothing but are still
    // consumed, so ".1234567891" gives 123456789 nanoseconds.
    long long scale = 100000000;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (scale > 0) nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A '.' with no digits after it fails.
    if (i == start) return fail();
  }
  if (i >= s.size()) return fail();
  if (s[i] == 'Z' || s[i] == 'z') {
    p.offsetSeconds = 0;
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    // Offsets must take the form "+hh:mm". The offset is subtracted below, so "+05:30" gives 19800
    // and places the instant 5.5 hours earlier in UTC.
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return fail();
    p.offsetSeconds = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return fail();
  }
  // Any text after the zone fails.
  if (i != s.size()) return fail();
  // Syntax errors and range errors give different messages; a seconds field of 60 counts as out of
  // range.
  if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > 31 || p.hour > 23 || p.minute > 59 || p.second > 59) {
    error = "parsing time " + goQuote(s) + ": value out of range";
    return false;
  }
  long long secs = daysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) * 86400LL +
                   p.hour * 3600LL + p.minute * 60LL + p.second - p.offsetSeconds;
  // unixSeconds is set for every year, including the years that get the zero instant below.
  p.unixSeconds = static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
  // The clock's range is about 1678 to 2262; instants outside it read as the zero instant.
  if (p.year < 1700 || p.year > 2200) {
    p.instant = TimePoint{};
    out = p;
    return true;
  }
  p.instant = TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) +
                                                                    std::chrono::nanoseconds(nanos)));
  out = p;
  return true;
}

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Unreserved characters stay, a space becomes '+', and every other byte becomes %XX in
    // upper-case hex; for example, "a b/c" gives "a+b%2Fc".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace core
