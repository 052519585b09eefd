/*
 * Checks core::parseOptions on argument lists given without the program name: the accepted
 * spellings of each flag, the defaults, and the Error and Help results with the exact messages
 * they carry.
 */
#include <gtest/gtest.h>

#include "core/options.h"

using core::ParseResult;

TEST(Options, AcceptsTheSingleDashForms) {
  struct Case {
    std::vector<std::string> args;
    int port;
    bool noSave;
    bool sub;
  };
  // The defaults are port 3064, noSaveAudio on and subprocess off. A value attaches after a space
  // or '=', one or two dashes both work, and a boolean takes a value only through '='.
  const Case cases[] = {
      {{}, 3064, true, false},
      {{"-port", "4000"}, 4000, true, false},
      {{"-port=4000"}, 4000, true, false},
      {{"--port=4001"}, 4001, true, false},
      {{"-no-save-audio=false"}, 3064, false, false},
      {{"-subprocess"}, 3064, true, true},
      {{"-subprocess=true", "-port", "5"}, 5, true, true},
      {{"-subprocess", "rest", "-port=9"}, 3064, true, true},  // options end at the first plain word
  };
  for (const auto& c : cases) {
    ParseResult r = core::parseOptions(c.args);
    ASSERT_EQ(r.kind, ParseResult::Ok);
    EXPECT_EQ(r.options.port, c.port);
    EXPECT_EQ(r.options.noSaveAudio, c.noSave);
    EXPECT_EQ(r.options.subprocess, c.sub);
  }
}

TEST(Options, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages are compared word for word. A bad value is quoted and its flag is named.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-subprocess=maybe"}, "invalid boolean value \"maybe\" for -subprocess: parse error"},
      {{"-no-save-audio", "false"}, ""},  // a bool takes no separate value: "false" ends the options
  };
  for (const auto& c : cases) {
    ParseResult r = core::parseOptions(c.args);
    if (c.message.empty()) {
      EXPECT_EQ(r.kind, ParseResult::Ok);
      EXPECT_TRUE(r.options.noSaveAudio);
      continue;
    }
    EXPECT_EQ(r.kind, ParseResult::Error);
    EXPECT_EQ(r.message, c.message);
  }
  // Both -h and -help give the Help kind instead of an error.
  EXPECT_EQ(core::parseOptions({"-h"}).kind, ParseResult::Help);
  EXPECT_EQ(core::parseOptions({"-help"}).kind, ParseResult::Help);
}
