// The repository browser of the built program over real git repositories:
// listings, file reads and writes, git status, diffs, commits pushed to a bare
// remote, and the refusal of every name or path that leaves its folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "tests/studio/team.h"
#include "tests/support/fake_hub.h"
#include "tests/support/program.h"

using namespace testsupport;
using namespace studiotest;
namespace fs = std::filesystem;

namespace {

// Replies end with a newline, so the expected text gets one appended before comparing. The ASSERT
// only leaves this helper, so the calling test goes on after a failed request.
void expectReply(const httplib::Result& res, int status, const std::string& want) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, status) << res->body;
  EXPECT_EQ(res->body, want + "\n");
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // Searching resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again. For example, replacing "TEAM" with "/h/TEAM" in "TEAM/a" gives "/h/TEAM/a", and the
  // next search starts at index 7.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// True when nothing but the start-up requests reached the hub: the heartbeat,
// and the workstation bootstrap's clone of the bot repository and IDE check.
bool onlyHeartbeats(const FakeHub& hub) {
  // An empty request list counts as true. One request outside the start-up set makes it false.
  for (const auto& r : hub.requests())
    if (!testsupport::isStartUpRequest(r)) return false;
  return true;
}

// Only "PUT" is told apart; any other method string is sent as a POST. Both carry the session
// token header and a text/plain body.
httplib::Result send(Program& p, const std::string& method, const std::string& path, const std::string& body = "") {
  httplib::Client c("127.0.0.1", p.port());
  if (method == "PUT") return c.Put(path, p.tokenHeader(), body, "text/plain");
  return c.Post(path, p.tokenHeader(), body, "text/plain");
}

}  // namespace

// Errors here arrive as status 200 with an "error" field, not as an HTTP error.
TEST(StudioRepos, ListsRepositoriesOfTheTeamFolderOnly) {
  FakeHub hub;
  Program p(hub.url());
  const std::string team = p.home() + "/morva-ltd";
  // Before the team folder exists, the listing reports the operating system's error for the
  // folder.
  expectReply(p.get("/api/ide/repos"), 200, R"({"error":"open )" + team + R"(: no such file or directory"})");
  fs::create_directories(team);
  // An existing but empty team folder gives a JSON null, not an empty array.
  expectReply(p.get("/api/ide/repos"), 200, R"({"repos":null})");

  Team t(p.home());
  // A plain file and a folder without .git sit beside the repositories, and the expected listing
  // leaves both out.
  put(team + "/notes.txt", "a plain file\n");
  fs::create_directories(team + "/plain-folder");
  const std::string apple = t.repo("apple");
  fs::create_directories(apple);
  git(apple, {"init", "-q", "-b", "main"});
  put(apple + "/x.txt", "x\n");
  git(apple, {"add", "x.txt"});
  git(apple, {"commit", "-q", "-m", "x"});
  // The edits below are made on "feature", so the listing must report the checked-out branch
  // rather than main.
  git(apple, {"checkout", "-q", "-b", "feature"});
  // One untracked file plus one modified file give "changed":2, so untracked files count as
  // changes.
  put(apple + "/y.txt", "untracked\n");
  put(apple + "/x.txt", "changed\n");

  // Repositories come in name order, so apple comes before duskmere. Duskmere is the clean
  // repository Team committed and pushed.
  expectReply(p.get("/api/ide/repos"), 200,
              replaceAll(R"({"repos":[{"name":"apple","path":"TEAM/apple","branch":"feature","changed":2,"is_dirty":true},)"
                         R"({"name":"duskmere","path":"TEAM/duskmere","branch":"main","changed":0,"is_dirty":false}]})",
                         "TEAM", team));
  // With false the token header is left out, and the route refuses with 401.
  expectReply(p.get("/api/ide/repos", false), 401, "unauthorized");
}

TEST(StudioRepos, TeamNamesWhereRepositoriesAreLookedForAndClonedFrom) {
  FakeHub hub;
  Program p(hub.url());
  // The remote is the hub URL followed by the team folder's name, ending in a slash.
  expectReply(p.get("/api/ide/team"), 200,
              R"({"folder":")" + p.home() + R"(/morva-ltd","remote":")" + hub.url() + R"(/morva-ltd/"})");
  expectReply(p.get("/api/ide/team", false), 401, "unauthorized");
}

TEST(StudioFiles, FoldersFirstToolFoldersHiddenStatusPerEntry) {
  FakeHub hub;
  Program p(hub.url());
  Team t(p.home());
  const std::string r = t.repo();
  // Without a repo parameter the listing uses duskmere at its root. Folders come before files, in
  // byte order: ".claude" < "Assets" < "docs". .git, .vs, node_modules, Library and Temp are
  // committed or present but not shown, while .claude and .cursor are. Folders report size 0.
  // README.MD is 21 bytes: "content of " (11) + "README.MD" (9) + "\n" (1).
  expectReply(p.get("/api/ide/files"), 200,
              R"({"files":[)"
              R"({"name":".claude","path":".claude","is_dir":true,"size":0,"git_status":""},)"
              R"({"name":".cursor","path":".cursor","is_dir":true,"size":0,"git_status":""},)"
              R"({"name":"Assets","path":"Assets","is_dir":true,"size":0,"git_status":""},)"
              R"({"name":"docs","path":"docs","is_dir":true,"size":0,"git_status":""},)"
              R"({"name":"tools","path":"tools","is_dir":true,"size":0,"git_status":""},)"
              R"({"name":"README.MD","path":"README.MD","is_dir":false,"size":21,"git_status":""}],)"
              R"("path":"","repo":"duskmere"})");

  // The only change: an unstaged edit, whose porcelain line starts with a blank.
  put(r + "/Assets/a.cs", "changed\n");
  // git_status is shown without the porcelain's leading blank, and an unchanged file has an empty
  // status. Sizes are in bytes: 8 for "changed\n" and 23 for "content of Assets/b.cs\n".
  expectReply(p.get("/api/ide/files?repo=duskmere&path=Assets"), 200,
              R"({"files":[)"
              R"({"name":"a.cs","path":"Assets/a.cs","is_dir":false,"size":8,"git_status":"M"},)"
              R"({"name":"b.cs","path":"Assets/b.cs","is_dir":false,"size":23,"git_status":""}],)"
              R"("path":"Assets","repo":"duskmere"})");

  fs::create_directories(r + "/empty");
  // An empty folder lists as null.
  expectReply(p.get("/api/ide/files?path=empty"), 200, R"({"files":null,"path":"empty","repo":"duskmere"})");
  // A missing folder yields the open error with its absolute path, still with status 200.
  expectReply(p.get("/api/ide/files?path=nope"), 200, R"({"error":"open )" + r + R"(/nope: no such file or directory"})");
  // An unknown repository name reports its would-be folder inside the team folder.
  expectReply(p.get("/api/ide/files?repo=other"), 200,
              R"({"error":"open )" + t.repo("other") + R"(: no such file or directory"})");
}

TEST(StudioFile, ReadsWithLanguageAndWritesInPlace) {
  FakeHub hub;
  Program p(hub.url());
  Team t(p.home());
  const std::string r = t.repo();
  // README.MD is plaintext because extensions are matched case-sensitively, as the languageOf
  // cases also show.
  expectReply(p.get("/api/ide/file?path=README.MD"), 200,
              R"({"content":"content of README.MD\n","language":"plaintext","path":"README.MD","size":21})");
  // Size 16 is the byte length of "Write-Output hi\n".
  expectReply(p.get("/api/ide/file?repo=duskmere&path=tools/run.ps1"), 200,
              R"({"content":"Write-Output hi\n","language":"powershell","path":"tools/run.ps1","size":16})");
  expectReply(p.get("/api/ide/file?path=gone.cs"), 200,
              R"({"error":"open )" + r + R"(/gone.cs: no such file or directory"})");

  // The body is stored byte for byte: no trailing newline is added, and "<&>" is not escaped.
  expectReply(send(p, "POST", "/api/ide/file?path=Assets/new.cs", "class A {}\n<&>"), 200,
              R"({"ok":true,"path":"Assets/new.cs"})");
  EXPECT_EQ(readFile(r + "/Assets/new.cs"), "class A {}\n<&>");
  // A newly created file gets mode 0644.
  EXPECT_EQ(fs::status(r + "/Assets/new.cs").permissions() & fs::perms::all, fs::perms(0644));
  // Saving over a script keeps it executable.
  expectReply(send(p, "PUT", "/api/ide/file?path=tools/run.ps1", "Write-Output bye\n"), 200,
              R"({"ok":true,"path":"tools/run.ps1"})");
  EXPECT_EQ(readFile(r + "/tools/run.ps1"), "Write-Output bye\n");
  // Saving over an existing file keeps its mode rather than resetting it to 0644.
  EXPECT_EQ(fs::status(r + "/tools/run.ps1").permissions() & fs::perms::all, fs::perms(0755));
  // No folder is created on the way.
  expectReply(send(p, "POST", "/api/ide/file?path=missing/x.cs", "x"), 200,
              R"({"error":"open )" + r + R"(/missing/x.cs: no such file or directory"})");
  // The failed write leaves no partial folder behind.
  EXPECT_FALSE(fs::exists(r + "/missing"));
}

TEST(StudioGit, StatusDiffChangedAndCommitPushedToRemote) {
  FakeHub hub;
  Program p(hub.url());
  Team t(p.home());
  const std::string r = t.repo();
  // head is the one-line log entry of the commit "first" that Team made.
  const std::string head = core::trim(git(r, {"log", "--oneline", "-1"}));
  // A clean tree reports null changes and clean true.
  expectReply(p.get("/api/ide/git/status"), 200, R"({"branch":"main","changes":null,"clean":true,"log":")" + head + R"("})");
  expectReply(p.get("/api/ide/git/changed"), 200, R"({"files":null,"repo":"duskmere"})");

  // Three kinds of change follow: an unstaged edit, a staged addition and an untracked file.
  put(r + "/Assets/a.cs", "changed\n");
  put(r + "/added.cs", "added\n");
  git(r, {"add", "added.cs"});
  put(r + "/new.txt", "brand new\n");
  expectReply(p.get("/api/ide/git/status?repo=duskmere"), 200,
              R"({"branch":"main","changes":[{"file":"Assets/a.cs","status":"M"},{"file":"added.cs","status":"A"},)"
              R"({"file":"new.txt","status":"?"}],"clean":false,"log":")" + head + R"("})");
  expectReply(p.get("/api/ide/git/changed"), 200,
              R"({"files":[{"file":"Assets/a.cs","status":"M"},{"file":"added.cs","status":"A"},)"
              R"({"file":"new.txt","status":"??"}],"repo":"duskmere"})");
  auto listing = body(p.get("/api/ide/files"));
  EXPECT_NE(listing.find(R"({"name":"new.txt","path":"new.txt","is_dir":false,"size":10,"git_status":"??"})"),
            std::string::npos) << listing;
  EXPECT_NE(listing.find(R"("path":"added.cs","is_dir":false,"size":6,"git_status":"A")"), std::string::npos);

  // A new file has no committed text.
  expectReply(p.get("/api/ide/git/diff?file=new.txt"), 200,
              R"({"diff":"","file":"new.txt","language":"plaintext","modified":"brand new\n","original":""})");
  // For a tracked file the diff reply carries the committed text, the working text, the language
  // and the unified diff.
  auto diff = json(body(p.get("/api/ide/git/diff?file=Assets/a.cs")));
  EXPECT_EQ(diff["original"], "content of Assets/a.cs");
  EXPECT_EQ(diff["modified"], "changed\n");
  EXPECT_EQ(diff["language"], "csharp");
  EXPECT_NE(core::jsonString(diff, "diff").find("-content of Assets/a.cs\n+changed"), std::string::npos) << diff;
  // Without a file the diff covers the whole repository, and file, original and language are
  // empty.
  auto whole = json(body(p.get("/api/ide/git/diff")));
  EXPECT_NE(core::jsonString(whole, "diff").find("+changed"), std::string::npos);
  EXPECT_EQ(whole["file"], "");
  EXPECT_EQ(whole["original"], "");
  EXPECT_EQ(whole["language"], "");

  // Only POST commits. The GET is answered 405 before any git call.
  expectReply(p.get("/api/ide/git/commit"), 405, "POST only");
  // Even with a body, a request without the token is refused.
  expectReply(p.post("/api/ide/git/commit", "{}", false), 401, "unauthorized");
  auto commit = p.post("/api/ide/git/commit", R"({"message":"studio change"})");
  ASSERT_TRUE(commit);
  auto c = json(commit->body);
  EXPECT_EQ(c["ok"], true);
  // The commit field holds git's commit output, which names the message.
  EXPECT_NE(core::jsonString(c, "commit").find("studio change"), std::string::npos) << commit->body;
  EXPECT_EQ(c["push"], "");  // git reports pushes on standard error, which is dropped
  // The bare remote now has the new commit above "first", so the push reached it.
  EXPECT_EQ(t.remoteLog(), "studio change\nfirst\n");
  // The two-line log holds a newline, so its expected form is built with toJSON to get the
  // escaping right.
  expectReply(p.get("/api/ide/git/status"), 200,
              R"({"branch":"main","changes":null,"clean":true,"log":)" +
                  core::toJSON(core::trim(git(r, {"log", "--oneline", "-2"}))) + "}");

  // Nothing left to commit; a body that is not JSON means the default repository.
  expectReply(p.post("/api/ide/git/commit", "not json"), 200, R"({"commit":"","ok":true,"push":""})");
}

// Every endpoint that takes a repository name or a path refuses names and
// paths that leave their folder, before anything is read, written or run.
TEST(StudioConfinement, EveryPathTakingEndpointRefusesEscapes) {
  FakeHub hub;
  TempDir logs;
  Program p(hub.url(), {.env = {{"FAKE_OPEN_LOG", logs / "open.log"}}});
  Team t(p.home());
  const std::string r = t.repo();
  // The secret lies in the home folder, outside both the team folder and the repository.
  put(p.home() + "/secret/s.txt", "secret\n");
  // "out" is a link inside the repository to that outside folder.
  fs::create_symlink(p.home() + "/secret", r + "/out");
  // "dangling" points to a file outside that does not exist yet, so a write through the link would
  // create created.txt.
  fs::create_symlink(p.home() + "/created.txt", r + "/dangling");
  fs::create_directories(p.home() + "/elsewhere/.git");
  // "away" looks like a repository inside the team folder but resolves outside it.
  fs::create_symlink(p.home() + "/elsewhere", t.folder + "/away");

  struct Case {
    const char* method;
    std::string target;
    std::string body;
  };
  // "%2F" decodes to "/", so "%2Fetc" is an absolute path and "a%2Fb" is a repository name with a
  // slash in it. Write commands use "path|||content".
  const std::vector<Case> cases = {
      {"GET", "/api/ide/files?repo=..", ""},
      {"GET", "/api/ide/files?repo=../morva-ltd", ""},
      {"GET", "/api/ide/files?repo=%2Fetc", ""},
      {"GET", "/api/ide/files?repo=away", ""},
      {"GET", "/api/ide/files?path=..", ""},
      {"GET", "/api/ide/files?path=Assets/../..", ""},
      {"GET", "/api/ide/files?path=%2Fetc", ""},
      {"GET", "/api/ide/files?path=out", ""},
      {"GET", "/api/ide/file?path=../../secret/s.txt", ""},
      {"GET", "/api/ide/file?path=%2Fetc%2Fpasswd", ""},
      {"GET", "/api/ide/file?path=out/s.txt", ""},
      {"POST", "/api/ide/file?path=../escape.txt", "x"},
      {"PUT", "/api/ide/file?path=%2Ftmp%2Fescape.txt", "x"},
      {"POST", "/api/ide/file?path=dangling", "x"},
      {"POST", "/api/ide/file?path=out/new.txt", "x"},
      {"GET", "/api/ide/git/status?repo=..", ""},
      {"GET", "/api/ide/git/changed?repo=a%2Fb", ""},
      {"GET", "/api/ide/git/diff?repo=..", ""},
      {"GET", "/api/ide/git/diff?file=../x", ""},
      {"GET", "/api/ide/git/diff?file=%2Fetc%2Fpasswd", ""},
      {"POST", "/api/ide/git/commit", R"({"repo":"..","message":"m"})"},
      {"GET", "/api/ide/file/remote?repo=..&path=a", ""},
      {"GET", "/api/ide/file/remote?repo=duskmere&path=../a", ""},
      {"GET", "/api/ide/file/remote?repo=duskmere&path=%2Fetc%2Fpasswd", ""},
      {"GET", "/api/ide/open?path=..", ""},
      {"GET", "/api/ide/open?repo=..&path=x", ""},
      {"GET", "/api/ide/open?path=out/s.txt", ""},
      {"POST", "/api/ide/exec", R"({"tool":"read","command":"../../secret/s.txt","repo":"duskmere"})"},
      {"POST", "/api/ide/exec", R"({"tool":"read","command":"/etc/passwd","repo":"duskmere"})"},
      {"POST", "/api/ide/exec", R"({"tool":"read","command":"out/s.txt","repo":"duskmere"})"},
      {"POST", "/api/ide/exec", R"({"tool":"write","command":"../escape.txt|||x","repo":"duskmere"})"},
      {"POST", "/api/ide/exec", R"({"tool":"write","command":"dangling|||x","repo":"duskmere"})"},
      {"POST", "/api/ide/exec", R"({"tool":"write","command":"out/new.txt|||x","repo":"duskmere"})"},
      {"POST", "/api/ide/exec", R"({"tool":"bash","command":"touch escaped","repo":".."})"},
      {"POST", "/api/ide/exec", R"({"tool":"bash","command":"touch escaped","repo":"../.."})"},
  };
  // GET sends no body, PUT sends text/plain, and POST sends JSON.
  for (const auto& c : cases) {
    httplib::Client client("127.0.0.1", p.port());
    httplib::Result res = c.method == std::string("GET")  ? client.Get(c.target, p.tokenHeader())
                          : c.method == std::string("PUT") ? client.Put(c.target, p.tokenHeader(), c.body, "text/plain")
                                                            : client.Post(c.target, p.tokenHeader(), c.body, "application/json");
    ASSERT_TRUE(res) << c.target;
    // Refusals are 400 with a JSON error string, unlike the not-found errors above, which come
    // back with 200.
    EXPECT_EQ(res->status, 400) << c.method << " " << c.target << " " << c.body << " -> " << res->body;
    auto v = json(res->body);
    EXPECT_TRUE(v.is_object() && v.contains("error") && v["error"].is_string()) << c.target << " -> " << res->body;
  }
  // Each place an escaping write or bash "touch" could have landed is checked.
  EXPECT_FALSE(fs::exists(t.folder + "/escape.txt"));
  EXPECT_FALSE(fs::exists(p.home() + "/escape.txt"));
  EXPECT_FALSE(fs::exists("/tmp/escape.txt"));
  EXPECT_FALSE(fs::exists(p.home() + "/created.txt"));
  EXPECT_FALSE(fs::exists(p.home() + "/secret/new.txt"));
  EXPECT_FALSE(fs::exists(t.folder + "/escaped"));
  EXPECT_FALSE(fs::exists(p.home() + "/escaped"));
  // No case made the program contact the hub, which the remote-file cases with bad names could
  // otherwise have done.
  EXPECT_TRUE(onlyHeartbeats(hub));
  EXPECT_FALSE(fs::exists(logs / "open.log"));
  // The repository linked from outside is not listed.
  EXPECT_EQ(body(p.get("/api/ide/repos")).find("away"), std::string::npos);

  // A link that stays inside the repository is followed.
  fs::create_symlink("Assets/a.cs", r + "/a-link.cs");
  // The link is followed to the file's content, including its trailing newline.
  EXPECT_EQ(json(body(p.get("/api/ide/file?path=a-link.cs")))["content"], "content of Assets/a.cs\n");
}

// A FIFO in a repository is refused at once by every route that reads files
// (none waits for a writer), and a file over the studio's size limit is
// refused with its size instead of being read into memory.
TEST(StudioFile, FifosAndHugeFilesAreRefusedAtOnce) {
  FakeHub hub;
  Program p(hub.url());
  Team t(p.home());
  const std::string r = t.repo();
  // Opening a FIFO for reading normally blocks until a writer appears. If a route opened it before
  // checking, this test would hang rather than fail.
  ASSERT_EQ(::mkfifo((r + "/pipe.txt").c_str(), 0600), 0);
  expectReply(p.get("/api/ide/file?path=pipe.txt"), 200,
              R"({"error":"read )" + r + R"(/pipe.txt: not a regular file"})");
  // The tool runner's read reports the same refusal in its output.
  auto read = p.post("/api/ide/exec", R"({"tool":"read","command":"pipe.txt","repo":"duskmere"})");
  ASSERT_TRUE(read);
  EXPECT_NE(read->body.find("not a regular file"), std::string::npos) << read->body;
  // The diff still answers 200 and leaves the FIFO's side of the diff empty.
  auto diff = p.get("/api/ide/git/diff?file=pipe.txt");
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->status, 200);
  EXPECT_NE(diff->body.find(R"("modified":"")"), std::string::npos) << diff->body;

  // The file is extended to 17 << 20 bytes, which is 17 MiB, one over the 16 MiB limit the reply
  // names.
  fs::resize_file(r + "/docs/notes.md", 17u << 20);
  expectReply(p.get("/api/ide/file?path=docs/notes.md"), 200,
              R"({"error":"docs/notes.md is 17.0 MiB: files over 16 MiB are not opened in the studio"})");
}
