// Voice into the studio's composer from the live transcripts of a recording,
// the spoken "execute", and the Meeting agent, which only logs.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { closeBrowser, screenshot, sleep, streamCompletion, textDeltas } = require("./harness");
const { CHAT, activeTab, idle, makeRepo, messages, openStudio, stored, studioSetup } = require("./studio_support");

test.after(closeBrowser);

async function say(program, id, words, { state = "final", engine = "elevenlabs" } = {}) {
  const res = await program.call("/transcribe/text", { method: "POST", body: { utterance_id: id, text: words, state, engine } });
  assert.equal(res.status, 200, res.text);
  assert.deepEqual(JSON.parse(res.text), { ok: true });
}
// Waits until the page has polled the transcripts `n` more times.
async function polls(page, n = 1) {
  for (let i = 0; i < n; ++i) await page.waitForResponse((r) => r.url().includes("/api/ide/transcripts?since="), { timeout: 6000 });
}
const composer = (page) => page.inputValue("#input");

test("transcripts fill the composer; a final ending in execute sends the text before it", async (t) => {
  const s = await studioSetup();
  t.after(s.teardown);
  const { page, program, hub } = s;
  makeRepo(program.home, "docs", { "a.txt": "a\n" });
  hub.on(CHAT, (rec, res) => streamCompletion(res, textDeltas("On it.")));
  const start = await program.call("/sessions/start", { method: "POST", body: { category: "meeting" } });
  assert.equal(start.status, 200, start.text);
  // Said before the page opened: stays out of the composer.
  await say(program, 1, "old words from before");
  await openStudio(s);
  await polls(page, 2);
  assert.equal(await composer(page), "");

  // Other engines never reach the composer; a draft shows with the shimmer.
  await page.fill("#input", "Please");
  await say(program, 2, "browser words", { engine: "web-speech" });
  await say(program, 3, "open the", { state: "partial" });
  await page.waitForFunction(() => document.getElementById("input").value === "Please open the");
  assert.equal(await page.locator("#input.shimmer").count(), 1);
  await say(program, 4, "open the gate");
  await page.waitForFunction(() => document.getElementById("input").value === "Please open the gate");
  assert.equal(await page.locator("#input.shimmer").count(), 0);
  await say(program, 5, "whisper words", { engine: "whisper" });
  await polls(page, 2);
  assert.equal(await composer(page), "Please open the gate");
  assert.equal(hub.to(CHAT).length, 0);

  // The spoken word ends it: the text before it is sent and the assistant runs.
  await say(program, 6, "and close it, Execute. ");
  await hub.waitFor(CHAT);
  await idle(page);
  assert.equal(await composer(page), "");
  assert.deepEqual(await messages(page), ["user: Please open the gate and close it,", "assistant: On it."]);
  assert.deepEqual(JSON.parse(hub.to(CHAT)[0].body).messages.slice(1), [{ role: "user", content: "Please open the gate and close it," }]);

  // The word alone in an empty composer sends nothing; a word that merely ends in it is text.
  await say(program, 7, "execute");
  await polls(page, 2);
  assert.equal(await composer(page), "");
  await say(program, 8, "we must reexecute");
  await page.waitForFunction(() => document.getElementById("input").value === "we must reexecute");
  assert.equal(hub.to(CHAT).length, 1);
  assert.equal((await messages(page)).length, 2);
});

test("Meeting logs messages and never runs the assistant", async (t) => {
  const s = await studioSetup();
  t.after(s.teardown);
  const { page, program, hub } = s;
  makeRepo(program.home, "docs", { "a.txt": "a\n" });
  await program.call("/sessions/start", { method: "POST", body: { category: "meeting" } });
  await openStudio(s);
  await page.locator("#setAgents .agent").click();
  assert.equal(await activeTab(page), "Meeting");
  assert.equal(await page.locator("#ask").isDisabled(), true);

  await page.fill("#input", "Decision: ship Friday");
  await page.press("#input", "Enter");
  await polls(page);
  await say(program, 1, "the fog stays execute");
  await page.locator("#msgs .msg.user", { hasText: "the fog stays" }).waitFor();
  await page.press("#input", "Control+Shift+Enter");
  await page.click("#ask", { force: true });
  await sleep(500);
  assert.deepEqual(await messages(page), ["user: Decision: ship Friday", "user: the fog stays"]);
  assert.equal(hub.to(CHAT).length, 0);
  assert.equal(hub.to("/api/v1/agent/name").length, 0);
  assert.equal(await activeTab(page), "Meeting");
  // The Meeting conversation is not stored; the active index is.
  const saved = await stored(page);
  assert.deepEqual(saved, { agents: [{ name: "Session", repo: "docs", msgs: [] }], active: 0 });
});

test("the transcript history panel; a pasted image; dropped text and files", async (t) => {
  const s = await studioSetup();
  t.after(s.teardown);
  const { page, program, hub } = s;
  makeRepo(program.home, "docs", { "a.txt": "a\n" });
  await openStudio(s);
  const panel = page.locator("#historyBody");
  await page.click("#historyToggle");
  await panel.locator("text=No sessions yet").waitFor();
  assert.equal(await page.locator("#historyToggle").getAttribute("aria-expanded"), "true");
  await page.click("#historyToggle");
  assert.equal(await panel.isVisible(), false);

  await program.call("/sessions/start", { method: "POST", body: { category: "testing" } });
  await say(program, 1, "Gate opens at dawn.");
  await say(program, 2, "<b>raw</b> words", { engine: "web-speech" });
  const stop = await program.call("/sessions/stop", { method: "POST" });
  assert.equal(stop.status, 200, stop.text);
  const id = JSON.parse((await program.call("/sessions?limit=20")).text).past[0].session_id;
  await page.click("#historyToggle");
  await panel.locator(".hsess").waitFor();
  assert.equal(await panel.locator("h3").innerText(), id.slice(13) + " · testing · 0m" + /\d+s$/.exec(await panel.locator("h3").innerText())[0]);
  assert.match(id, /^s-\d{4}-\d{2}-\d{2}-\d{4}-testing$/);
  assert.deepEqual(await panel.locator(".hline .tx").allInnerTexts(), ["EL Gate opens at dawn.", "<b>raw</b> words"]);
  assert.equal(await panel.locator("b").count(), 0);
  await screenshot(page, "studio-05-transcript-history");
  await s.browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: program.base });
  await panel.locator(".hline button").first().click();
  await panel.locator(".hline button", { hasText: "Copied" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "Gate opens at dawn.");
  // A failing list says so.
  await page.route("**/sessions?limit=20", (route) => route.fulfill({ status: 500, body: "broken" }));
  await page.click("#historyToggle");
  await page.click("#historyToggle");
  await panel.locator("text=Load error").waitFor();
  await page.unroute("**/sessions?limit=20");
  await page.click("#historyToggle");

  // A pasted picture is stored by the program and shown from there.
  await page.focus("#input");
  await page.evaluate((b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], "shot.png", { type: "image/png" }));
    document.getElementById("input").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  }, "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGNkYPjPwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==");
  await page.locator("#msgs .msg.image figcaption", { hasText: "Pasted image" }).waitFor();
  await page.waitForFunction(() => { const i = document.querySelector("#msgs .msg.image img"); return i && i.complete && i.naturalWidth === 2; });
  const pasted = fs.readdirSync(path.join(program.home, ".config", "morva-transcribe", "paste"));
  assert.equal(pasted.length, 1);
  assert.match(pasted[0], /^paste-\d+\.png$/);

  // Dropped text and files land in the composer; files also as a line.
  await page.fill("#input", "look at");
  await page.evaluate(() => {
    const drop = (dt) => document.getElementById("conv").dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    const text = new DataTransfer();
    text.setData("text/plain", "docs/src/main.go");
    drop(text);
    const files = new DataTransfer();
    files.items.add(new File(["x"], "level.tscn"));
    drop(files);
  });
  assert.equal(await page.inputValue("#input"), "look at docs/src/main.go level.tscn");
  assert.equal((await messages(page)).pop(), "status: 📎 level.tscn");
  assert.equal(hub.to(CHAT).length, 0);
});

test("automatic screenshots of the recording every 20 s, and the camera button without a game", async (t) => {
  const s = await studioSetup();
  t.after(s.teardown);
  const { page, program } = s;
  makeRepo(program.home, "docs", { "a.txt": "a\n" });
  await program.call("/sessions/start", { method: "POST", body: { category: "working" } });
  const id = JSON.parse((await program.call("/health")).text).current_session_id;
  const folder = path.join(program.home, ".config", "morva-transcribe", "chunks", id, "screenshots");
  fs.mkdirSync(folder, { recursive: true });
  const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGNkYPjPwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==", "base64");
  for (const n of [1, 2, 3, 4]) fs.writeFileSync(path.join(folder, "shot-0" + n + ".png"), png);
  await page.clock.install();
  await openStudio(s);
  const tick = () => Promise.all([
    page.waitForResponse((r) => r.url().includes("/api/ide/screenshots?since=")),
    page.clock.runFor(20000),
  ]);
  // No game answers: the recording's newest three screenshots come in.
  const [first] = await tick();
  assert.equal(new URL(first.url()).searchParams.get("since"), "0");
  await page.locator("#msgs .msg.image").nth(2).waitFor();
  assert.deepEqual(await messages(page), ["image: shot-02.png", "image: shot-03.png", "image: shot-04.png"]);
  await page.waitForFunction(() => [...document.querySelectorAll("#msgs img")].every((i) => i.complete && i.naturalWidth === 2));
  // The next tick asks only for newer ones.
  await sleep(20);
  fs.writeFileSync(path.join(folder, "shot-05.png"), png);
  const [second] = await tick();
  assert.notEqual(new URL(second.url()).searchParams.get("since"), "0");
  await page.locator("#msgs .msg.image").nth(3).waitFor();
  assert.equal((await messages(page)).length, 4);
  assert.equal((await messages(page))[3], "image: shot-05.png");

  // The camera without a game and without a window to capture says so.
  await page.click("#camera");
  await page.locator("#msgs .msg.status", { hasText: "📷 Screenshot failed" }).waitFor();
  assert.equal(await page.locator("#camera").isDisabled(), false);
});
