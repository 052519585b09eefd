// The capture bar of the control page against the built program on a virtual
// X screen: one-shot captures and what the buttons show for the program's
// replies, the interval capture, and an image pasted during a recording.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { closeBrowser, setup, screenshot, sleep } = require("./harness");

// Xvfb picks a free display itself and writes its number on fd 3.
let xvfb = null;
let display = null;
test.before(async () => {
  xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
               { stdio: ["ignore", "ignore", "pipe", "pipe"] });
  let err = "";
  xvfb.stderr.on("data", (d) => { err += d; });
  display = await new Promise((resolve, reject) => {
    let got = "";
    const timer = setTimeout(() => reject(new Error("Xvfb did not start:\n" + err)), 10000);
    xvfb.stdio[3].on("data", (d) => {
      got += d;
      if (got.includes("\n")) { clearTimeout(timer); resolve(":" + got.trim()); }
    });
    xvfb.on("exit", (code) => { clearTimeout(timer); reject(new Error("Xvfb exited " + code + ":\n" + err)); });
  });
});
test.after(async () => {
  await closeBrowser();
  if (xvfb && xvfb.exitCode === null) {
    const gone = new Promise((r) => xvfb.on("exit", r));
    xvfb.kill("SIGTERM");
    await gone;
  }
});

const start = () => setup({ env: { DISPLAY: display } });
const button = (page, label) => page.locator("#capture button", { hasText: label });
const screenshotDir = (program, session) =>
  path.join(program.home, ".config", "morva-transcribe", "chunks", session, "screenshots");

function pngSize(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.subarray(1, 4).toString("latin1"), "PNG", file);
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

test("one-shot captures show the program's reply on their buttons and then restore them", async (t) => {
  const s = await start();
  t.after(s.teardown);
  const { page, program, sent } = s;
  await page.goto(program.base + "/ui");
  await page.locator("#startStop", { hasText: "🎙 Start" }).waitFor();

  // Hold the full-screen request in the browser to see the button while it runs.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route("**/screenshots/single?window=full", async (route) => { await held; await route.continue(); });
  const full = button(page, "Full Screen");
  await full.click();
  await page.locator("#capture button", { hasText: "…" }).waitFor();
  assert.equal(await page.locator("#capture button[data-window=full]").isDisabled(), true);
  release();
  const fullBtn = page.locator("#capture button[data-window=full]");
  await page.waitForFunction(() => document.querySelector("#capture button[data-window=full]").textContent === "✓");
  assert.equal(await fullBtn.isDisabled(), true);

  // A window that is not on the screen: the program answers 404 with its text.
  const unity = page.locator("#capture button[data-window=Unity]");
  await unity.click();
  await page.waitForFunction(() => document.querySelector("#capture button[data-window=Unity]").textContent === "✗ Error");
  // No windows on the virtual screen: "All Windows" captures none.
  const all = page.locator("#capture button[data-multi]");
  await all.click();
  await page.waitForFunction(() => document.querySelector("#capture button[data-multi]").textContent === "✓ 0");
  await screenshot(page, "08-capture-results");

  // Each reaches the program with the token, and the full screen is on disk.
  const own = sent.filter((r) => /\/screenshots\/(single|multi)/.test(r.url));
  assert.deepEqual(own.map((r) => r.method + " " + r.url.slice(program.base.length)),
                   ["POST /screenshots/single?window=full", "POST /screenshots/single?window=Unity", "POST /screenshots/multi"]);
  for (const r of own) assert.equal(r.headers["x-morva-token"], program.token);
  const dir = screenshotDir(program, "no-session");
  const files = fs.readdirSync(dir).filter((f) => f.endsWith("-full-c0000.png"));
  assert.equal(files.length, 1, fs.readdirSync(dir).join(", "));
  assert.deepEqual(pngSize(path.join(dir, files[0])), [1280, 800]);
  assert.match(program.out, /\[multi-screenshot\] 0 windows captured/);

  // The marks go away: "✓" after 2 s, the refusal after 3 s, and the buttons work again.
  await page.waitForFunction(() => document.querySelector("#capture button[data-window=full]").textContent === "Full Screen",
                             null, { timeout: 4000 });
  assert.equal(await fullBtn.isEnabled(), true);
  await page.waitForFunction(() => document.querySelector("#capture button[data-window=Unity]").textContent === "Unity",
                             null, { timeout: 5000 });
  assert.equal(await unity.isEnabled(), true);
  assert.equal(await all.innerText(), "All Windows");
  assert.equal(await all.isEnabled(), true);
});

test("\"10s\" then \"5s\" leaves one interval capture running, every 5 s", async (t) => {
  const s = await start();
  t.after(s.teardown);
  const { page, program } = s;
  const shots = [];  // times at which the page sent an interval capture
  page.on("request", (r) => { if (r.url().endsWith("/screenshots/multi")) shots.push(Date.now()); });
  await page.goto(program.base + "/ui");
  await page.locator("#startStop", { hasText: "🎙 Start" }).waitFor();
  assert.equal(await page.locator("#intervalTarget").inputValue(), "multi");

  await button(page, "10s").click();
  await sleep(1500);
  assert.equal(shots.length, 1);  // at once
  await button(page, "5s").click();
  const pressed = () => page.locator("#capture [data-every]").evaluateAll((bs) =>
    bs.map((b) => b.textContent + "=" + b.getAttribute("aria-pressed")));
  assert.deepEqual(await pressed(), ["5s=true", "10s=false", "30s=false"]);
  const clicked5 = Date.now();

  // Over the next 10.5 s: the capture at once, then at 5 s and 10 s. A 10 s
  // timer left running would add one 8.5 s after the click.
  await sleep(10500 - (Date.now() - clicked5));
  const after = shots.slice(1).map((at) => at - clicked5);
  assert.equal(after.length, 3, "captures after the click, ms: " + after.join(", "));
  assert.ok(after[0] < 1000, "first capture at once, ms: " + after.join(", "));
  for (let i = 1; i < after.length; ++i)
    assert.ok(after[i] - after[i - 1] >= 4500, "captures 5 s apart, ms: " + after.join(", "));
  // All of them reached the program.
  const logged = () => (program.out.match(/\[multi-screenshot\]/g) || []).length;
  for (let i = 0; i < 100 && logged() < shots.length; ++i) await sleep(50);
  assert.equal(logged(), shots.length, program.out);

  // "Off" stops it and clears the highlight.
  await button(page, "Off").click();
  assert.deepEqual(await pressed(), ["5s=false", "10s=false", "30s=false"]);
});

test("an image pasted while recording goes to the program with the highest chunk id", async (t) => {
  const s = await start();
  t.after(s.teardown);
  const { page, program, sent } = s;
  await s.browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: program.base });
  await page.goto(program.base + "/ui");
  await page.locator("#startStop", { hasText: "🎙 Start" }).waitFor();

  // The image: a real PNG, taken of the page itself.
  const png = await page.screenshot({ clip: { x: 0, y: 0, width: 40, height: 30 } });
  const putOnClipboard = (b64) => page.evaluate(async (data) => {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    await navigator.clipboard.write([new ClipboardItem({ "image/png": new Blob([bytes], { type: "image/png" }) })]);
  }, b64);
  await putOnClipboard(png.toString("base64"));

  // While idle the page leaves the paste alone.
  await page.locator("body").click({ position: { x: 600, y: 10 } });
  await page.keyboard.press("Control+V");
  await sleep(500);
  assert.equal(sent.filter((r) => r.url === program.base + "/screenshots").length, 0);

  await page.click("#startStop");
  await page.locator("#startStop", { hasText: "⏹ Stop" }).waitFor();
  for (const [id, words] of [[3, "the lamp is too bright"], [7, "and the fog too thin"], [5, "agreed"]]) {
    const res = await program.call("/transcribe/text", { method: "POST",
      body: { utterance_id: id, text: words, state: "final", engine: "elevenlabs" } });
    assert.equal(res.status, 200, res.text);
  }
  await page.waitForFunction(() => document.querySelector("#ticker").textContent === "agreed");

  const reply = page.waitForResponse((r) => r.url() === program.base + "/screenshots");
  await page.keyboard.press("Control+V");
  const res = await reply;
  assert.equal(res.status(), 200);
  const req = res.request();
  assert.equal(req.headers()["x-morva-token"], program.token);
  const body = JSON.parse(req.postData());
  assert.deepEqual(Object.keys(body).sort(), ["chunk_id", "image_b64"]);
  assert.equal(body.chunk_id, 7);
  // The browser re-encodes clipboard images: the same picture, not the same bytes.
  const pasted = Buffer.from(body.image_b64, "base64");
  assert.equal(pasted.subarray(1, 4).toString("latin1"), "PNG");
  assert.deepEqual([pasted.readUInt32BE(16), pasted.readUInt32BE(20)], [40, 30]);

  // The program stored the pasted bytes under the running session.
  const health = JSON.parse((await program.call("/health")).text);
  const dir = screenshotDir(program, health.current_session_id);
  const stored = fs.readdirSync(dir).filter((f) => f.endsWith("-c0007.png"));
  assert.equal(stored.length, 1, fs.readdirSync(dir).join(", "));
  assert.ok(fs.readFileSync(path.join(dir, stored[0])).equals(pasted));
  assert.equal(sent.filter((r) => r.url === program.base + "/screenshots").length, 1);
});
