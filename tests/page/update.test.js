// The update button: hidden until the program has an update ready, then a
// confirmed click applies it and the program quits.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { FakeHub, closeBrowser, setup, sleep, tempDir, PROGRAM } = require("./harness");

const RELEASE = "/releases/team-tool/latest/morva-team-tool-linux-" + (os.arch() === "arm64" ? "arm64" : "amd64");

test.after(closeBrowser);

test("the update button appears when an update is ready and applies it on confirmation", async (t) => {
  // A copy of the program: the update files are written beside it.
  const dir = tempDir("morva-page-update-");
  const exe = path.join(dir, "morva-team-tool");
  fs.copyFileSync(PROGRAM, exe);
  fs.chmodSync(exe, 0o755);
  const hub = await new FakeHub().start();
  hub.reply("/VERSION", 404, "not here", "text/plain");
  // A throwaway release key: the program installs only what it signed.
  const key = crypto.generateKeyPairSync("ec", { namedCurve: "prime256v1" });
  const jwk = key.publicKey.export({ format: "jwk" });
  const publicHex = "04" + Buffer.from(jwk.x, "base64url").toString("hex") + Buffer.from(jwk.y, "base64url").toString("hex");
  const s = await setup({ hub, executable: exe, env: { MORVA_RELEASE_PUBKEY: publicHex } });
  t.after(async () => {
    await s.teardown();
    await hub.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const { page, program, sent } = s;

  await page.goto(program.base + "/ui");
  await page.locator("#startStop", { hasText: "🎙 Start" }).waitFor();
  assert.equal(await page.locator("#updateBtn").isVisible(), false);

  const release = Buffer.from("#!/bin/sh\necho new build\n");
  hub.reply("/VERSION", 200, "4.28.0\n", "text/plain");
  hub.reply(RELEASE, 200, release, "application/octet-stream");
  hub.reply(RELEASE + ".sha256", 200, crypto.createHash("sha256").update(release).digest("hex") + "  morva-team-tool\n", "text/plain");
  hub.reply(RELEASE + ".sha256.sig", 200, crypto.sign("sha256", release, key.privateKey), "application/octet-stream");
  await program.call("/update/check");
  for (let i = 0; i < 200; ++i) {
    const h = JSON.parse((await program.call("/health")).text);
    if (h.updater.update_ready) break;
    await sleep(50);
  }
  await page.reload();
  await page.locator("#updateBtn").waitFor({ state: "visible" });
  assert.equal(await page.locator("#updateBtn").innerText(), "⬆ Update v4.28.0");

  // Declined: nothing is sent.
  const asked = [];
  page.once("dialog", (d) => { asked.push(d.message()); d.dismiss(); });
  await page.click("#updateBtn");
  assert.deepEqual(asked, ["Apply update and quit the tool? You will need to relaunch from the taskbar shortcut."]);
  assert.equal(sent.filter((r) => r.url.endsWith("/update/apply")).length, 0);
  assert.equal(await page.locator("#updateBtn").innerText(), "⬆ Update v4.28.0");

  // Confirmed: the program writes its marker and quits.
  page.once("dialog", (d) => d.accept());
  const applied = page.waitForResponse((r) => r.url().endsWith("/update/apply"));
  await page.click("#updateBtn");
  assert.equal((await applied).status(), 200);
  assert.equal(await page.locator("#updateBtn").innerText(), "Quitting…");
  assert.equal(await program.exit, 0);
  assert.ok(fs.existsSync(path.join(dir, ".update-ready")));
});
