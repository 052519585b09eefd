// Voice into the studio's composer from the live transcripts of a recording,
// the spoken "execute", and the Meeting agent, which only logs.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { closeBrowser, sleep, streamCompletion, textDeltas } = require("./harness");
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
