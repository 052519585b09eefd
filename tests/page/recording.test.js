// The control page through one recording: Start with a category, transcripts
// arriving over the event stream, the ribbon and ticker, the copy buttons,
// Stop, and the title and meeting notes asked for after the stop.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { closeBrowser, setup, screenshot, sleep } = require("./harness");

const text = (page, sel) => page.locator(sel).innerText();

async function say(program, id, words, { state = "final", engine = "elevenlabs" } = {}) {
  const res = await program.call("/transcribe/text", { method: "POST", body: { utterance_id: id, text: words, state, engine } });
  assert.equal(res.status, 200, res.text);
}

test.after(closeBrowser);

test("a recording from Start to Stop, with title and notes afterwards", async (t) => {
  const env = { MORVA_TOKEN: "hub-secret", FAKE_FFMPEG_HOLD: "1" };
  const s = await setup({ env });
  t.after(s.teardown);
  const { page, program, hub, sent } = s;
  hub.reply("/api/v1/agent/name", 200, JSON.stringify({ name: "Lighting pass review" }));
  hub.reply("/api/v1/notes/generate", 200, JSON.stringify({ notes: "## Decisions\n- Ship the fog at 40%" }));
  await s.browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: program.base });

  await page.goto(program.base + "/ui");
  await page.locator("#startStop", { hasText: "🎙 Start" }).waitFor();
  assert.equal(await page.title(), "Morva Team Tool");
  assert.match(await text(page, ".brand"), /Morva Team Tool\s*v4\.27\.21/);
  assert.equal(await page.locator("#dot").evaluate((el) => getComputedStyle(el).backgroundColor), "rgb(75, 85, 99)");
  assert.equal(await text(page, "#clock"), "00:00");
  await screenshot(page, "01-idle");

  // Start: the selected category goes to the program, the selector locks.
  await page.selectOption("#category", "meeting");
  await page.click("#startStop");
  await page.locator("#startStop", { hasText: "⏹ Stop" }).waitFor();
  const start = sent.find((r) => r.url.endsWith("/sessions/start"));
  assert.deepEqual(JSON.parse(start.body), { category: "meeting" });
  assert.equal(await page.locator("#category").isDisabled(), true);
  assert.equal(await page.locator("#dot").evaluate((el) => getComputedStyle(el).backgroundColor), "rgb(239, 68, 68)");
  assert.equal(await page.locator("#dot").evaluate((el) => getComputedStyle(el).animationDuration), "1.2s");
  const health = JSON.parse((await program.call("/health")).text);
  assert.equal(await text(page, "#shortId"), health.current_session_id.replace(/^s-\d{4}-\d{2}-\d{2}-/, ""));
  assert.match(await text(page, "#shortId"), /^\d{4}-meeting/);
  await page.waitForFunction(() => document.querySelector("#sessionCost").textContent === "$0.0000");
  assert.match(await text(page, "#todayCost"), /^today \$\d+\.\d{4}$/);
  await page.waitForFunction(() => document.querySelector("#clock").textContent !== "00:00", null, { timeout: 3000 });

  // Transcripts arrive by event: a draft, then its final form on the same line.
  await page.click("#logToggle");
  await say(program, 1, "the fog is too", { state: "partial" });
  await page.locator("#lines .line").first().waitFor();
  assert.equal(await text(page, "#lines .line .tx"), "the fog is too");
  await say(program, 1, "  The fog is too dense near the gate.  ");
  await page.waitForFunction(() => document.querySelector("#ticker").textContent === "The fog is too dense near the gate.");
  assert.equal(await page.locator("#lines .line").count(), 1);
  assert.equal(await text(page, "#lines .line .tx"), "The fog is too dense near the gate.");

  await say(program, 2, "[silence]");
  await say(program, 3, "Let us bring it down to forty percent.");
  await say(program, 4, "Agreed, and the lamps get warmer.");
  await say(program, 5, "a browser line", { engine: "web-speech" });
  for (let i = 6; i <= 9; ++i) await say(program, i, "Line number " + i + (i === 9 ? " " + "x".repeat(200) : ""));
  await page.waitForFunction(() => document.querySelectorAll("#lines .line").length === 9);
  const lines = await page.locator("#lines .line .tx").allInnerTexts();
  assert.equal(lines[1], "[silence]");
  assert.equal(lines[4], "a browser line");
  assert.deepEqual(await page.locator("#lines .line .n").allInnerTexts(), ["1.", "2.", "3.", "4.", "5.", "6.", "7.", "8.", "9."]);

  // The ribbon: opening it closes the log; the last five elevenlabs lines, no "[silence]".
  await page.click("#ribbonToggle");
  assert.equal(await page.locator("#log").isVisible(), false);
  const ribbon = await page.locator("#ribbon .rib").evaluateAll((rows) =>
    rows.map((r) => r.querySelector(".badge").textContent + " " + r.lastChild.textContent));
  assert.deepEqual(ribbon.slice(0, 4), ["EL Agreed, and the lamps get warmer.", "EL Line number 6", "EL Line number 7", "EL Line number 8"]);
  assert.equal(ribbon.length, 5);
  assert.equal(ribbon[4], "EL " + ("Line number 9 " + "x".repeat(200)).slice(0, 120));
  await screenshot(page, "02-recording-ribbon");
  await page.click("#logToggle");
  assert.equal(await page.locator("#ribbon").isVisible(), false);
  await screenshot(page, "03-recording-log");

  // Copy one line, then everything.
  await page.locator("#lines .line button").nth(2).click();
  await page.waitForFunction(() => document.querySelectorAll("#lines .line button")[2].textContent === "✓");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "Let us bring it down to forty percent.");
  await page.click("#copyAll");
  await page.locator("#copyAll", { hasText: "✓ 9 lines" }).waitFor();
  const all = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(all.split("\n")[0], "1. The fog is too dense near the gate.");
  assert.equal(all.split("\n").length, 9);
  await page.locator("#copyAll", { hasText: "📋 Copy all" }).waitFor({ timeout: 3000 });

  // Stop: the title and notes are asked for once, with the first eight lines.
  await page.click("#startStop");
  await page.locator("#startStop", { hasText: "🎙 Start" }).waitFor();
  assert.equal(await page.locator("#category").isDisabled(), false);
  assert.equal(await text(page, "#shortId"), "");
  const [name] = await hub.waitFor("/api/v1/agent/name");
  assert.equal(JSON.parse(name.body).message, lines.slice(0, 8).join(". "));
  await page.locator("#logTitle", { hasText: "Lighting pass review" }).waitFor();
  // The clock keeps the stopped session's length.
  const stopped = JSON.parse((await program.call("/sessions")).text).past[0];
  const length = String(Math.floor(stopped.duration_s / 60)).padStart(2, "0") + ":" + String(stopped.duration_s % 60).padStart(2, "0");
  await page.locator("#clock", { hasText: length }).waitFor();
  assert.notEqual(length, "00:00");
  const [notes] = await hub.waitFor("/api/v1/notes/generate");
  assert.ok(notes.body.includes(health.current_session_id));
  await page.locator("#notesText", { hasText: "Ship the fog at 40%" }).waitFor();
  assert.equal(await text(page, "#notes h3"), "Meeting Notes");
  assert.equal(await text(page, "#notesBtn"), "📝 Notes");
  assert.equal(await page.locator("#notesBtn").isEnabled(), true);
  await page.click("#copyNotes");
  await page.locator("#copyNotes", { hasText: "✓ Copied" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "## Decisions\n- Ship the fog at 40%");
  await screenshot(page, "04-stopped-notes");
  await sleep(300);
  assert.equal(hub.to("/api/v1/agent/name").length, 1);
  assert.equal(hub.to("/api/v1/notes/generate").length, 1);

  // Every request to the program carried the token; the stream has it in the query.
  const own = sent.filter((r) => r.url.startsWith(program.base));
  for (const r of own.filter((r) => !r.url.includes("/events") && r.headers["x-morva-token"] !== undefined))
    assert.equal(r.headers["x-morva-token"], program.token, r.url);
  const fetched = own.filter((r) => !/\/(ui|ide|events)(\?|$)/.test(r.url) && !r.url.endsWith("/"));
  assert.ok(fetched.length > 5);
  for (const r of fetched.filter((r) => !r.url.includes("/api/ide/"))) assert.equal(r.headers["x-morva-token"], program.token, r.url);
  const events = own.find((r) => r.url.includes("/events"));
  assert.equal(new URL(events.url).searchParams.get("token"), program.token);
});

test("a request to another origin never carries the token", async (t) => {
  const s = await setup();
  t.after(s.teardown);
  const { page, program, hub } = s;
  hub.on("/probe", (rec, res) => { res.writeHead(200, { "Access-Control-Allow-Origin": "*" }); res.end("ok"); });
  await page.goto(program.base + "/ui");
  const body = await page.evaluate((url) => fetch(url + "/probe").then((r) => r.text()), hub.url);
  assert.equal(body, "ok");
  const [probe] = hub.to("/probe");
  assert.equal(probe.headers["x-morva-token"], undefined);
  assert.equal(hub.requests.filter((r) => r.method === "OPTIONS").length, 0);
  // The same call to the page's own origin does carry it.
  const own = await page.evaluate(() => fetch("/sessions").then((r) => r.status));
  assert.equal(own, 200);
});
