// Shared pieces of the page tests: a fake hub, the built program in
// subprocess mode with its own home folder, and the system's headless
// Chromium driven by playwright-core.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const PROGRAM = process.env.MORVA_PROGRAM || path.resolve(__dirname, "../../build/morva-team-tool");
const STANDIN_BIN = process.env.MORVA_STANDIN_BIN || path.resolve(__dirname, "../support/bin");
const SHOTS = process.env.MORVA_PAGE_SHOTS || path.resolve(path.dirname(PROGRAM), "page-screenshots");
const CHROMIUM = process.env.MORVA_CHROMIUM || "/usr/bin/chromium";

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Records every request and answers as the test says (by default 200 "{}").
class FakeHub {
  constructor() {
    this.requests = [];
    this.answers = new Map();
    this.waiters = [];
    this.server = http.createServer((req, res) => {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => {
        const url = new URL(req.url, "http://hub");
        const rec = { method: req.method, path: url.pathname, query: url.search, headers: req.headers,
                      body: Buffer.concat(chunks).toString("utf8") };
        this.requests.push(rec);
        const answer = this.answers.get(url.pathname);
        if (typeof answer === "function") answer(rec, res);
        else if (answer) {
          res.writeHead(answer.status, { "Content-Type": answer.type || "application/json" });
          res.end(answer.body);
        } else {
          res.writeHead(200, { "Content-Type": "application/json" });
          res.end("{}");
        }
        this.waiters = this.waiters.filter((w) => !w());
      });
    });
  }
  async start() {
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.url = "http://127.0.0.1:" + this.server.address().port;
    return this;
  }
  reply(p, status, body, type) { this.answers.set(p, { status, body, type }); }
  on(p, fn) { this.answers.set(p, fn); }
  to(p) { return this.requests.filter((r) => r.path === p); }
  // Waits until `count` requests to `p` have arrived.
  waitFor(p, count = 1, ms = 10000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (this.to(p).length >= count) { clearTimeout(timer); resolve(this.to(p)); return true; }
        return false;
      };
      const timer = setTimeout(() => reject(new Error("no request to " + p + " within " + ms + " ms")), ms);
      if (!check()) this.waiters.push(check);
    });
  }
  close() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

// The built program in subprocess mode with a fresh home folder, the stand-in
// ffmpeg first on the PATH and every outside address pointing at the hub.
class Program {
  constructor(hubURL, port, { env = {}, executable = PROGRAM } = {}) {
    this.home = tempDir("morva-page-home-");
    this.out = "";
    this.err = "";
    this.exited = false;
    const full = Object.assign({}, process.env, {
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, ".config"),
      MORVA_USER: "tester",
      MORVA_HUB_URL: hubURL,
      MORVA_GIT_URL: hubURL,
      MORVA_ARTEFACT_URL: hubURL + "/artefacts",
      MORVA_RELEASE_URL: hubURL + "/releases",
      PATH: STANDIN_BIN + ":" + (process.env.PATH || "/usr/bin:/bin"),
    });
    for (const k of ["APPDATA", "LOCALAPPDATA", "MORVA_TOKEN", "GITEA_TOKEN", "MORVA_TRANSCRIBE_S3_BUCKET"]) delete full[k];
    Object.assign(full, env);
    this.child = spawn(executable, ["-subprocess", "-port", String(port)], { env: full, stdio: ["ignore", "pipe", "pipe"] });
    this.child.stdout.on("data", (d) => { this.out += d; });
    this.child.stderr.on("data", (d) => { this.err += d; });
    this.exit = new Promise((resolve) => this.child.on("exit", (code) => { this.exited = true; resolve(code); }));
  }
  async ready(ms = 15000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const m = /READY port=(\d+) token=(\S+)/.exec(this.out);
      if (m) {
        this.port = Number(m[1]);
        this.token = m[2];
        this.base = "http://127.0.0.1:" + this.port;
        return this;
      }
      if (this.exited || Date.now() > deadline)
        throw new Error("program not ready; stdout:\n" + this.out + "\nstderr:\n" + this.err);
      await sleep(20);
    }
  }
  // A request to the program as a script would make it, with the token.
  async call(p, { method = "GET", body, token = true } = {}) {
    const headers = {};
    if (token) headers["X-Morva-Token"] = this.token;
    if (body !== undefined) headers["Content-Type"] = "application/json";
    const res = await fetch(this.base + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    return { status: res.status, text: await res.text() };
  }
  async stop() {
    if (!this.exited) {
      this.child.kill("SIGKILL");
      await this.exit;
    }
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

// A free TCP port on 127.0.0.1.
function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

// A promise with its resolver outside: a test holds a slow stream at a point
// and lets it go on when it has looked at the page.
function gate() {
  let open;
  const p = new Promise((r) => { open = r; });
  return { wait: () => p, open };
}

// Answers a chat completion as a model streams it: one server-sent event per
// delta, `delay` ms apart, the finish reason, then "data: [DONE]". A step that
// is a function is awaited instead of sent (a gate, a pause).
async function streamCompletion(res, steps, { delay = 40, finish = "stop" } = {}) {
  res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
  const event = (delta, reason) => "data: " + JSON.stringify({
    id: "chatcmpl-1", object: "chat.completion.chunk", model: "fake",
    choices: [{ index: 0, delta, finish_reason: reason }],
  }) + "\n\n";
  for (const step of steps) {
    if (res.destroyed) return;
    if (typeof step === "function") { await step(); continue; }
    res.write(event(step, null));
    await sleep(delay);
  }
  if (res.destroyed) return;
  res.write(event({}, finish));
  res.end("data: [DONE]\n\n");
}

// The deltas of one streamed tool call: the id and name first, then the
// arguments' JSON cut into `pieces` parts, all under one index.
function toolCallDeltas(index, id, name, args, pieces = 3) {
  const json = JSON.stringify(args);
  const out = [{ tool_calls: [{ index, id, type: "function", function: { name, arguments: "" } }] }];
  const size = Math.ceil(json.length / pieces);
  for (let at = 0; at < json.length; at += size)
    out.push({ tool_calls: [{ index, function: { arguments: json.slice(at, at + size) } }] });
  return out;
}

// Text cut into deltas of a few characters, as a model streams it.
function textDeltas(text, size = 4, key = "content") {
  const out = [];
  for (let at = 0; at < text.length; at += size) out.push({ [key]: text.slice(at, at + size) });
  return out;
}

// Chromium from the system with a fresh profile, no network services of its own.
async function launchBrowser() {
  let chromium;
  try {
    ({ chromium } = require("playwright-core"));
  } catch (e) {
    throw new Error("playwright-core is missing: run `npm ci` in tests/page (scripts/setup.sh does)");
  }
  if (!fs.existsSync(CHROMIUM)) throw new Error(CHROMIUM + " is missing: install Debian's chromium (scripts/setup.sh does)");
  const profile = tempDir("morva-page-profile-");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 1200, height: 760 },
  });
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

async function screenshot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, name + ".png");
  await page.screenshot({ path: file });
  return file;
}

// One browser per test file (starting Chromium is the slow part); each test
// gets its own page, and its own program on its own port, so that the pages'
// storage never mixes.
let browserPromise = null;
function sharedBrowser() {
  if (!browserPromise) browserPromise = launchBrowser();
  return browserPromise;
}
async function closeBrowser() {
  if (browserPromise) await (await browserPromise).close();
  browserPromise = null;
}

// Everything one test needs, torn down in reverse order.
async function setup({ env = {}, executable, hub: given } = {}) {
  const hub = given || await new FakeHub().start();
  // The browser first: when it cannot start, nothing is left running to
  // keep the test process alive.
  let browser;
  try {
    browser = await sharedBrowser();
  } catch (e) {
    if (!given) await hub.close();
    throw e;
  }
  const program = await new Program(hub.url, await freePort(), { env, executable }).ready();
  const page = await browser.context.newPage();
  page.setDefaultTimeout(8000);
  const problems = [];  // the page's own errors and warnings, shown when a test fails
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("console", (m) => { if (m.type() === "error" || m.type() === "warning") problems.push(m.type() + ": " + m.text()); });
  const sent = [];  // requests the page made: {method, url, headers, body}
  page.on("request", (r) => sent.push({ method: r.method(), url: r.url(), headers: r.headers(), body: r.postData() }));
  const teardown = async () => {
    if (problems.length) console.log("page console:\n  " + problems.join("\n  "));
    await page.close().catch(() => {});
    await program.stop();
    if (!given) await hub.close();
  };
  return { hub, program, browser, page, sent, teardown };
}

module.exports = { freePort, FakeHub, Program, launchBrowser, closeBrowser, screenshot, setup, sleep, tempDir, PROGRAM, SHOTS,
                   gate, streamCompletion, toolCallDeltas, textDeltas };
