// What the control page says when something is wrong: a microphone that is
// not captured, chunks waiting for a hub that does not answer, and a page
// left open while the program restarted. Each banner is read in a narrow
// window, as a user of a small side window sees it.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { closeBrowser, Program, setup, screenshot, sleep } = require("./harness");

const text = (page, sel) => page.locator(sel).innerText();
const health = async (program) => JSON.parse((await program.call("/health")).text);

test.after(closeBrowser);

// The banner fits the window: nothing runs out to the right.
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
  await page.setViewportSize({ width: 420, height: 760 });
  await page.goto(program.base + "/ui");
  await page.locator("#startStop", { hasText: "🎙 Start" }).waitFor();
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

test("a page from the program's earlier run says so and reloads into the new one", async (t) => {
  const s = await setup();
  t.after(s.teardown);
  const { page, program, hub } = s;
  await page.setViewportSize({ width: 420, height: 760 });
  await page.goto(program.base + "/ui");
  await page.locator("#startStop", { hasText: "🎙 Start" }).waitFor();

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
