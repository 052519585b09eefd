// The studio page as served: its template places, the token set-up overlay,
// and a long conversation with pictures that keeps up with a streamed answer.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { closeBrowser, gate, screenshot, sleep, streamCompletion, textDeltas } = require("./harness");
const { CHAT, idle, makeRepo, messages, openStudio, studioSetup } = require("./studio_support");

test.after(closeBrowser);

// A 2x2 PNG, served by the fake hub as the conversation's pictures.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGNkYPjPwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==", "base64");

test("the stored page holds the session token once, in its first script", async (t) => {
  const raw = fs.readFileSync(path.resolve(__dirname, "../../web/studio.html"), "utf8");
  assert.equal(raw.split("TOKEN_PLACEHOLDER").length, 2);
  assert.equal(raw.split("__HAS_GITEA_TOKEN__").length, 2);
  const firstScript = raw.slice(raw.indexOf("<script>"), raw.indexOf("</script>"));
  assert.ok(firstScript.includes('var TOKEN = window.__MORVA_TOKEN = "TOKEN_PLACEHOLDER";'));
  assert.ok(firstScript.includes("var HAS_GITEA_TOKEN = window.__HAS_GITEA_TOKEN = __HAS_GITEA_TOKEN__;"));
  // Nothing is fetched from elsewhere: no outside scripts, styles or fonts.
  assert.doesNotMatch(raw, /<script[^>]+src=|<link[^>]+stylesheet|@import|url\(\s*["']?https?:/i);

  const s = await studioSetup();
  t.after(s.teardown);
  const served = await s.program.call("/ide", { token: false });
  assert.equal(served.status, 200);
  assert.equal(served.text.split(s.program.token).length, 2);
  assert.ok(served.text.includes('var TOKEN = window.__MORVA_TOKEN = "' + s.program.token + '";'));
  assert.ok(served.text.includes("var HAS_GITEA_TOKEN = window.__HAS_GITEA_TOKEN = true;"));
});

test("the token overlay posts a token, then the page reloads without it", async (t) => {
  const s = await studioSetup({ token: false });
  t.after(s.teardown);
  const { page, program, hub, sent } = s;
  await page.goto(program.base + "/ide");
  const overlay = page.locator("#overlay");
  await overlay.waitFor({ state: "visible" });
  assert.equal(await page.locator("#overlayTitle").innerText(), "Setup Gitea Token");
  assert.match(await overlay.innerText(), /Zelto Studio needs a Gitea Personal Access Token to use AI inference, screenshots, and other bot features\./);
  assert.match(await overlay.innerText(), /morva-team-tool/);
  await page.waitForFunction(() => document.getElementById("tokenLink").href !== "");
  assert.equal(await page.locator("#tokenLink").getAttribute("href"), hub.url + "/user/settings/applications");
  assert.equal(await page.locator("#tokenInput").getAttribute("type"), "password");
  assert.equal(await page.evaluate(() => document.activeElement.id), "tokenInput");
  // The page behind cannot be reached.
  assert.equal(await page.evaluate(() => document.getElementById("app").inert), true);
  await screenshot(page, "studio-01-token-overlay");

  // An empty field posts nothing.
  await page.click("#tokenSave");
  await sleep(200);
  assert.equal(sent.filter((r) => r.url.endsWith("/api/ide/token") && r.method === "POST").length, 0);

  // A token the program refuses: its reason is shown, nothing is saved.
  await page.fill("#tokenInput", "gitea token pasted with its label");
  await page.press("#tokenInput", "Enter");
  await page.locator("#tokenMsg.err").waitFor();
  assert.equal(await page.locator("#tokenMsg").innerText(),
               "not a token: a token is 8 to 512 letters, digits or punctuation marks, without spaces; " +
               "copy it again from the token settings page");
  assert.equal(fs.existsSync(path.join(program.home, ".config", "morva-team-tool", "config.json")), false);

  // A network failure is shown, then a real save.
  await page.route("**/api/ide/token", (route) => route.request().method() === "POST" ? route.abort("connectionrefused") : route.continue());
  await page.fill("#tokenInput", "gitea-personal-token-abcdef0123456789");
  await page.press("#tokenInput", "Enter");
  await page.locator("#tokenMsg", { hasText: /^Network error: / }).waitFor();
  await page.unroute("**/api/ide/token");
  const reloaded = page.waitForEvent("load");
  await page.click("#tokenSave");
  await page.locator("#tokenMsg", { hasText: "Token saved — reloading..." }).waitFor();
  const post = sent.filter((r) => r.url.endsWith("/api/ide/token") && r.method === "POST").pop();
  assert.deepEqual(JSON.parse(post.body), { token: "gitea-personal-token-abcdef0123456789" });
  assert.equal(post.headers["x-morva-token"], program.token);
  await reloaded;
  await page.locator("#tabs .tab").first().waitFor();
  assert.equal(await overlay.isVisible(), false);
  const config = JSON.parse(fs.readFileSync(path.join(program.home, ".config", "morva-team-tool", "config.json"), "utf8"));
  assert.equal(config.gitea_token, "gitea-personal-token-abcdef0123456789");
});

test("200 messages with pictures: a streamed answer is drawn as it comes and the view follows it", async (t) => {
  const s = await studioSetup();
  t.after(s.teardown);
  const { page, program, hub } = s;
  makeRepo(program.home, "docs", { "a.txt": "a\n" });
  hub.on("/pic.png", (rec, res) => { res.writeHead(200, { "Content-Type": "image/png" }); res.end(PNG); });
  const msgs = [];
  for (let i = 0; i < 200; ++i) {
    if (i % 4 === 0) msgs.push({ kind: "image", url: hub.url + "/pic.png?n=" + i, side: "user", caption: "Shot " + i });
    else if (i % 4 === 1) msgs.push({ kind: "user", text: "Question " + i });
    else msgs.push({ kind: "assistant", text: "Answer " + i + " with `code` and **bold**.\n\n![pic](" + hub.url + "/pic.png?a=" + i + ")" });
  }
  const hold = gate(), halfway = gate();
  const words = Array.from({ length: 60 }, (_, i) => "word" + i).join(" ");
  const deltas = textDeltas(words, 6);
  hub.on(CHAT, (rec, res) => streamCompletion(res, [...deltas.slice(0, 20), () => { halfway.open(); return hold.wait(); }, ...deltas.slice(20)],
                                                { delay: 15 }));
  await openStudio(s, { agents: [{ name: "Long", repo: "docs", msgs }], active: 1 });
  assert.equal(await page.locator("#msgs .msg").count(), 200);
  const conv = page.locator("#conv");
  const atEnd = () => conv.evaluate((c) => c.scrollHeight - c.scrollTop - c.clientHeight < 40);
  await page.waitForFunction(() => { const c = document.getElementById("conv"); return c.scrollHeight - c.scrollTop - c.clientHeight < 40; });

  // Every shown element is marked; the answer must not rebuild the list.
  await page.evaluate(() => {
    document.querySelectorAll("#msgs .msg").forEach((m, i) => { m.dataset.mark = String(i); });
    window.changes = { added: 0, removed: 0 };
    new MutationObserver((records) => records.forEach((r) => {
      window.changes.added += r.addedNodes.length;
      window.changes.removed += r.removedNodes.length;
    })).observe(document.getElementById("msgs"), { childList: true });
  });
  await page.fill("#input", "One more");
  await page.press("#input", "Enter");
  await halfway.wait();
  const shown = deltas.slice(0, 20).map((d) => d.content).join("");
  await page.locator("#live .text", { hasText: shown }).waitFor();
  assert.equal(await page.locator("#live .text").innerText(), shown);
  assert.ok(await atEnd(), "the view follows the newest text");

  // The user scrolls up: the rest arrives without moving the view.
  await conv.evaluate((c) => { c.scrollTop = 0; });
  await sleep(150);
  hold.open();
  await idle(page);
  assert.equal(await conv.evaluate((c) => c.scrollTop), 0);
  assert.equal(await page.locator("#jump").isVisible(), true);
  await page.click("#jump");
  assert.ok(await atEnd());
  await screenshot(page, "studio-04-long-conversation");

  // Two messages in, two out (the oldest, past the 200 kept); the rest are the same elements.
  assert.deepEqual(await page.evaluate(() => window.changes), { added: 2, removed: 2 });
  const marks = await page.locator("#msgs .msg").evaluateAll((els) => els.map((e) => e.dataset.mark));
  assert.deepEqual(marks.slice(0, 198), Array.from({ length: 198 }, (_, i) => String(i + 2)));
  assert.deepEqual(marks.slice(198), [undefined, undefined]);
  const last = await messages(page);
  assert.deepEqual(last.slice(-2), ["user: One more", "assistant: " + words]);
  await page.waitForFunction(() => [...document.querySelectorAll("#msgs img")].slice(-8).every((i) => i.complete && i.naturalWidth === 2));
});
