// What the control page says when something is wrong: a microphone that is
// not captured, chunks waiting for a hub that does not answer, and a page
// left open while the program restarted. Each banner is read in a narrow
// window, as a user of a small side window sees it.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { closeBrowser, Program, setup, screenshot, sleep, tempDir } = require("./harness");

const text = (page, sel) => page.locator(sel).innerText();
const health = async (program) => JSON.parse((await program.call("/health")).text);

test.after(closeBrowser);

// The banner fits the window: nothing runs out to the right.
// The control page in a 420-pixel window, ready to record.
async function openNarrow(page, program) {
  await page.setViewportSize({ width: 420, height: 760 });
  await page.goto(program.base + "/ui");
  await page.locator("#startStop", { hasText: "🎙 Start" }).waitFor();
}

async function fits(page, sel, width) {
  const box = await page.locator(sel).boundingBox();
  assert.ok(box && box.x >= 0 && box.x + box.width <= width, sel + " " + JSON.stringify(box));
  const overflow = await page.locator(sel).evaluate((el) =>
    [...el.querySelectorAll("*")].filter((c) => c.getBoundingClientRect().right > window.innerWidth + 0.5).length);
  assert.equal(overflow, 0, sel + " has parts outside the window");
}

test("a microphone that cannot be captured is named, with what to do, until the session stops", async (t) => {
  const why = "[pulse @ 0x55d1] Error opening input: Connection refused";
  const s = await setup({ env: { FAKE_FFMPEG_STDERR: why } });
  t.after(s.teardown);
  const { page, program } = s;
  await openNarrow(page, program);
  assert.equal(await page.locator("#captureBanner").isVisible(), false);

  await page.click("#startStop");
  const banner = page.locator("#captureBanner");
  await banner.locator("b").waitFor();
  const h = await health(program);
  assert.equal(h.capture_running, false);
  assert.match(h.capture_error, /ffmpeg exit status 1/);
  assert.ok(h.capture_error.endsWith(why), h.capture_error);
  assert.equal(await text(page, "#captureBanner b"), "Microphone not captured: " + h.capture_error);
  assert.equal(await text(page, "#captureBanner .hint"),
               "Check that ffmpeg is installed (on Linux: sudo apt install ffmpeg) and that the microphone is " +
               "connected and allowed; then stop and start the recording.");
  assert.equal(await banner.getAttribute("role"), "alert");
  await fits(page, "#captureBanner", 420);
  // The Studio frame starts below the banner.
  const [top, height] = await page.evaluate(() =>
    [parseInt(document.getElementById("studio").style.top, 10), document.getElementById("hdr").offsetHeight]);
  assert.equal(top, height);
  await screenshot(page, "banner-capture-420");

  // The stop clears it; a new session that fails again shows it again, and
  // the × hides it for that session's failure, across the status polls.
  await page.click("#startStop");
  await page.locator("#startStop", { hasText: "🎙 Start" }).waitFor();
  assert.equal(await banner.isVisible(), false);
  await page.click("#startStop");
  await banner.locator("b").waitFor();
  await banner.getByRole("button", { name: "Dismiss" }).click();
  assert.equal(await banner.isVisible(), false);
  await sleep(2500);
  assert.equal(await banner.isVisible(), false);
  assert.equal(await text(page, "#startStop"), "⏹ Stop");
});

// A microphone that has said `chunks` five-second chunks, loud enough to be
// sent for transcription, and then stays open.
function voicedMic(chunks) {
  const dir = tempDir("morva-page-mic-");
  const pcm = Buffer.alloc(chunks * 160000);
  for (let i = 0; i < pcm.length / 2; ++i) pcm.writeInt16LE(Math.floor(i / 20) & 1 ? 3000 : -3000, 2 * i);
  const file = path.join(dir, "mic.pcm");
  fs.writeFileSync(file, pcm);
  return { env: { FAKE_FFMPEG_PCM: file, FAKE_FFMPEG_HOLD: "1", MORVA_HUB_RETRY_CAP_MS: "500" },
           remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}
const chunkOf = (rec) => Number((/filename="chunk(\d+)\.wav"/.exec(rec.body) || [])[1]);
const spoken = (n) => JSON.stringify({ text: "Chunk " + n + " is heard at last.", language_code: "en" });
// The hub transcribes every chunk, unless `refuse` names a status to fail it with.
function answerTranscriptions(hub, refuse) {
  hub.on("/api/v1/transcribe", (rec, res) => {
    const status = refuse(rec);
    if (status) { res.writeHead(status, { "Content-Type": "text/plain" }); res.end("no"); return; }
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(spoken(chunkOf(rec)));
  });
}

test("chunks waiting for a hub that fails are counted until it answers again", async (t) => {
  const mic = voicedMic(3);
  t.after(mic.remove);
  const s = await setup({ env: Object.assign({ MORVA_TOKEN: "mrv_3c9e1f0a7b5d2468ace0" }, mic.env) });
  t.after(s.teardown);
  const { page, program, hub } = s;
  let down = true;
  answerTranscriptions(hub, () => (down ? 503 : 0));
  await openNarrow(page, program);
  await page.click("#startStop");

  const banner = page.locator("#queueBanner");
  const sentence = "3 chunks waiting for the hub: HTTP 503 — they will be sent when it answers";
  await page.locator("#queueBanner b", { hasText: sentence }).waitFor({ timeout: 15000 });
  assert.equal(await text(page, "#queueBanner b"), sentence);
  const q = (await health(program)).hub_queue;
  assert.deepEqual([q.problem, q.error, q.waiting], ["hub_error", "HTTP 503", 3]);
  assert.equal(await banner.getAttribute("role"), "status");
  assert.equal(await page.locator("#tokenBanner").isVisible(), false);
  assert.equal(await page.locator("#captureBanner").isVisible(), false);
  await fits(page, "#queueBanner", 420);
  await screenshot(page, "banner-queue-420");

  // The hub answers again: the chunks go, their lines come, the banner goes.
  down = false;
  await banner.waitFor({ state: "hidden", timeout: 15000 });
  await page.click("#logToggle");
  await page.waitForFunction(() => document.querySelectorAll("#lines .line").length === 3);
  assert.deepEqual((await page.locator("#lines .line .tx").allInnerTexts()).sort(),
                   [1, 2, 3].map((n) => "Chunk " + n + " is heard at last."));
  assert.equal((await health(program)).hub_queue.waiting, 0);
});

test("chunks waiting for a hub token: the token is set from the banner, a refused one is said", async (t) => {
  const mic = voicedMic(2);
  t.after(mic.remove);
  const s = await setup({ env: mic.env });
  t.after(s.teardown);
  const { page, program, hub } = s;
  const good = "mrv_good_0123456789abcdef", stale = "mrv_stale_0123456789abcdef";
  answerTranscriptions(hub, (rec) => (rec.headers.authorization !== "token " + good ? 401 : 0));
  await openNarrow(page, program);
  await page.click("#startStop");

  const banner = page.locator("#tokenBanner");
  await page.locator("#tokenBanner b", { hasText: "2 chunks waiting: no hub token — set one to send them" }).waitFor({ timeout: 15000 });
  assert.equal(await banner.getAttribute("role"), "alert");
  assert.equal(await banner.getByRole("button", { name: "Dismiss" }).count(), 0);
  assert.equal(await banner.locator("a").getAttribute("href"), hub.url + "/user/settings/applications");
  await fits(page, "#tokenBanner", 420);
  await screenshot(page, "banner-no-token-420");
  const field = banner.getByLabel("Hub token");
  assert.equal(await field.getAttribute("type"), "password");

  // A malformed token: the program's reason, and nothing saved.
  await field.fill("my token");
  await field.press("Enter");
  await banner.locator(".said", { hasText: /^not a token: / }).waitFor();
  assert.equal((await health(program)).elevenlabs_enabled, false);

  // A token the hub refuses: said so, with the count.
  await field.fill(stale);
  await banner.getByRole("button", { name: "Save token" }).click();
  await page.locator("#tokenBanner b", { hasText: "The hub refused the token (HTTP 401) — 2 chunks waiting" }).waitFor({ timeout: 15000 });
  assert.equal(await field.inputValue(), "");
  await screenshot(page, "banner-token-refused-420");

  // A new one: the chunks go with it and the banner goes.
  await field.fill(good);
  await field.press("Enter");
  await banner.waitFor({ state: "hidden", timeout: 15000 });
  const sent = hub.to("/api/v1/transcribe");
  assert.equal(sent.filter((r) => r.headers.authorization === "token " + good).length, 2);
  await page.click("#logToggle");
  await page.waitForFunction(() => document.querySelectorAll("#lines .line").length === 2);
});

test("a store that cannot be written is named, with what to do, while the recording goes on", async (t) => {
  const mic = voicedMic(1);
  t.after(mic.remove);
  const s = await setup({ env: Object.assign({ MORVA_TOKEN: "mrv_3c9e1f0a7b5d2468ace0" }, mic.env) });
  t.after(s.teardown);
  const { page, program, hub } = s;
  answerTranscriptions(hub, () => 0);
  // A file where the chunk folders go.
  const { store } = await health(program);
  fs.rmSync(path.join(store, "chunks"), { recursive: true, force: true });
  fs.writeFileSync(path.join(store, "chunks"), "");
  await openNarrow(page, program);
  await page.click("#startStop");

  const banner = page.locator("#storeBanner");
  await banner.locator("b").waitFor({ timeout: 15000 });
  const h = await health(program);
  assert.notEqual(h.store_error, "");
  assert.equal(await text(page, "#storeBanner b"), "Recordings cannot be saved: " + h.store_error);
  assert.equal(await text(page, "#storeBanner .hint"),
               "Free some disk space and check that " + store + " can be written; saving starts again by itself.");
  assert.equal(await banner.getAttribute("role"), "alert");
  await fits(page, "#storeBanner", 420);
  await screenshot(page, "banner-store-420");
  // The chunk waits in memory and is still transcribed.
  await page.click("#logToggle");
  await page.locator("#lines .line .tx", { hasText: "Chunk 1 is heard at last." }).waitFor({ timeout: 15000 });
});

test("a page from the program's earlier run says so and reloads into the new one", async (t) => {
  const s = await setup();
  t.after(s.teardown);
  const { page, program, hub } = s;
  await openNarrow(page, program);

  // The program goes and comes back on the same port with a new token.
  await program.stop();
  await page.locator("#offline").waitFor({ state: "visible" });
  const next = new Program(hub.url, program.port);
  t.after(() => next.stop());
  await next.ready();
  assert.notEqual(next.token, program.token);

  // The page's next request is refused: the page says why, not "not answering".
  const banner = page.locator("#restartBanner");
  await banner.locator("b").waitFor({ timeout: 15000 });
  assert.equal(await text(page, "#restartBanner b"), "Morva Team Tool was restarted — reload this page");
  assert.equal(await banner.getAttribute("role"), "alert");
  assert.equal(await page.locator("#offline").isVisible(), false);
  assert.equal(await banner.getByRole("button", { name: "Dismiss" }).count(), 0);
  await fits(page, "#restartBanner", 420);
  await screenshot(page, "banner-restarted-420");

  await banner.getByRole("button", { name: "Reload" }).click();
  await page.waitForFunction((token) => window.__MORVA_TOKEN === token, next.token);
  await page.locator("#startStop", { hasText: "🎙 Start" }).waitFor();
  assert.equal(await banner.isVisible(), false);
  await page.click("#startStop");
  await page.locator("#startStop", { hasText: "⏹ Stop" }).waitFor();
  assert.equal((await health(next)).state, "recording");
});
