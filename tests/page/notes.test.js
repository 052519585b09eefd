// The notes after a stop: drawn from their Markdown, edited as Markdown,
// saved into the PM repository (after saying what to do when none is set),
// and found again in the history with the session.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { closeBrowser, setup, screenshot, tempDir } = require("./harness");
const { prepareStore } = require("./archive_fixture");

test.after(closeBrowser);

const NOTES = [
  "# Meeting Minutes: Fog pass",
  "**Date:** today — *short* meeting",
  "",
  "## Decisions",
  "1. Fog at `40%`",
  "2. Warmer lamps",
  "   - amber, not red",
  "",
  "| Owner | Task |",
  "|---|---|",
  "| dedo | **tune** fog |",
  "",
  "```",
  "fog.density = 0.4",
  "```",
  "See [the board](https://example.invalid/board) and [this](javascript:alert(1)) <img src=x onerror=\"window.hit=1\">",
].join("\n");

// Every file under `dir`, relative, sorted.
function files(dir) {
  const out = [];
  const walk = (d) => fs.readdirSync(d, { withFileTypes: true }).forEach((e) => {
    const p = path.join(d, e.name);
    if (e.isDirectory()) { if (e.name !== ".git") walk(p); } else out.push(path.relative(dir, p));
  });
  walk(dir);
  return out.sort();
}

test("notes drawn, edited and saved into the PM repository, then shown in the history", async (t) => {
  const store = prepareStore();
  t.after(store.remove);
  const pm = tempDir("morva-page-pm-");
  t.after(() => fs.rmSync(pm, { recursive: true, force: true }));
  execFileSync("git", ["init", "-q", pm]);
  const s = await setup({ env: Object.assign({ MORVA_TOKEN: "hub-secret", FAKE_FFMPEG_HOLD: "1" }, store.env) });
  t.after(s.teardown);
  const { page, program, hub } = s;
  hub.reply("/api/v1/agent/name", 200, JSON.stringify({ name: "Fog pass" }));
  hub.reply("/api/v1/notes/generate", 200, JSON.stringify({ notes: NOTES }));

  await page.goto(program.base + "/ui");
  await page.locator("#startStop", { hasText: "🎙 Start" }).waitFor();
  await page.click("#logToggle");
  await page.click("#startStop");
  await page.locator("#startStop", { hasText: "⏹ Stop" }).waitFor();
  for (const [i, words] of ["The fog is too dense.", "Bring it to forty percent.", "And warmer lamps."].entries()) {
    const res = await program.call("/transcribe/text", { method: "POST", body: { utterance_id: i + 1, text: words, state: "final" } });
    assert.equal(res.status, 200);
  }
  await page.waitForFunction(() => document.querySelectorAll("#lines .line").length === 3);
  await page.click("#startStop");
  await page.locator("#notesText h1").waitFor();
  const id = JSON.parse(hub.to("/api/v1/notes/generate")[0].body).sessionId;

  // Drawn from the Markdown: headings, nested lists, a table, code, and a
  // link only where it goes to the web; the markup in the text stays text.
  const notes = page.locator("#notesText");
  assert.equal(await notes.locator("h1").innerText(), "Meeting Minutes: Fog pass");
  assert.equal(await notes.locator("h2").innerText(), "Decisions");
  assert.deepEqual(await notes.locator("ol > li").evaluateAll((els) => els.map((e) => e.firstChild.textContent + (e.querySelector("code") ? e.querySelector("code").textContent : ""))),
                   ["Fog at 40%", "Warmer lamps"]);
  assert.equal(await notes.locator("ol li ul li").innerText(), "amber, not red");
  assert.deepEqual(await notes.locator("table td").allInnerTexts(), ["dedo", "tune fog"]);
  assert.equal(await notes.locator("td strong").innerText(), "tune");
  assert.equal(await notes.locator("em").innerText(), "short");
  assert.equal(await notes.locator("pre code").innerText(), "fog.density = 0.4");
  assert.deepEqual(await notes.locator("a").evaluateAll((els) => els.map((a) => [a.textContent, a.getAttribute("href")])),
                   [["the board", "https://example.invalid/board"]]);
  assert.match(await notes.locator("p").last().innerText(), /and this <img src=x onerror="window.hit=1">$/);
  assert.equal(await notes.locator("img").count(), 0);
  assert.equal(await page.inputValue("#notesTitle"), "Fog pass");
  await screenshot(page, "notes-rendered");

  // Edited as Markdown; the view draws the edit.
  await page.click("#notesEdit");
  assert.equal(await page.inputValue("#notesSrc"), NOTES);
  const edited = "# Fog pass\n\n- Fog at **35%**\n- Lamps: amber\n";
  await page.fill("#notesSrc", edited);
  await screenshot(page, "notes-editing");

  // No PM folder yet: the page says so and offers the chooser, which this
  // machine cannot show.
  await page.click("#notesSave");
  await page.locator("#notesSaved", { hasText: "No PM repository folder is set." }).waitFor();
  await page.click("#notesSaved button:has-text('Choose PM folder')");
  await page.locator("#notesSaved", { hasText: "No folder chosen (cancelled)." }).waitFor();

  // With the folder in the store's configuration the save files both files.
  const configFile = path.join(store.store, "config.json");
  const config = fs.existsSync(configFile) ? JSON.parse(fs.readFileSync(configFile, "utf8")) : {};
  fs.writeFileSync(configFile, JSON.stringify(Object.assign(config, { pmRepoPath: pm }), null, 2));
  await page.fill("#notesTitle", "Fog pass: final");
  await page.click("#notesSave");
  await page.locator("#notesSaved", { hasText: "Saved to the PM repository:" }).waitFor();
  const saved = files(pm);
  assert.equal(saved.length, 2, saved.join(", "));
  const minutes = saved.find((f) => /Minutes_\d{4}-\d{2}-\d{2}_Fog-pass_-final\.md$/.test(f));
  assert.ok(minutes, saved.join(", "));
  assert.equal(fs.readFileSync(path.join(pm, minutes), "utf8"), edited);
  assert.deepEqual(await page.locator("#notesSaved .path").allInnerTexts(), [path.join(pm, minutes), path.join(pm, saved.find((f) => f.includes("Transcript_")))]);
  // The view shows the saved edit.
  await page.click("#notesEdit");
  assert.deepEqual(await notes.locator("li").allInnerTexts(), ["Fog at 35%", "Lamps: amber"]);
  assert.equal(await page.evaluate(() => window.hit), undefined);

  // The history keeps the title and notes with the session.
  await page.click("#historyToggle");
  await page.locator(`#hList .hRow[data-id="${id}"]`, { hasText: "Fog pass: final" }).click();
  await page.locator("#hViewTitle", { hasText: "Fog pass: final" }).waitFor();
  assert.deepEqual(await page.locator("#hView .vNotes li").allInnerTexts(), ["Fog at 35%", "Lamps: amber"]);
  assert.deepEqual(await page.locator("#hView .vLine").evaluateAll((els) => els.map((e) => e.innerText.replace(/\s+/g, " ").trim().replace(/^\[\d+:\d\d\] /, ""))),
                   ["The fog is too dense.", "Bring it to forty percent.", "And warmer lamps."]);
});
