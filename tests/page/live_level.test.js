// The live view while the stand-in microphone plays: the level meter moves
// with voice and rests on silence, each log line shows when it was said and
// who said it, and after Stop the clock keeps the session's length.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { closeBrowser, setup, screenshot, sleep, tempDir } = require("./harness");

test.after(closeBrowser);

const RATE = 16000;  // the capture format: 16 kHz mono s16le
function tone(seconds, amplitude) {
  const n = Math.round(seconds * RATE);
  const buf = Buffer.alloc(n * 2);
  for (let i = 0; i < n; ++i) buf.writeInt16LE(Math.round(amplitude * Math.sin(2 * Math.PI * 220 * i / RATE)), i * 2);
  return buf;
}

// The microphone: a named pipe that the stand-in ffmpeg streams out, fed
// here in real time with whatever `sound()` says now.
function microphone() {
  const dir = tempDir("morva-page-mic-");
  const fifo = path.join(dir, "mic.pcm");
  execFileSync("mkfifo", [fifo]);
  let sound = () => tone(0.1, 12000), timer = null, out = null, ended = false;
  return {
    fifo,
    play(fn) { sound = fn; },
    start() {
      out = fs.createWriteStream(fifo);
      out.on("error", () => {});  // the capture ends at Stop
      out.on("open", () => {
        out.write(tone(10, 12000));  // two chunks' worth at once, then live
        timer = setInterval(() => { if (!ended) out.write(sound()); }, 100);
      });
    },
    close() {
      ended = true;
      clearInterval(timer);
      // A writer still waiting for its reader is let go.
      try { fs.closeSync(fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK)); } catch (e) { /* gone */ }
      if (out) out.destroy();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

const level = (page) => page.locator("#level").evaluate((e) => Number(e.getAttribute("aria-valuenow")));

test("the level meter follows the microphone; lines show offset and speaker; the clock keeps the length", async (t) => {
  const mic = microphone();
  t.after(mic.close);
  const s = await setup({ env: { MORVA_TOKEN: "hub-secret", FAKE_FFMPEG_PCM: mic.fifo, FAKE_FFMPEG_HOLD: "1" } });
  t.after(s.teardown);
  const { page, program, hub } = s;
  hub.reply("/api/v1/transcribe", 200, JSON.stringify({
    text: "Lamps are warm now.", language_code: "en",
    words: [{ text: "Lamps are", speaker_id: "speaker_0" }, { text: "warm now.", speaker_id: "speaker_2" }],
  }));

  await page.goto(program.base + "/ui");
  await page.locator("#startStop", { hasText: "🎙 Start" }).waitFor();
  assert.equal(await level(page), 0);
  await page.click("#logToggle");
  mic.start();
  await page.click("#startStop");
  await page.locator("#startStop", { hasText: "⏹ Stop" }).waitFor();

  // Voice moves the meter.
  await page.waitForFunction(() => Number(document.getElementById("level").getAttribute("aria-valuenow")) > 50, null, { timeout: 15000 });
  // The bar grows to it (a short transition, which a busy machine draws late).
  await page.waitForFunction(() => document.querySelector("#level > span").getBoundingClientRect().width > 20, null, { timeout: 5000 });

  // The two chunks' lines: offset by chunk, the speakers by name (the
  // first speaker is the user).
  await page.waitForFunction(() => document.querySelectorAll("#lines .line").length >= 2, null, { timeout: 20000 });
  const rows = await page.locator("#lines .line").evaluateAll((els) => els.map((e) =>
    [e.querySelector(".at").textContent, e.querySelector(".who").textContent, e.querySelector(".tx").textContent]));
  assert.deepEqual(rows.sort().slice(0, 2), [["[0:00]", "tester, speaker_2:", "Lamps are warm now."],
                                             ["[0:05]", "tester, speaker_2:", "Lamps are warm now."]]);
  // A browser line is placed by its time stamp against the session's start.
  assert.equal((await program.call("/transcribe/text", { method: "POST", body: { utterance_id: 9, text: "Typed aside.", state: "final" } })).status, 200);
  await page.locator("#lines .line .tx", { hasText: "Typed aside." }).waitFor();
  const health = JSON.parse((await program.call("/health")).text);
  const live = JSON.parse((await program.call("/sessions/live")).text);
  const typed = live.transcripts.find((x) => x.final === "Typed aside.");
  const secs = Math.max(0, Math.floor(typed.timestamp - Date.parse(health.current_started_at) / 1000));
  const expected = "[" + Math.floor(secs / 60) + ":" + String(secs % 60).padStart(2, "0") + "]";
  assert.equal(await page.locator("#lines .line").last().locator(".at").innerText(), expected);
  await screenshot(page, "level-recording");

  // Silence: the meter comes to rest.
  mic.play(() => Buffer.alloc(3200));
  await page.waitForFunction(() => document.getElementById("level").getAttribute("aria-valuenow") === "0", null, { timeout: 15000 });

  // Stop: the meter stays at rest and the clock keeps the session's length.
  mic.play(() => tone(0.1, 12000));
  await sleep(300);
  await page.click("#startStop");
  await page.locator("#startStop", { hasText: "🎙 Start" }).waitFor();
  const past = JSON.parse((await program.call("/sessions")).text).past;
  const length = past[0].duration_s;
  assert.ok(length >= 1);
  const clock = String(Math.floor(length / 60)).padStart(2, "0") + ":" + String(length % 60).padStart(2, "0");
  await page.locator("#clock", { hasText: clock }).waitFor();
  assert.equal(await level(page), 0);
  await sleep(1200);
  assert.equal(await page.locator("#clock").innerText(), clock);
  assert.equal(await level(page), 0);
});
