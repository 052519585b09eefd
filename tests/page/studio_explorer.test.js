// The studio's explorer over real git repositories, its conversations in
// local storage across reloads, and the keyboard, focus and motion settings.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { closeBrowser, screenshot, streamCompletion, textDeltas } = require("./harness");
const { CHAT, activeTab, idle, makeRepo, messages, openStudio, stored, studioSetup } = require("./studio_support");

test.after(closeBrowser);

const entries = (page, within = "#tree > ul > li > .entry") => page.locator(within).evaluateAll((els) =>
  els.map((e) => [e.querySelector(".nm").textContent, e.querySelector(".mark") ? e.querySelector(".mark").textContent : "",
                  e.classList.contains("modified") ? "modified" : e.classList.contains("added") ? "added" : ""]));

test("the explorer lists a real repository with its git status marks", async (t) => {
  const s = await studioSetup();
  t.after(s.teardown);
  const { page, program, sent } = s;
  const docs = makeRepo(program.home, "docs", {
    "README.md": "# Docs\n", "src/main.go": "package main\n", "src/util.go": "package main\n",
    ".cursor/SOUL.md": "soul\n", ".vscode/settings.json": "{}\n",
  });
  makeRepo(program.home, "zelto-game", { "project.godot": "[gd]\n" });
  fs.writeFileSync(path.join(docs, "README.md"), "# Docs, changed\n");
  fs.writeFileSync(path.join(docs, "src/util.go"), "package util\n");
  fs.writeFileSync(path.join(docs, "new.txt"), "new\n");
  fs.mkdirSync(path.join(docs, "node_modules"));
  fs.writeFileSync(path.join(docs, "node_modules/x.js"), "x\n");
  fs.writeFileSync(path.join(program.home, "morva-ltd", "stray.txt"), "not a repository\n");

  await openStudio(s);
  await page.locator("#tree .entry").first().waitFor();
  await page.locator('#repo option[value="zelto-game"]').waitFor({ state: "attached" });
  assert.deepEqual(await page.locator("#repo option").evaluateAll((os) => os.map((o) => [o.value, o.textContent, o.selected])),
                   [["docs", "docs *", true], ["zelto-game", "zelto-game", false]]);
  // Folders first, then files, each by name; hidden folders but .cursor and .claude are left out.
  assert.deepEqual(await entries(page), [
    ["📁 .cursor", "", ""], ["📁 src", "", ""],
    ["README.md", "M", "modified"], ["new.txt", "??", "added"],
  ]);
  const colours = await page.locator("#tree .entry .nm").evaluateAll((els) => els.map((e) => getComputedStyle(e).color));
  assert.notEqual(colours[2], colours[3]);
  assert.notEqual(colours[1], colours[2]);

  // A folder loads its children once, then toggles.
  const src = page.locator("#tree .entry", { hasText: "src" });
  await src.click();
  await page.locator("#tree ul ul .entry").first().waitFor();
  assert.deepEqual(await entries(page, "#tree ul ul .entry"), [["main.go", "", ""], ["util.go", "M", "modified"]]);
  assert.equal(await src.getAttribute("aria-expanded"), "true");
  await screenshot(page, "studio-03-explorer");
  const listings = sent.filter((r) => r.url.includes("/api/ide/files?")).length;
  await src.click();
  assert.equal(await page.locator("#tree ul ul").isVisible(), false);
  assert.equal(await src.getAttribute("aria-expanded"), "false");
  await src.click();
  assert.equal(await page.locator("#tree ul ul").isVisible(), true);
  assert.equal(sent.filter((r) => r.url.includes("/api/ide/files?")).length, listings);

  // The keyboard walks the tree; a file opens in the page, and from there on the workstation.
  await page.locator("#tree .entry", { hasText: "util.go" }).focus();
  await page.keyboard.press("ArrowUp");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "main.go");
  await page.keyboard.press("Enter");
  await page.locator("#viewer .code .tx", { hasText: "package main" }).waitFor();
  assert.equal(await page.locator("#viewerTitle").innerText(), "src/main.go");
  const opened = page.waitForResponse((r) => r.url().includes("/api/ide/open?"));
  await page.click("#viewerOpen");
  const res = await opened;
  assert.equal(res.request().method(), "POST");
  assert.equal(new URL(res.url()).search, "?repo=docs&path=src%2Fmain.go");
  assert.equal((await res.json()).path, path.join(docs, "src/main.go"));
  assert.equal(await page.locator("#viewerMsg").innerText(), "Opened with the desktop's program.");

  // Another repository: the agent takes it, the tree follows, storage keeps it.
  await page.selectOption("#repo", "zelto-game");
  await page.locator("#tree .entry", { hasText: "project.godot" }).waitFor();
  assert.deepEqual(await entries(page), [["project.godot", "", ""]]);
  assert.equal((await stored(page)).agents[0].repo, "zelto-game");
  assert.equal(await page.locator("#adhocAgents .agent .repo").innerText(), "zelto-game");
});

test("conversations survive a reload; a stored active index beyond the last agent selects the last", async (t) => {
  const s = await studioSetup();
  t.after(s.teardown);
  const { page, program, hub } = s;
  makeRepo(program.home, "docs", { "a.txt": "a\n" });
  hub.on(CHAT, (rec, res) => streamCompletion(res, textDeltas("Here is `code` and **bold**.\n```js\nlet a = 1 < 2;\n```")));
  await openStudio(s, {
    agents: [
      { name: "Lights", repo: "docs", msgs: [{ kind: "user", text: "first" }] },
      { name: "Audio", repo: "docs", msgs: [{ kind: "user", text: "<b>not bold</b>" }, { kind: "weird", text: "dropped" },
                                            { kind: "status", sub: "thinking" }] },
    ],
    active: 7,
  });
  assert.equal(await activeTab(page), "Audio");
  assert.deepEqual(await page.locator("#tabs .tab").allInnerTexts(), ["Meeting", "Lights", "Audio", "+"]);
  assert.deepEqual(await messages(page), ["user: <b>not bold</b>"]);
  assert.equal(await page.locator("#msgs b").count(), 0);
  assert.equal((await stored(page)).active, 2);

  await page.fill("#input", "Explain the lights");
  await page.press("#input", "Enter");
  await idle(page);
  assert.equal(await page.locator("#msgs pre code").innerText(), "let a = 1 < 2;");
  assert.equal(await page.locator("#msgs .msg.assistant :not(pre) > code").innerText(), "code");
  // A new agent, then the reload.
  await page.click("#newAgent");
  assert.equal(await activeTab(page), "New Agent");
  await page.click("#tabs .tab >> text=Audio");
  await page.reload();
  await page.locator("#tabs .tab").first().waitFor();
  assert.deepEqual(await page.locator("#tabs .tab").allInnerTexts(), ["Meeting", "Lights", "Audio", "New Agent", "+"]);
  assert.equal(await activeTab(page), "Audio");
  assert.deepEqual(await messages(page), ["user: <b>not bold</b>", "user: Explain the lights",
                                          "assistant: Here is code and bold.\nlet a = 1 < 2;"]);
  await page.click("#tabs .tab >> text=Lights");
  assert.deepEqual(await messages(page), ["user: first"]);
  const saved = await stored(page);
  assert.equal(saved.active, 1);
  assert.deepEqual(saved.agents.map((a) => [a.name, a.repo, a.msgs.length]),
                   [["Lights", "docs", 1], ["Audio", "docs", 3], ["New Agent", "duskmere", 0]]);

  // Nothing stored: one agent "Session" on docs, active.
  await page.evaluate(() => localStorage.removeItem("morva_studio_agents"));
  await page.reload();
  await page.locator("#tabs .tab").first().waitFor();
  assert.deepEqual(await page.locator("#tabs .tab").allInnerTexts(), ["Meeting", "Session", "+"]);
  assert.equal(await activeTab(page), "Session");
  assert.deepEqual(await stored(page), { agents: [{ name: "Session", repo: "docs", msgs: [] }], active: 1 });
});

test("keyboard, visible focus, readable text, and no motion when reduced motion is asked for", async (t) => {
  const s = await studioSetup();
  t.after(s.teardown);
  const { page, program } = s;
  makeRepo(program.home, "docs", { "a.txt": "a\n" });
  await openStudio(s);
  // Tab walks the rail, the tabs and into the composer; focus is drawn.
  const reached = [];
  for (let i = 0; i < 12 && !reached.includes("input"); ++i) {
    await page.keyboard.press("Tab");
    reached.push(await page.evaluate(() => document.activeElement.id || document.activeElement.className));
  }
  assert.ok(reached.includes("input"), reached.join(","));
  assert.ok(reached.includes("newAgent"), reached.join(","));
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), "solid");
  await page.locator("#tabs .tab").nth(1).focus();
  await page.keyboard.press("ArrowLeft");
  assert.equal(await activeTab(page), "Meeting");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Meeting");

  // Shift+Enter is a line break, not a send.
  await page.keyboard.press("ArrowRight");
  await page.focus("#input");
  await page.keyboard.type("line one");
  await page.keyboard.press("Shift+Enter");
  await page.keyboard.type("line two");
  assert.equal(await page.inputValue("#input"), "line one\nline two");
  assert.equal(await page.locator("#msgs .msg").count(), 0);

  // Text against its background: at least 4.5:1 for the ordinary texts.
  const ratios = await page.evaluate(() => {
    const lum = (c) => {
      const [r, g, b] = c.match(/[\d.]+/g).slice(0, 3).map((v) => { v = v / 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
    const bg = getComputedStyle(document.body).backgroundColor;
    const out = {};
    for (const sel of ["body", ".agent .repo", "#rail h2", ".tab", ".empty", "#send"]) {
      const e = document.querySelector(sel);
      const own = getComputedStyle(e).backgroundColor;
      out[sel] = ratio(getComputedStyle(e).color, own === "rgba(0, 0, 0, 0)" ? bg : own);
    }
    return out;
  });
  for (const [sel, r] of Object.entries(ratios)) assert.ok(r >= 4.5, sel + " contrast " + r.toFixed(2));

  // Motion: the active dot pulses, unless the user prefers reduced motion.
  const dot = page.locator('#adhocAgents .agent[aria-current="true"] .dot');
  assert.equal(await dot.evaluate((e) => getComputedStyle(e).animationDuration), "2.4s");
  await page.emulateMedia({ reducedMotion: "reduce" });
  assert.equal(await dot.evaluate((e) => getComputedStyle(e).animationName), "none");

  // The columns resize by pointer and by keyboard, within their limits.
  const rail = () => page.locator("#rail").evaluate((e) => e.getBoundingClientRect().width);
  const h = await page.locator("#railHandle").boundingBox();
  await page.mouse.move(h.x + 2, h.y + 100);
  await page.mouse.down();
  await page.mouse.move(h.x + 62, h.y + 100);
  await page.mouse.up();
  assert.equal(await rail(), 260);
  await page.mouse.move(h.x + 62, h.y + 100);
  await page.mouse.down();
  await page.mouse.move(h.x + 900, h.y + 100);
  await page.mouse.up();
  assert.equal(await rail(), 400);
  await page.locator("#explorerHandle").focus();
  for (let i = 0; i < 20; ++i) await page.keyboard.press("ArrowRight");
  assert.equal(await page.locator("#explorer").evaluate((e) => e.getBoundingClientRect().width), 140);
});
