// Pieces shared by the studio page tests: a program with a hub token, real
// git repositories in its team folder, the page opened and settled, and
// small readers of what the page shows.
"use strict";

const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { setup } = require("./harness");

const HUB_TOKEN = "studio-hub-token-0123456789abcdef";
const CHAT = "/api/v1/inference/chat/completions";

const GIT_ENV = Object.assign({}, process.env, {
  GIT_AUTHOR_NAME: "Tester", GIT_AUTHOR_EMAIL: "tester@example.invalid",
  GIT_COMMITTER_NAME: "Tester", GIT_COMMITTER_EMAIL: "tester@example.invalid",
});

function git(dir, ...args) {
  return execFileSync("git", args, { cwd: dir, env: GIT_ENV, encoding: "utf8" });
}

// A git repository in the team folder with `files` committed.
function makeRepo(home, name, files) {
  const dir = path.join(home, "morva-ltd", name);
  fs.mkdirSync(dir, { recursive: true });
  git(dir, "init", "-q", "-b", "main");
  for (const [rel, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), content);
  }
  git(dir, "add", "-A");
  git(dir, "commit", "-q", "-m", "First");
  return dir;
}

// The program with a hub token (so no set-up overlay) unless told otherwise.
function studioSetup({ token = true, env = {} } = {}) {
  return setup({ env: Object.assign(token ? { MORVA_TOKEN: HUB_TOKEN } : {}, env) });
}

// Opens the studio, optionally with stored agents, and waits until the page
// has drawn its agents and asked for its repositories.
async function openStudio(s, stored) {
  const { page, program } = s;
  if (stored !== undefined) {
    await page.goto(program.base + "/ide");
    await page.evaluate((v) => localStorage.setItem("morva_studio_agents", JSON.stringify(v)), stored);
  }
  const repos = page.waitForResponse((r) => r.url().endsWith("/api/ide/repos"));
  if (stored !== undefined) await page.reload();
  else await page.goto(program.base + "/ide");
  await repos;
  await page.locator("#tabs .tab").first().waitFor();
}

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("morva_studio_agents")));
// A message the browser has not laid out yet (messages are skipped while off
// screen, and a new one is until the next frame) has no innerText: its
// textContent stands in.
const messages = (page) => page.locator("#msgs .msg").evaluateAll((els) =>
  els.map((e) => (e.classList.contains("user") ? "user: " : e.classList.contains("assistant") ? "assistant: "
                  : e.classList.contains("image") ? "image: " : "status: ") + (e.innerText.trim() || e.textContent.trim())));
const activeTab = (page) => page.locator('#tabs .tab[aria-selected="true"]').innerText();
// Waits until the assistant loop is idle again.
const idle = (page) => page.locator("#ask", { hasText: /^Ask AI$/ }).waitFor({ timeout: 20000 });
// Waits until a send has been answered: more than `before` messages, the last
// an assistant message with text, and the loop idle. (Right after Enter the
// loop may not have started yet, so waiting for idle alone can return early.)
async function answered(page, before) {
  for (let i = 0; i < 400; i++) {
    const shown = await messages(page);
    const last = shown[shown.length - 1] || "";
    const busy = (await page.locator("#ask").innerText()) !== "Ask AI";
    if (shown.length > before && /^assistant: \S/.test(last) && !busy) return shown;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("no answer: " + JSON.stringify(await messages(page)));
}
const chatBodies = (hub) => hub.to(CHAT).map((r) => JSON.parse(r.body));

module.exports = { CHAT, HUB_TOKEN, activeTab, answered, chatBodies, git, idle, makeRepo, messages, openStudio, stored, studioSetup };
