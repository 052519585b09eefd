// The control page's panels and their stored state, the settings dialog, the
// keyboard, a recording without a hub token, a short session after its stop,
// and the message shown when the program stops answering.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { closeBrowser, setup, screenshot, sleep } = require("./harness");

const text = (page, sel) => page.locator(sel).innerText();
const storage = (page) => page.evaluate(() => ({
  log: localStorage.getItem("morva_sessionlog_open"),
  ribbon: localStorage.getItem("morva_ribbon_collapsed"),
  engine: localStorage.getItem("morva_engine"),
}));
const frameTop = (page) => page.evaluate(() =>
  [parseInt(document.getElementById("studio").style.top, 10), document.getElementById("hdr").offsetHeight]);

test.after(closeBrowser);

test("the stored page has exactly four template places and only doubled percent signs", () => {
  const raw = fs.readFileSync(path.resolve(__dirname, "../../web/control.html"), "utf8");
  const rest = raw.replace(/%%/g, "");
  assert.deepEqual(rest.match(/%./g), ["%s", "%s", "%s", "%s"]);
  // The token is the fourth place, in the first script of the body.
  const body = raw.slice(raw.indexOf("<body>"));
  const firstScript = body.slice(body.indexOf("<script>"), body.indexOf("</script>"));
  assert.equal(firstScript, '<script>window.__MORVA_TOKEN = "%s";');
  assert.equal((body.slice(0, body.indexOf("<script>")).match(/%s/g) || []).length, 3);
});

test("panels, their storage keys across reloads, and the settings dialog", async (t) => {
  const s = await setup();
  t.after(s.teardown);
  const { page, program, sent } = s;
  await page.goto(program.base + "/ui");
  await page.locator("#startStop", { hasText: "🎙 Start" }).waitFor();
  assert.match(await text(page, "#who"), /^tester @ \S+/);

  // Defaults: both panels closed, the engine key written.
  assert.deepEqual(await storage(page), { log: null, ribbon: null, engine: "elevenlabs" });
  assert.equal(await page.locator("#log").isVisible(), false);
  assert.equal(await page.locator("#ribbon").isVisible(), false);
  assert.equal(await text(page, "#logToggle"), "Session log ▼");
  assert.equal(await text(page, "#ribbonToggle"), "Transcript log ▼");
  let [top, height] = await frameTop(page);
  assert.equal(top, height);

  await page.click("#logToggle");
  assert.equal(await text(page, "#logToggle"), "Session log ▲");
  assert.equal(await text(page, "#logTitle"), "No session");
  assert.equal(await text(page, "#lines"), "Recording will appear here…");
  assert.deepEqual(await storage(page), { log: "1", ribbon: "1", engine: "elevenlabs" });
  [top, height] = await frameTop(page);
  assert.ok(height > 260, "the open log grows the header");
  assert.equal(top, height);
  await page.reload();
  await page.locator("#log").waitFor();
  assert.equal(await page.locator("#log").isVisible(), true);
  assert.equal(await page.locator("#ribbon").isVisible(), false);

  await page.click("#ribbonToggle");
  assert.equal(await text(page, "#ribbonToggle"), "Transcript log ▲");
  assert.equal(await page.locator("#log").isVisible(), false);
  assert.deepEqual(await storage(page), { log: "0", ribbon: "0", engine: "elevenlabs" });
  [top, height] = await frameTop(page);
  assert.equal(top, height);
  await page.reload();
  await page.locator("#ribbon").waitFor({ state: "visible" });
  assert.equal(await page.locator("#log").isVisible(), false);

  // Settings: one key per switch, reflected by the program.
  const before = JSON.parse((await program.call("/health")).text);
  await page.click("#settingsBtn");
  assert.equal(await page.locator("#settings").isVisible(), true);
  assert.equal(await text(page, "#settingsTitle"), "⚙ Settings");
  await screenshot(page, "05-settings");
  const switches = [["save local", "save_audio"], ["save S3", "save_to_s3"], ["trace logs", "trace_logs"]];
  for (const [label, key] of switches) {
    const box = page.getByLabel(label);
    assert.equal(await box.isChecked(), before[key], key);
    const answered = page.waitForResponse((r) => r.url().endsWith("/settings"));
    await box.click();
    const res = await answered;
    assert.equal(res.request().method(), "POST");
    assert.equal(res.request().postData(), JSON.stringify({ [key]: !before[key] }));
    assert.equal(res.status(), 200);
  }
  const after = JSON.parse((await program.call("/health")).text);
  for (const [, key] of switches) assert.equal(after[key], !before[key], key);
  assert.equal(sent.filter((r) => r.url.endsWith("/settings")).length, 3);

  await page.click("#settingsClose");
  assert.equal(await page.locator("#settings").isVisible(), false);
  await page.click("#settingsBtn");
  await page.mouse.click(5, 5);  // the dimmed backdrop
  assert.equal(await page.locator("#settings").isVisible(), false);
  // A reload shows the switches as the program has them.
  await page.reload();
  await page.click("#settingsBtn");
  await page.waitForFunction(() => document.getElementById("swTrace").checked === true || document.readyState === "complete");
  for (const [label, key] of switches) assert.equal(await page.getByLabel(label).isChecked(), after[key], key);
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#settings").isVisible(), false);

  // A narrow window keeps every control of the top bar on screen.
  await page.setViewportSize({ width: 420, height: 700 });
  for (const id of ["#startStop", "#category", "#settingsBtn", "#logToggle", "#ribbonToggle"]) {
    const box = await page.locator(id).boundingBox();
    assert.ok(box && box.x >= 0 && box.x + box.width <= 420, id);
  }
  [top, height] = await frameTop(page);
  assert.equal(top, height);
  await screenshot(page, "06-narrow");
});

test("without a hub token, by keyboard; a short session after its stop; the program gone", async (t) => {
  const s = await setup();
  t.after(s.teardown);
  const { page, program, hub } = s;
  hub.reply("/api/v1/agent/name", 200, JSON.stringify({ name: "Quick check" }));
  hub.reply("/api/v1/notes/generate", 200, JSON.stringify({ notes: "Nothing much." }));
  await page.goto(program.base + "/ui");
  await page.locator("#startStop", { hasText: "🎙 Start" }).waitFor();

  // Tab reaches the category and the Start button; keys work them.
  const reached = [];
  for (let i = 0; i < 12 && !reached.includes("startStop"); ++i) {
    await page.keyboard.press("Tab");
    reached.push(await page.evaluate(() => document.activeElement.id));
  }
  assert.deepEqual(reached.slice(-2), ["category", "startStop"]);
  assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), "solid");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("ArrowDown");  // working -> meeting -> testing
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await page.locator("#startStop", { hasText: "⏹ Stop" }).waitFor();
  const health = JSON.parse((await program.call("/health")).text);
  assert.equal(health.current_category, "testing");
  assert.equal(await text(page, "#sessionCost"), "(no token)");
  assert.equal(await text(page, "#todayCost"), "");

  // The short id drops "s-" and the date.
  await page.route("**/health", async (route) => {
    const res = await route.fetch();
    const h = await res.json();
    h.current_session_id = "s-2026-04-28-0705-freeform";
    await route.fulfill({ response: res, json: h });
  });
  await page.reload();
  await page.locator("#shortId", { hasText: "0705-freeform" }).waitFor();
  assert.equal(await text(page, "#shortId"), "0705-freeform");
  await page.unroute("**/health");
  await page.reload();
  await page.locator("#shortId", { hasText: health.current_session_id.slice(13) }).waitFor();

  // Two lines: a title and the Notes button, but no notes until asked.
  await page.click("#logToggle");
  for (const [id, words] of [[1, "First point."], [2, "Second point."]]) {
    const res = await program.call("/transcribe/text", { method: "POST", body: { utterance_id: id, text: words, state: "final" } });
    assert.equal(res.status, 200);
  }
  await page.waitForFunction(() => document.querySelectorAll("#lines .line").length === 2);
  await page.locator("#startStop").press("Space");
  await page.locator("#logTitle", { hasText: "Quick check" }).waitFor();
  await page.locator("#notesBtn").waitFor({ state: "visible" });
  assert.equal(JSON.parse(hub.to("/api/v1/agent/name")[0].body).message, "First point.. Second point.");
  await sleep(400);
  assert.equal(hub.to("/api/v1/notes/generate").length, 0);
  await page.click("#notesBtn");
  await page.locator("#notesText", { hasText: "Nothing much." }).waitFor();
  assert.equal(hub.to("/api/v1/notes/generate").length, 1);

  // The program stops answering: the page says so instead of freezing.
  await program.stop();
  await page.locator("#offline").waitFor({ state: "visible", timeout: 8000 });
  assert.equal(await text(page, "#offline"), "The tool is not answering. Retrying…");
  await screenshot(page, "07-offline");
});
