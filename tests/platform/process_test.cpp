// The process backend of the running system, driven through a small child
// program: argument lists arrive unchanged, pipes carry data both ways, the
// environment and working folder reach the child, and kill() ends it mid-run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/liveness.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kChild = MORVA_TEST_CHILD;


std::string lines(std::string s) {
  std::erase(s, '\r');
  return s;
}

TEST(Process, ArgumentsArriveUnchanged) {
  // Each of these breaks a naive command line: spaces, quotes, backslashes
  // before quotes and at the end, an empty argument, shell characters.
  const std::vector<std::string> tricky = {"plain", "two words", "say \"hi\"", "C:\\dir\\", "a\\\\\"b",
                                           "", "tab\there", "& | < > ^ %PATH% $HOME ; `x`"};
  std::vector<std::string> args = {kChild, "args"};
  args.insert(args.end(), tricky.begin(), tricky.end());
  auto run = platform::runCommand(args);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exitCode, 0);
  std::string want;
  for (const auto& a : tricky) want += a + "\n";
  EXPECT_EQ(lines(run->output), want);
}

TEST(Process, PipesEnvironmentFolderAndExitCode) {
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  auto cat = platform::runCommand({kChild, "cat"}, {.input = big});
  ASSERT_TRUE(cat) << cat.error();
  EXPECT_TRUE(cat->output == big) << cat->output.size();

  auto both = platform::runCommand({kChild, "stderr", "err"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->output.size(), 6u);
  platform::CommandOptions quiet;
  quiet.stderrMode = platform::StderrMode::discard;
  EXPECT_EQ(platform::runCommand({kChild, "stderr", "err"}, quiet)->output, "out");

  // A folder name outside ASCII, written as UTF-8 as the program holds paths
  // (char8_t: the same conversion on every system).
  testsupport::TempDir dir;
  const std::filesystem::path work = std::filesystem::path(dir.path) / u8"w\u00F6rk dir";
  std::filesystem::create_directory(work);
  const std::u8string workUTF8 = work.u8string();
  platform::CommandOptions in;
  in.workDir.assign(workUTF8.begin(), workUTF8.end());
  in.extraEnv = {"MORVA_CHILD_VALUE=gr\xC3\xBC\xC3\x9F" "e and spaces"};
  auto cwd = platform::runCommand({kChild, "cwd"}, in);
  ASSERT_TRUE(cwd) << cwd.error();
  EXPECT_EQ(cwd->output, "w\xC3\xB6rk dir");
  auto env = platform::runCommand({kChild, "env", "MORVA_CHILD_VALUE"}, in);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->output, "gr\xC3\xBC\xC3\x9F" "e and spaces");

  EXPECT_EQ(platform::runCommand({kChild, "exit", "7"})->exitCode, 7);
  platform::CommandOptions elsewhere;
  elsewhere.workDir = dir.path + "/nowhere";
  auto missing = platform::runCommand({kChild, "cwd"}, elsewhere);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("chdir " + dir.path + "/nowhere: ")) << missing.error();
  auto nothing = platform::startProcess({"morva-no-such-program"});
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().starts_with("exec: \"morva-no-such-program\": executable file not found in ")) << nothing.error();
}

TEST(Process, KillEndsAChildMidRun) {
  platform::ProcessOptions opts;
  opts.pipeStdout = true;
  auto proc = platform::startProcess({kChild, "sleep", "60"}, opts);
  ASSERT_TRUE(proc) << proc.error();
  platform::Process& p = **proc;
  EXPECT_GT(p.pid(), 0);
  char buf[64];
  long n = p.readStdout(buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(lines(std::string(buf, static_cast<size_t>(n))), "sleeping\n");
  // wait() on one thread, kill() on another, as a cancelled session does.
  int code = -1;
  std::thread waiter([&] { code = p.wait(); });
  p.kill();
  waiter.join();
  EXPECT_NE(code, 0) << "a child that slept to its end would exit with 0";
  EXPECT_EQ(p.readStdout(buf, sizeof buf), 0) << "its output pipe ends";
  p.kill();  // again, after the end: harmless
  EXPECT_EQ(p.wait(), code);
}

// Whether a process has ended: on Linux a zombie left to be reaped counts as
// ended (its /proc entry has no command line). Elsewhere the system says; under
// wine "/proc" would be the host's, whose process ids are not these.
bool ended(int pid) {
  if (platform::osName() == "linux") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    return !in || in.peek() == std::char_traits<char>::eof();
  }
  return !platform::processAlive(pid);
}

bool endsSoon(int pid) {
  for (int i = 0; i < 200; ++i) {
    if (ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A command that never ends is stopped at its time limit, and one that
// writes without end once its output passes the limit, each together with
// the grandchild it started (which holds the output pipe open as well).
TEST(Process, LimitsStopTheCommandAndWhatItStarted) {
  platform::CommandOptions timed;
  timed.timeLimitMs = 1000;
  timed.ownGroup = true;
  platform::CommandOptions bounded;
  bounded.maxOutput = 4096;
  bounded.ownGroup = true;
  const struct {
    std::vector<std::string> args;
    platform::CommandOptions opts;
    bool timedOut, cut;
  } cases[] = {
      {{kChild, "spawn", "sleep", "60"}, timed, true, false},
      {{kChild, "spawn", "flood"}, bounded, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    auto run = platform::runCommand(c.args, c.opts);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->timedOut, c.timedOut);
    EXPECT_EQ(run->outputCut, c.cut);
    EXPECT_NE(run->exitCode, 0);
    int grandchild = std::atoi(run->output.c_str());
    ASSERT_GT(grandchild, 0) << run->output.substr(0, 100);
    EXPECT_TRUE(endsSoon(grandchild)) << "the grandchild " << grandchild << " still runs";
  }
}

// A command that ends leaves nothing running behind it.
TEST(Process, ACommandThatEndsTakesWhatItLeftRunning) {
  auto run = platform::runCommand({kChild, "spawn", "exit", "0"}, {.ownGroup = true});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exitCode, 0);
  EXPECT_FALSE(run->timedOut);
  int grandchild = std::atoi(run->output.c_str());
  ASSERT_GT(grandchild, 0) << run->output;
  EXPECT_TRUE(endsSoon(grandchild)) << "the grandchild " << grandchild << " still runs";
}

TEST(Process, LookPathFindsTheChildByItsBareName) {
  std::filesystem::path child(kChild);
  platform::setEnv("PATH", child.parent_path().string() + (platform::osName() == "windows" ? ";" : ":") +
                               platform::getEnv("PATH"));
  std::string found = platform::lookPath(child.stem().string());
  EXPECT_EQ(std::filesystem::path(found), child);
}

}  // namespace
