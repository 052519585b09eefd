// The history panel: past sessions by day, a search as it is typed with the
// words marked, one session opened with its notes and transcript, an export
// fetched from its link, and a delete confirmed from the keyboard.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { closeBrowser, setup, screenshot } = require("./harness");
const { prepareStore, session, threeSessions, LIGHTHOUSE, SHADERS, CRASH } = require("./archive_fixture");

test.after(closeBrowser);

// The rows as the user reads them.
const rows = (page, sel) => page.locator(sel).evaluateAll((els) => els.map((e) => e.innerText.replace(/\s+/g, " ").trim()));

async function openHistory(s) {
  await s.page.goto(s.program.base + "/ui");
  await s.page.locator("#startStop", { hasText: "🎙 Start" }).waitFor();
  await s.page.click("#historyToggle");
  await s.page.locator("#hList .hRow").first().waitFor();
}

test("a meeting found by a word said in it, opened, exported as SRT; another one deleted", async (t) => {
  const store = prepareStore(threeSessions());
  t.after(store.remove);
  const s = await setup({ env: store.env });
  t.after(s.teardown);
  const { page, program } = s;
  await openHistory(s);

  // Newest first, grouped by day: time, title (or category), length, lines.
  const hhmm = (iso) => page.evaluate((v) => { const d = new Date(v); return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0"); }, iso);
  assert.deepEqual(await rows(page, "#hList .hRow"), [
    (await hhmm("2026-03-12T13:00:00Z")) + " Lighthouse review 1m 35s · 3 lines",
    (await hhmm("2026-03-12T11:00:00Z")) + " Working 1m 05s · 2 lines",
    (await hhmm("2026-03-10T12:00:00Z")) + " Testing 40s · 1 line",
  ]);
  assert.equal(await page.locator("#hList .hDay").count(), 2);
  assert.equal(await page.locator("#hSearch").evaluate((e) => e === document.activeElement), true);

  // Typed words search as they come; the hit words are marked, with their offset.
  await page.locator("#hSearch").pressSequentially("lighthouse", { delay: 20 });
  await page.locator("#hResults .hRes").first().waitFor();
  assert.equal(await page.locator("#hList").isVisible(), false);
  const results = await page.locator("#hResults .hRes").evaluateAll((els) => els.map((e) => e.dataset.id));
  assert.deepEqual(results, [LIGHTHOUSE, CRASH]);
  const first = page.locator("#hResults .hRes").first();
  assert.match(await first.locator(".ti").innerText(), /Lighthouse review$/);
  assert.deepEqual(await first.locator(".snip").allInnerTexts(), ["[0:10] speaker_1: The lighthouse needs a brighter lamp.",
                                                                  "title/notes Lighthouse review"]);
  assert.deepEqual(await first.locator("mark").allInnerTexts(), ["lighthouse", "Lighthouse"]);
  await screenshot(page, "history-search");

  // Opened from the keyboard: title, notes drawn from their Markdown, each line with offset and speakers.
  await first.focus();
  await page.keyboard.press("Enter");
  await page.locator("#hViewTitle", { hasText: "Lighthouse review" }).waitFor();
  assert.equal(await page.locator("#hView .vNotes h2").innerText(), "Decisions");
  assert.equal(await page.locator("#hView .vNotes strong").innerText(), "brighter");
  assert.equal(await page.locator("#hView .vNotes code").innerText(), "level two");
  assert.deepEqual(await rows(page, "#hView .vLine"), [
    "[0:00] dedo: We moved the north door speaker_1: to level two.",
    "[0:10] speaker_1: The lighthouse needs a brighter lamp.",
    "[0:42] <b>not bold</b> stays text",
  ]);
  assert.equal(await page.locator("#hView b").count(), 0);
  await screenshot(page, "history-session");

  // The SRT link downloads the session's cues.
  const link = page.locator('#hView a[data-format="srt"]');
  const href = await link.getAttribute("href");
  assert.equal(new URL(href, program.base).searchParams.get("token"), program.token);
  const srt = await page.evaluate((u) => fetch(u).then(async (r) => ({ status: r.status, type: r.headers.get("Content-Type"), body: await r.text() })), href);
  assert.equal(srt.status, 200);
  assert.match(srt.type, /^application\/x-subrip/);
  const cues = srt.body.replace(/\r\n/g, "\n").trim().split(/\n\n+/);
  assert.deepEqual(cues, [
    "1\n00:00:00,000 --> 00:00:05,000\ndedo: We moved the north door\nspeaker_1: to level two.",
    "2\n00:00:10,000 --> 00:00:15,000\nspeaker_1: The lighthouse needs a brighter lamp.",
    "3\n00:00:42,000 --> 00:00:47,000\n<b>not bold</b> stays text",
  ]);

  // Escape goes back to the results, with the opened row focused again.
  await page.keyboard.press("Escape");
  await page.locator("#hView").waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), LIGHTHOUSE);

  // Back to the whole list; the working session is opened and deleted after a confirmation.
  await page.keyboard.press("Escape");
  await page.locator("#hList .hRow").first().waitFor();
  await page.locator(`#hList .hRow[data-id="${SHADERS}"]`).focus();
  await page.keyboard.press("Enter");
  await page.locator("#hViewTitle", { hasText: "Working" }).waitFor();
  await page.click("#hView button.danger");
  await page.locator("#confirmDlg").waitFor();
  assert.match(await page.locator("#confirmText").innerText(), new RegExp("^Delete “Working” \\(" + SHADERS + "\\)\\?"));
  assert.equal(await page.evaluate(() => document.activeElement.id), "confirmNo");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await page.locator(`#hList .hRow[data-id="${SHADERS}"]`).waitFor({ state: "detached" });
  await page.locator(`#hList .hRow[data-id="${CRASH}"]`).waitFor();  // the list as read again
  assert.deepEqual(await page.locator("#hList .hRow").evaluateAll((els) => els.map((e) => e.dataset.id)), [LIGHTHOUSE, CRASH]);
  const archive = fs.readFileSync(path.join(store.store, "sessions.jsonl"), "utf8");
  assert.equal(archive.includes(SHADERS), false);
  assert.equal(archive.includes(LIGHTHOUSE), true);
});

test("in a 420-pixel window: results fit, a refused search says what to do, More pages on, retranscription, Escape closes", async (t) => {
  // Twenty older sessions besides the three: the list comes in two pages.
  const fixture = threeSessions();
  const older = [];
  for (let day = 1; day <= 20; ++day) {
    const dd = String(day).padStart(2, "0");
    older.push(session("s-2026-02-" + dd + "-1000-working", "working", "2026-02-" + dd + "T10:00:00+00:00", 30,
                       [["elevenlabs", 1, "Quiet day " + day + "."]]));
  }
  fixture.sessions = older.concat(fixture.sessions);  // the archive is in stop order
  const store = prepareStore(fixture);
  t.after(store.remove);
  const s = await setup({ env: store.env });
  t.after(s.teardown);
  const { page } = s;
  await page.setViewportSize({ width: 420, height: 760 });
  await openHistory(s);
  await page.fill("#hSearch", "\"north door\"");
  await page.locator("#hResults .hRes").first().waitFor();
  assert.deepEqual(await page.locator("#hResults mark").allInnerTexts(), ["north", "door"]);
  const wide = await page.evaluate(() => [document.getElementById("history").scrollWidth, document.getElementById("hBody").scrollWidth]);
  assert.ok(wide.every((w) => w <= 420), "nothing wider than the window: " + wide);
  await screenshot(page, "history-420");

  await page.fill("#hSearch", "x".repeat(513));
  await page.locator("#hError", { hasText: "Search failed: query too long (at most 512 bytes). Change the search words." }).waitFor();
  await page.fill("#hSearch", "");
  await page.locator("#hList .hRow").first().waitFor();
  assert.equal(await page.locator("#hError").innerText(), "");

  // The first page holds twenty sessions; More brings the rest, oldest last.
  assert.equal(await page.locator("#hList .hRow").count(), 20);
  await page.click("#hMore");
  await page.locator('#hList .hRow[data-id="s-2026-02-01-1000-working"]').waitFor();
  assert.equal(await page.locator("#hList .hRow").count(), 23);
  assert.equal(await page.locator("#hMore").isVisible(), false);

  // Retranscription: queued when the session's audio was kept, explained when not.
  fs.mkdirSync(path.join(store.store, "chunks", LIGHTHOUSE), { recursive: true });
  fs.writeFileSync(path.join(store.store, "chunks", LIGHTHOUSE, "0001.wav"), Buffer.alloc(44 + 3200));
  for (const [id, said] of [[LIGHTHOUSE, /^1 chunk queued for transcription; /],
                            [CRASH, /^This session has no saved audio \(.+\)\. Only sessions recorded with "save local" on/]]) {
    await page.locator(`#hList .hRow[data-id="${id}"]`).click();
    await page.locator("#hViewTitle").waitFor();
    await page.click("#hView button:has-text('Retranscribe')");
    await page.locator("#hViewSaid:not(:empty)").waitFor();
    await page.waitForFunction(() => !/^Sending/.test(document.getElementById("hViewSaid").textContent));
    assert.match(await page.locator("#hViewSaid").innerText(), said);
    await page.keyboard.press("Escape");
    await page.locator("#hView").waitFor({ state: "hidden" });
  }

  await page.locator("#hSearch").focus();
  await page.keyboard.press("Escape");
  await page.locator("#history").waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "historyToggle");
});
