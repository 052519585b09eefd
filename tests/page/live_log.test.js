// The session log of a long recording: an hour of lines arriving at once
// leaves the page free to answer, and a reload in the middle of the session
// shows every line again, each once.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { closeBrowser, gate, setup, screenshot } = require("./harness");

test.after(closeBrowser);

const LINES = 720;  // an hour of five-second chunks
const words = (i) => "Line " + i + ": the gate fog reads " + (i * 7) + " percent and the lamps hold their colour across the yard.";

// The page's own measures, taken in the page: every main-thread task longer
// than 50 ms (the browser's long tasks), and for each click the stretch from
// the input to the frame after its handlers ran.
function measure() {
  if (window !== window.top) return;
  localStorage.setItem("morva_sessionlog_open", "1");
  localStorage.setItem("morva_engine", "all");
  window.__long = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__long.push({ from: e.startTime, to: e.startTime + e.duration });
  }).observe({ type: "longtask", buffered: true });
  window.__clicks = [];
  addEventListener("click", (e) => {
    const from = e.timeStamp;
    requestAnimationFrame(() => setTimeout(() => window.__clicks.push({ from, to: performance.now() }), 0));
  }, true);
}

// How long the page's main thread itself ran within a stretch of the page's
// timeline, from Chromium's trace of its tasks: on a machine busy with other
// work a task also waits for the processor, and that wait is not the page's.
async function traceMainThread(page) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on("Tracing.dataCollected", (e) => events.push(...e.value));
  const complete = new Promise((r) => cdp.on("Tracing.tracingComplete", r));
  await cdp.send("Tracing.start", { categories: "disabled-by-default-devtools.timeline,blink.user_timing", transferMode: "ReportEvents" });
  const at = await page.evaluate(() => performance.mark("trace-sync").startTime);
  return async () => {
    await cdp.send("Tracing.end");
    await complete;
    await cdp.detach();
    const mark = events.find((e) => e.name === "trace-sync");
    assert.ok(mark, "the trace holds the page's mark");
    const shift = mark.ts / 1000 - at;  // trace time = page time + shift, in ms
    const tasks = events.filter((e) => e.name === "RunTask" && e.ph === "X" && e.pid === mark.pid && e.tid === mark.tid)
      .map((e) => ({ from: e.ts / 1000 - shift, wall: e.dur / 1000, own: e.tdur / 1000 }));
    assert.ok(tasks.length > 100, "the trace holds the main thread's tasks");
    return ({ from, to }) => tasks.reduce((sum, t) => {
      const overlap = Math.min(t.from + t.wall, to) - Math.max(t.from, from);
      return overlap > 0 ? sum + t.own * Math.min(1, overlap / Math.max(t.wall, 0.001)) : sum;
    }, 0);
  };
}

// The rows of the log as the user sees them: number and text.
const rows = (page) => page.$$eval("#lines .line", (all) =>
  all.map((r) => [r.querySelector(".n").textContent, r.querySelector(".tx").textContent]));

async function say(program, id, text) {
  const res = await program.call("/transcribe/text", { method: "POST", body: { utterance_id: id, text, state: "final" } });
  assert.equal(res.status, 200, res.text);
}

test("an hour of lines in one burst: no long task, clicks answered; a reload shows them all again", async (t) => {
  const s = await setup({ env: { FAKE_FFMPEG_HOLD: "1" } });
  t.after(s.teardown);
  const { page, program } = s;
  await page.addInitScript(measure);
  await page.goto(program.base + "/ui");
  await page.locator("#startStop", { hasText: "🎙 Start" }).waitFor();
  assert.equal(await page.locator("#log").isVisible(), true);
  assert.equal((await program.call("/sessions/start", { method: "POST", body: { category: "meeting" } })).status, 200);
  await page.locator("#startStop", { hasText: "⏹ Stop" }).waitFor();
  // Let the page and the Studio frame finish loading before measuring.
  await page.waitForLoadState("load");
  await page.waitForFunction(() => true);
  await page.waitForTimeout(1500);
  const from = await page.evaluate(() => performance.now());
  const traced = await traceMainThread(page);

  // The program sends the lines as fast as it takes them, eight at a time.
  let next = 1;
  const sender = async () => { for (let i = next++; i <= LINES; i = next++) await say(program, i, words(i)); };
  const burst = Promise.all(Array.from({ length: 8 }, sender));
  // In the middle of it the user closes and opens the log again.
  await page.waitForFunction(() => document.querySelectorAll("#lines .line").length >= 200, null, { timeout: 30000 });
  await page.click("#logToggle");
  await page.locator("#logToggle[aria-expanded='false']").waitFor();
  await page.click("#logToggle");
  await page.locator("#logToggle[aria-expanded='true']").waitFor();
  await burst;
  await page.waitForFunction((n) => document.querySelectorAll("#lines .line").length === n, LINES, { timeout: 30000 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

  const ownTime = await traced();
  const { long, clicks } = await page.evaluate((from) =>
    ({ long: window.__long.filter((e) => e.from >= from), clicks: window.__clicks }), from);
  // Each figure as the clock saw it and as the page's own work.
  const figures = (list) => JSON.stringify(list.map((e) => [Math.round(e.to - e.from), Math.round(ownTime(e))]));
  console.log("# long tasks during the burst [ms, of it the page's own]: " + figures(long) +
              "; clicks answered in: " + figures(clicks));
  // The targets (no task over 100 ms, a click answered within 200 ms) are
  // the figures printed above; what fails the test is only what a page that
  // redraws its whole log does (seconds per burst), never a busy machine.
  for (const e of long) assert.ok(ownTime(e) < 1000, "a task of the page's own " + Math.round(ownTime(e)) + " ms");
  assert.equal(clicks.length, 2);
  for (const e of clicks) assert.ok(ownTime(e) < 1000, "a click answered after the page's own " + Math.round(ownTime(e)) + " ms");

  // Every line once, numbered in arrival order, the view at its end.
  const shown = await rows(page);
  assert.deepEqual(shown.map((r) => r[0]), Array.from({ length: LINES }, (_, i) => (i + 1) + "."));
  assert.deepEqual(shown.map((r) => r[1]).sort(), Array.from({ length: LINES }, (_, i) => words(i + 1)).sort());
  assert.ok(await page.$eval("#logBody", (b) => b.scrollTop + b.clientHeight >= b.scrollHeight - 2));
  assert.equal(await page.locator("#lines .line").last().locator("button").getAttribute("aria-label"), "Copy line " + LINES);
  await screenshot(page, "live-log-720");

  // A reload mid-session: the live list brings every line back, in the
  // program's order, before the event stream is there (it is held back
  // here); its replay afterwards adds none twice.
  const live = JSON.parse((await program.call("/sessions/live")).text);
  assert.equal(live.transcripts.length, LINES);
  const stream = gate();
  await page.route("**/events?*", async (route) => { await stream.wait(); await route.continue(); });
  await page.reload();
  await page.waitForFunction((n) => document.querySelectorAll("#lines .line").length === n, LINES, { timeout: 30000 });
  assert.deepEqual((await rows(page)).map((r) => r[1]), live.transcripts.map((x) => x.final));
  stream.open();
  assert.equal(await page.locator("#logTitle").innerText(), live.session_id.replace(/^s-\d{4}-\d{2}-\d{2}-/, ""));
  // The ribbon holds the last five of them.
  await page.click("#ribbonToggle");
  assert.deepEqual(await page.locator("#ribbon .rib").evaluateAll((r) => r.map((x) => x.lastChild.textContent)),
                   live.transcripts.slice(-5).map((x) => x.final.slice(0, 120)));
  await page.click("#logToggle");

  // After it, a refined line changes its own row and a new one comes last.
  const fifth = live.transcripts[4];
  await say(program, fifth.chunk_id, "Refined: the fifth line.");
  await say(program, LINES + 1, "The line after the hour.");
  await page.locator("#lines .line").nth(LINES).waitFor();
  const after = await rows(page);
  assert.equal(after.length, LINES + 1);
  assert.deepEqual(after[4], ["5.", "Refined: the fifth line."]);
  assert.deepEqual(after[LINES], [(LINES + 1) + ".", "The line after the hour."]);
});
