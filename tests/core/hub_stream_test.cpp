// The streamed hub exchange's line splitter: when lines go out, and the one
// line limit of every relay.
#include <gtest/gtest.h>

#include "core/hub_stream.h"

using namespace std::chrono_literals;

TEST(HubStream, EventLinesFlushPerEventAndLimitLines) {
  core::BytePipe out(1 << 20);
  core::EventLines lines;
  std::string got;
  ASSERT_TRUE(lines.feed("event: message\r\ndata: {\"a\"", out));
  EXPECT_EQ(out.take(got, 0ms), core::BytePipe::Got::Nothing) << "nothing before the event ends";
  ASSERT_TRUE(lines.feed(":1}\r\n\r\ndata: b\n", out));
  ASSERT_EQ(out.take(got, 0ms), core::BytePipe::Got::Data);
  EXPECT_EQ(got, "event: message\ndata: {\"a\":1}\n\n");
  // A line of exactly the limit passes; one byte more ends the stream.
  ASSERT_TRUE(lines.feed("\n" + std::string(core::EventLines::kMaxLine, 'x') + "\n\n", out));
  ASSERT_EQ(out.take(got, 0ms), core::BytePipe::Got::Data);
  EXPECT_EQ(got, "data: b\n\n" + std::string(core::EventLines::kMaxLine, 'x') + "\n\n");
  EXPECT_FALSE(lines.feed(std::string(core::EventLines::kMaxLine + 1, 'y'), out));
  lines.end(out);
  EXPECT_EQ(out.take(got, 0ms), core::BytePipe::Got::Nothing);

  // A last line without "\n" is written as a line at the end.
  core::EventLines tail;
  ASSERT_TRUE(tail.feed("data: z", out));
  tail.end(out);
  ASSERT_EQ(out.take(got, 0ms), core::BytePipe::Got::Data);
  EXPECT_EQ(got, "data: z\n");
}

TEST(HubStream, EventLinesFlushPerLineKeepLinesBeforeAnOverlongOne) {
  core::BytePipe out(1 << 20);
  core::EventLines lines(core::LineFlush::PerLine);
  std::string got;
  ASSERT_TRUE(lines.feed("data: a\r\n", out));
  ASSERT_EQ(out.take(got, 0ms), core::BytePipe::Got::Data) << "a line goes out before its event ends";
  EXPECT_EQ(got, "data: a\n");
  ASSERT_TRUE(lines.feed(std::string(core::EventLines::kMaxLine, 'x') + "\n", out));
  ASSERT_EQ(out.take(got, 0ms), core::BytePipe::Got::Data);
  EXPECT_EQ(got.size(), core::EventLines::kMaxLine + 1);
  // Half a line, then one byte too many: the stream ends, the half line never goes out.
  ASSERT_TRUE(lines.feed("data: b", out));
  EXPECT_FALSE(lines.feed(std::string(core::EventLines::kMaxLine - 6, 'y'), out));
  lines.end(out);
  EXPECT_EQ(out.take(got, 0ms), core::BytePipe::Got::Nothing);
}
