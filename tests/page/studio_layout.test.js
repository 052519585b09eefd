// The studio page for a person at a narrow and a wide window: the composer
// always reachable, files shown in the page, a missing repository explained,
// and the changes of a real repository viewed and committed.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { closeBrowser, screenshot, tempDir } = require("./harness");
const { git, makeRepo, openStudio, studioSetup } = require("./studio_support");

test.after(closeBrowser);

const SIZES = [{ width: 420, height: 800 }, { width: 1280, height: 800 }];
const COMPOSER = ["#input", "#model", "#camera", "#ask", "#send"];

// Each control lies inside the window and is the element hit at its centre
// (or holds it): nothing covers it and a click would reach it.
async function reachable(page, selectors) {
  return page.evaluate((sels) => sels.map((sel) => {
    const e = document.querySelector(sel);
    const r = e.getBoundingClientRect();
    const x = r.left + r.width / 2, y = r.top + r.height / 2;
    const hit = document.elementFromPoint(x, y);
    const inside = r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 &&
                   r.right <= innerWidth && r.bottom <= innerHeight;
    return sel + ": " + (!inside ? "outside the window " + JSON.stringify([r.left, r.top, r.right, r.bottom])
                         : hit && e.contains(hit) ? "ok" : "covered by " + (hit ? hit.id || hit.className || hit.tagName : "nothing"));
  }), selectors);
}
const expectReachable = async (page, sels, label) =>
  assert.deepEqual(await reachable(page, sels), sels.map((s) => s + ": ok"), label);

// Visible boxes of the given elements must not overlap one another.
async function overlaps(page, selectors) {
  return page.evaluate((sels) => {
    const boxes = sels.map((s) => [s, document.querySelector(s).getBoundingClientRect()])
      .filter(([, r]) => r.width > 0 && r.height > 0);
    const out = [];
    for (let i = 0; i < boxes.length; i++)
      for (let j = i + 1; j < boxes.length; j++) {
        const [a, p] = boxes[i], [b, q] = boxes[j];
        if (p.left < q.right - 0.5 && q.left < p.right - 0.5 && p.top < q.bottom - 0.5 && q.top < p.bottom - 0.5) out.push(a + " × " + b);
      }
    return out;
  }, selectors);
}

for (const size of SIZES) {
  test(`at ${size.width}×${size.height} the composer stays reachable, with the history open and from every pane`, async (t) => {
    const s = await studioSetup();
    t.after(s.teardown);
    const { page, program } = s;
    makeRepo(program.home, "docs", { "README.md": "# Docs\n" });
    await page.setViewportSize(size);
    await openStudio(s);
    await page.locator("#tree .entry").first().waitFor({ state: "attached" });

    const narrow = size.width < 800;
    assert.equal(await page.locator("#panes").isVisible(), narrow);
    await expectReachable(page, COMPOSER, "at load");
    // The conversation has room: the empty note reads as one line or two, not a word per line.
    const note = await page.locator(".empty").boundingBox();
    assert.ok(note.width >= 300, "empty note width " + note.width);
    assert.ok(note.height <= 60, "empty note height " + note.height);
    assert.deepEqual(await overlaps(page, ["#panes", "#rail", "#convPane", "#explorer", "#composer"]), []);

    // The history panel, open, covers none of the composer's controls.
    await page.click("#historyToggle");
    await page.locator("#historyBody").waitFor();
    await expectReachable(page, COMPOSER.concat(["#historyToggle"]), "history open");
    assert.deepEqual(await overlaps(page, ["#history", "#composer"]), []);
    await screenshot(page, `studio-layout-${size.width}-history`);
    await page.click("#historyToggle");

    if (narrow) {
      // One column at a time; the composer stays below each.
      await page.click('#panes [data-pane="explorer"]');
      await page.locator("#explorer").waitFor();
      assert.equal(await page.locator("#convPane").isVisible(), false);
      assert.equal(await page.locator("#rail").isVisible(), false);
      await expectReachable(page, COMPOSER.concat(["#repo", "#tree .entry"]), "explorer pane");
      await screenshot(page, "studio-layout-420-explorer");
      await page.keyboard.press("ArrowLeft");  // the pane tabs answer the arrow keys
      assert.equal(await page.locator("#panes [aria-selected=true]").innerText(), "Conversation");
      await page.click('#panes [data-pane="agents"]');
      await expectReachable(page, COMPOSER.concat(["#newAgent"]), "agents pane");
      await screenshot(page, "studio-layout-420-agents");
      // Choosing an agent goes back to its conversation.
      await page.click("#adhocAgents .agent");
      assert.equal(await page.locator("#conv").isVisible(), true);
    } else {
      await expectReachable(page, ["#newAgent", "#repo", "#tree .entry", "#tabs .tab"], "all three columns");
      await screenshot(page, "studio-layout-1280");
    }
    // The composer works: a message typed and sent shows in the conversation.
    await page.click("#tabs .tab >> text=Meeting");
    await page.fill("#input", "a note for the meeting");
    await page.click("#send");
    await page.locator("#msgs .msg.user", { hasText: "a note for the meeting" }).waitFor();
  });
}

test("a file clicked in the explorer opens in the page; a failing open action shows its reason", async (t) => {
  const s = await studioSetup({ env: { FAKE_OPEN_EXIT: "3" } });
  t.after(s.teardown);
  const { page, program } = s;
  const long = Array.from({ length: 3500 }, (_, i) => "line " + (i + 1)).join("\n") + "\n";
  makeRepo(program.home, "docs", { "src/main.go": "package main\n\nfunc main() {\n\tprintln(\"<b>hi</b>\")\n}\n", "big.txt": long });

  for (const size of SIZES) {
    await page.setViewportSize(size);
    await openStudio(s);
    if (size.width < 800) await page.click('#panes [data-pane="explorer"]');
    await page.locator("#tree .entry", { hasText: "src" }).click();
    await page.locator("#tree .entry", { hasText: "main.go" }).click();
    // The viewer shows the file with its language and line numbers, in place of the conversation.
    await page.locator("#viewer .code .tx").waitFor();
    assert.equal(await page.locator("#viewerTitle").innerText(), "src/main.go");
    assert.equal(await page.locator("#viewerLang").innerText(), "go");
    assert.equal(await page.locator("#viewer .code .tx").innerText(), "package main\n\nfunc main() {\n\tprintln(\"<b>hi</b>\")\n}");
    assert.equal(await page.locator("#viewer .code .ln").innerText(), "1\n2\n3\n4\n5");
    assert.equal(await page.locator("#viewer b").count(), 0);
    assert.match(await page.locator("#viewer .code .tx").evaluate((e) => getComputedStyle(e).fontFamily), /mono|Consolas/i);
    assert.equal(await page.locator("#conv").isVisible(), false);
    // At a narrow window the explorer gives way to the viewer, and so does the keyboard's focus.
    assert.equal(await page.evaluate(() => document.activeElement.id), size.width < 800 ? "viewerBody" : "");
    await expectReachable(page, COMPOSER.concat(["#viewerOpen", "#viewerClose"]), "viewer at " + size.width);

    // The desktop cannot open it: the page says so, with the program's reason.
    const opened = page.waitForResponse((r) => r.url().includes("/api/ide/open?"));
    await page.click("#viewerOpen");
    const res = await opened;
    assert.equal(res.request().method(), "POST");
    assert.equal(new URL(res.url()).search, "?repo=docs&path=src%2Fmain.go");
    await page.locator("#viewerMsg.err").waitFor();
    assert.equal(await page.locator("#viewerMsg").innerText(),
                 "Could not open it on the desktop: open " + path.join(program.home, "morva-ltd/docs/src/main.go") +
                 ": xdg-open: no program is available to open it");
    await screenshot(page, `studio-viewer-${size.width}`);
    await page.click("#viewerClose");
    assert.equal(await page.locator("#conv").isVisible(), true);
    assert.equal(await page.locator("#viewer").isVisible(), false);
  }

  // A long file is cut, and the page says so.
  if (await page.locator("#panes").isVisible()) await page.click('#panes [data-pane="explorer"]');
  await page.locator("#tree .entry", { hasText: "big.txt" }).click();
  await page.locator("#viewer .note").waitFor();
  assert.equal(await page.locator("#viewer .note").innerText(),
               "Long file: showing lines 1–3000 of 3500. Open it on the desktop to see all of it.");
  const shown = await page.locator("#viewer .code .tx").innerText();
  assert.equal(shown.split("\n").length, 3000);
  assert.equal(shown.split("\n").pop(), "line 3000");
  // Escape closes the viewer.
  await page.locator("#viewerBody").focus();
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#viewer").isVisible(), false);
});

test("a missing team folder, then a missing repository, are explained with the folder and the clone command", async (t) => {
  const s = await studioSetup();
  t.after(s.teardown);
  const { page, program, hub } = s;
  const team = path.join(program.home, "morva-ltd");
  const clone = `git clone ${hub.url}/morva-ltd/docs.git ${team}/docs`;

  await page.setViewportSize(SIZES[0]);
  await openStudio(s);
  await page.click('#panes [data-pane="explorer"]');
  await page.locator("#tree .missing").waitFor();
  assert.equal(await page.locator("#tree .missing .mtitle").innerText(), "The team folder is not on this computer yet.");
  assert.equal(await page.locator("#tree .missing code").first().innerText(), team);
  assert.equal(await page.locator("#tree .missing .clone").innerText(), clone);
  assert.doesNotMatch(await page.locator("#tree").innerText(), /no such file/);
  // The selector shows the whole name.
  const sel = await page.locator("#repo").evaluate((e) => ({ text: e.options[e.selectedIndex].textContent, fits: e.scrollWidth <= e.clientWidth + 1,
                                                              width: e.getBoundingClientRect().width }));
  assert.equal(sel.text, "docs (missing)");
  assert.ok(sel.width >= 300, "selector width " + sel.width);
  await screenshot(page, "studio-missing-team-420");

  // The team folder with another repository: docs is still missing, and the
  // command given really fetches it (from a local stand-in of the server).
  makeRepo(program.home, "zelto-game", { "project.godot": "[gd]\n" });
  await page.setViewportSize(SIZES[1]);
  await page.reload();
  await page.locator("#tree .missing").waitFor();
  assert.equal(await page.locator("#tree .missing .mtitle").innerText(), "The repository “docs” is not on this computer.");
  assert.equal(await page.locator("#tree .missing .clone").innerText(), clone);
  await page.click("#viewChanges");
  await page.locator("#changes .missing").waitFor();
  assert.equal(await page.locator("#changesBody").isVisible(), false);
  await page.click("#viewFiles");
  await screenshot(page, "studio-missing-repo-1280");
  const server = tempDir("morva-page-server-");
  t.after(() => fs.rmSync(server, { recursive: true, force: true }));
  const source = makeRepo(server, "docs", { "README.md": "# Docs\n" });
  execFileSync("git", ["clone", "-q", source, path.join(team, "docs")]);
  await page.reload();
  await page.locator("#tree .entry", { hasText: "README.md" }).waitFor();
  assert.equal(await page.locator("#repo").inputValue(), "docs");
});

test("the changes view shows the branch, the changed files and a diff, and commits a change that git log then shows", async (t) => {
  const s = await studioSetup();
  t.after(s.teardown);
  const { page, program } = s;
  const docs = makeRepo(program.home, "docs", { "README.md": "# Docs\nold line\nkept\n", "gone.txt": "bye\n" });
  const bare = tempDir("morva-page-origin-");
  t.after(() => fs.rmSync(bare, { recursive: true, force: true }));
  git(bare, "init", "-q", "--bare", "-b", "main");
  git(docs, "remote", "add", "origin", bare);
  // The program's own commit needs an identity: the repository's, as a user's would have.
  git(docs, "config", "user.name", "Tester");
  git(docs, "config", "user.email", "tester@example.invalid");
  git(docs, "push", "-q", "origin", "main");
  fs.writeFileSync(path.join(docs, "README.md"), "# Docs\nnew line\nkept\n");
  fs.writeFileSync(path.join(docs, "notes.md"), "fresh\n");
  fs.unlinkSync(path.join(docs, "gone.txt"));

  await page.setViewportSize(SIZES[1]);
  await openStudio(s);
  await page.click("#viewChanges");
  await page.locator("#changeList .change").first().waitFor();
  assert.equal(await page.locator("#branch").innerText(), "Branch main");
  assert.deepEqual(await page.locator("#changeList .change").allInnerTexts(),
                   ["M\nREADME.md", "D\ngone.txt", "??\nnotes.md"]);
  assert.match(await page.locator("#gitLog").innerText(), /^[0-9a-f]+ First$/);

  // The diff, with added and removed lines coloured apart.
  await page.locator(".change", { hasText: "README.md" }).click();
  await page.locator("#viewer .diff .add").first().waitFor();
  assert.equal(await page.locator("#viewerTitle").innerText(), "Changes in README.md");
  assert.deepEqual(await page.locator("#viewer .diff .del").allInnerTexts(), ["-old line"]);
  assert.deepEqual(await page.locator("#viewer .diff .add").allInnerTexts(), ["+new line"]);
  const colours = await page.evaluate(() => ["add", "del", ""].map((c) =>
    getComputedStyle(document.querySelector("#viewer .diff " + (c ? "." + c : "div:not([class])"))).color));
  assert.equal(new Set(colours).size, 3, colours.join(" "));
  await screenshot(page, "studio-changes-diff-1280");
  // A new file shows whole as added.
  await page.locator(".change", { hasText: "notes.md" }).click();
  await page.locator("#viewer .diff .add", { hasText: "+fresh" }).waitFor();

  // A message is required; then the commit lands in git and on the remote.
  await page.click("#commitBtn");
  assert.equal(await page.locator("#commitOut").innerText(), "Write a commit message first.");
  assert.equal(git(docs, "rev-list", "--count", "HEAD").trim(), "1");
  await page.fill("#commitMsg", "Explain the docs");
  await page.click("#commitBtn");
  await page.locator("#commitOut .ok").waitFor({ timeout: 20000 });
  assert.match(await page.locator("#commitOut").innerText(), /^Committed\.\n\[main [0-9a-f]+\] Explain the docs\n/);
  assert.match(await page.locator("#commitOut").innerText(), /Push to origin main: /);
  assert.equal(git(docs, "log", "-1", "--format=%s").trim(), "Explain the docs");
  assert.equal(git(bare, "log", "-1", "--format=%s", "main").trim(), "Explain the docs");
  assert.equal(git(docs, "status", "--porcelain"), "");
  await page.locator("#changeList .tree-note", { hasText: "No changes: the working tree is clean." }).waitFor();
  await page.locator("#gitLog", { hasText: "Explain the docs" }).waitFor();
  assert.equal(await page.inputValue("#commitMsg"), "");

  // At a narrow window the same view fits, and the composer stays reachable.
  fs.writeFileSync(path.join(docs, "README.md"), "# Docs\nnewer line\nkept\n");
  await page.setViewportSize(SIZES[0]);
  await page.click('#panes [data-pane="explorer"]');
  await page.click("#changesRefresh");
  await page.locator(".change", { hasText: "README.md" }).click();
  await page.locator("#viewer .diff .add", { hasText: "+newer line" }).waitFor();
  await expectReachable(page, COMPOSER.concat(["#viewerClose"]), "diff at 420");
  await screenshot(page, "studio-changes-diff-420");
  await page.click('#panes [data-pane="explorer"]');
  await expectReachable(page, COMPOSER.concat(["#commitMsg", "#commitBtn"]), "changes at 420");
  await screenshot(page, "studio-changes-420");
});
