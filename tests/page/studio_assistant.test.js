// The studio's assistant loop against a hub that streams its answers slowly:
// tool calls acting on a real repository, the live placeholder, the turn
// limit, one loop at a time, and errors shown as messages.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { closeBrowser, gate, screenshot, sleep, streamCompletion, textDeltas, toolCallDeltas } = require("./harness");
const { CHAT, HUB_TOKEN, activeTab, answered, chatBodies, idle, makeRepo, messages, openStudio, studioSetup } = require("./studio_support");

test.after(closeBrowser);

// A 2x2 PNG, served by the fake hub as generated pictures.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGNkYPjPwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==", "base64");

test("two tool turns on a real repository, then a streamed answer", async (t) => {
  const s = await studioSetup();
  t.after(s.teardown);
  const { page, program, hub } = s;
  const repo = makeRepo(program.home, "docs", { "README.md": "# Docs\n", "CLAUDE.md": "Keep the fog thin.\n", "src/a.go": "package a\n" });
  hub.reply("/api/v1/agent/name", 200, JSON.stringify({ name: "Fog pass plan" }));
  const hold = gate();
  const halfway = gate();
  const answer = "I listed the repository and wrote **notes/plan.md** with the plan.";
  let turn = 0;
  hub.on(CHAT, (rec, res) => {
    turn += 1;
    if (turn === 1)
      return streamCompletion(res, [{ reasoning_content: "Look first." }, ...textDeltas("Let me look."),
                                    ...toolCallDeltas(0, "call_ls", "bash", { command: "ls" })], { finish: "tool_calls" });
    if (turn === 2)
      return streamCompletion(res, toolCallDeltas(0, "call_w", "write_file", { path: "notes/plan.md", content: "# Plan\nThin fog.\n" }, 4),
                              { finish: "tool_calls" });
    const deltas = textDeltas(answer, 5);
    const cut = 6;
    return streamCompletion(res, [...deltas.slice(0, cut), () => { halfway.open(); return hold.wait(); }, ...deltas.slice(cut)]);
  });

  await openStudio(s);
  assert.equal(await page.title(), "Zelto Studio");
  await page.locator("#tree .entry", { hasText: "src" }).click();
  await page.locator("#tree .entry", { hasText: "a.go" }).waitFor();
  assert.equal(await activeTab(page), "Session");
  await page.fill("#input", "Plan the fog pass");
  await page.press("#input", "Enter");
  assert.equal(await page.inputValue("#input"), "");

  // The third answer is held halfway: the text so far is on screen, with the tool lines above it.
  await halfway.wait();
  const partial = answer.slice(0, 30);
  await page.locator("#live .msg.streaming .text", { hasText: partial }).waitFor();
  assert.equal(await page.locator("#live .msg.streaming .text").innerText(), partial);
  assert.equal(await page.locator("#live .msg.streaming .cursor").count(), 1);
  assert.equal(await page.locator("#ask").innerText(), "…");
  assert.equal(await page.locator("#ask").isDisabled(), true);
  await screenshot(page, "studio-02-mid-stream");
  hold.open();
  await idle(page);

  // What the user sees: the tool lines, then the finished answer with its markdown.
  assert.deepEqual(await messages(page), [
    "user: Plan the fog pass",
    "assistant: Thought process\nLet me look.",
    "status: ⚙ bash → ls\nOutput",
    "status: ⚙ write_file → notes/plan.md\nOutput",
    "assistant: " + answer.replace(/\*\*/g, ""),
  ]);
  assert.equal(await page.locator("#msgs .msg.assistant strong").last().innerText(), "notes/plan.md");
  assert.equal(await page.locator("#live .msg").count(), 0);
  assert.equal(await activeTab(page), "Fog pass plan");
  assert.deepEqual(JSON.parse(hub.to("/api/v1/agent/name")[0].body), { message: "Plan the fog pass" });

  // The file is really written, by the program's tool runner.
  assert.equal(fs.readFileSync(path.join(repo, "notes/plan.md"), "utf8"), "# Plan\nThin fog.\n");
  // The explorer shows it, with the open folder still open.
  await page.locator("#tree .entry", { hasText: "notes" }).waitFor();
  await page.locator('#repo option[value="docs"]', { hasText: "docs *" }).waitFor({ state: "attached" });
  assert.equal(await page.locator("#tree .entry", { hasText: "a.go" }).isVisible(), true);

  // What reached the hub: three requests, each carrying the turns before it.
  const bodies = chatBodies(hub);
  assert.equal(bodies.length, 3);
  const first = bodies[0];
  assert.equal(first.model, "deepseek-v4-pro");
  assert.equal(first.stream, true);
  assert.equal(first.max_tokens, 8192);
  assert.equal(first.tool_choice, "auto");
  assert.deepEqual(first.tools.map((x) => x.function.name),
                   ["generate_image", "bash", "read_file", "write_file", "grep", "list_files", "search_sessions", "game"]);
  assert.equal(first.messages[0].role, "system");
  const system = first.messages[0].content;
  assert.ok(system.startsWith("You are a Morva IDE agent working on the docs repository.\n" +
                              "You have access to files under ~/morva-ltd/docs/.\n"), system);
  assert.ok(system.includes("=== CLAUDE.md ===\nKeep the fog thin.\n\n"), system);
  assert.match(system, /=== Recent git log ===\n[0-9a-f]+ First\n/);
  assert.ok(system.includes("You have tools: bash, read_file, write_file, grep, list_files, search_sessions.\n"), system);
  assert.ok(!system.includes("SOUL.md ==="), "missing files are left out");
  assert.deepEqual(first.messages.slice(1), [{ role: "user", content: "Plan the fog pass" }]);
  const rec = hub.to(CHAT)[0];
  assert.equal(rec.headers.authorization, "token " + HUB_TOKEN);
  assert.equal(rec.headers["x-morva-source"], "morva-ide");

  const second = bodies[1].messages.slice(1);
  assert.deepEqual(second[1], { role: "assistant", content: "Let me look.", reasoning_content: "Look first.",
                                tool_calls: [{ id: "call_ls", type: "function", function: { name: "bash", arguments: '{"command":"ls"}' } }] });
  assert.equal(second[2].role, "tool");
  assert.equal(second[2].tool_call_id, "call_ls");
  assert.equal(second[2].content, "CLAUDE.md\nREADME.md\nsrc\n");
  const third = bodies[2].messages.slice(1);
  assert.equal(third.length, 5);
  assert.deepEqual(third[3].tool_calls[0].function,
                   { name: "write_file", arguments: JSON.stringify({ path: "notes/plan.md", content: "# Plan\nThin fog.\n" }) });
  assert.deepEqual(third[4], { role: "tool", tool_call_id: "call_w", content: "Written: notes/plan.md" });

  // The tool's output is there for the user, folded away.
  await page.locator("#msgs .msg.status summary").first().click();
  assert.equal(await page.locator("#msgs .msg.status .inner").first().textContent(), "CLAUDE.md\nREADME.md\nsrc\n");
});

test("the loop stops after ten turns of tool calls", async (t) => {
  const s = await studioSetup();
  t.after(s.teardown);
  const { page, program, hub } = s;
  makeRepo(program.home, "docs", { "a.txt": "a\n" });
  let turn = 0;
  hub.on(CHAT, (rec, res) => {
    turn += 1;
    streamCompletion(res, toolCallDeltas(0, "call_" + turn, "bash", { command: "echo turn " + turn }), { delay: 2, finish: "tool_calls" });
  });
  await openStudio(s);
  await page.fill("#input", "Keep going");
  await page.click("#send");
  await idle(page);
  await sleep(300);
  assert.equal(hub.to(CHAT).length, 10);
  const shown = await messages(page);
  assert.equal(shown.filter((m) => m.startsWith("status: ⚙ bash → echo turn")).length, 10);
  assert.equal(shown[shown.length - 1], "status: Stopped after 10 turns");
  // The tenth request carried nine rounds of call and result.
  const last = chatBodies(hub)[9].messages;
  assert.equal(last.filter((m) => m.role === "tool").length, 9);
  assert.equal(last[last.length - 1].content, "turn 9\n");
});

test("two Ask AI clicks while a loop runs start one loop", async (t) => {
  const s = await studioSetup();
  t.after(s.teardown);
  const { page, program, hub } = s;
  makeRepo(program.home, "docs", { "a.txt": "a\n" });
  const hold = gate();
  hub.on(CHAT, (rec, res) => streamCompletion(res, [{ content: "Working" }, () => hold.wait(), { content: " on it." }]));
  await openStudio(s);
  await page.fill("#input", "Check the build");
  // Both clicks and the keyboard shortcut land before the first request leaves.
  await page.evaluate(() => { const b = document.getElementById("ask"); b.click(); b.click(); });
  await page.press("#input", "Control+Shift+Enter");
  await page.click("#ask", { force: true });
  await hub.waitFor(CHAT);
  await page.locator("#live .text", { hasText: "Working" }).waitFor();
  // A message sent meanwhile waits and says so.
  await page.fill("#input", "Also the tests");
  await page.press("#input", "Enter");
  hold.open();
  await idle(page);
  await sleep(300);
  assert.equal(hub.to(CHAT).length, 1);
  assert.deepEqual(await messages(page), ["user: Check the build", "user: Also the tests",
                                          "status: ⏳ The assistant is still busy; press Ask AI when it is done to answer this.",
                                          "assistant: Working on it."]);
  // A loop after the first one ends runs again.
  await page.click("#ask");
  await idle(page);
  await hub.waitFor(CHAT, 2);
  assert.equal(hub.to(CHAT).length, 2);
  assert.deepEqual(JSON.parse(hub.to(CHAT)[1].body).messages.slice(1).map((m) => m.content),
                   ["Check the build", "Also the tests", "Working on it."]);
});

test("inference errors and unreadable chunks", async (t) => {
  const s = await studioSetup();
  t.after(s.teardown);
  const { page, program, hub } = s;
  makeRepo(program.home, "docs", { "a.txt": "a\n" });
  const answers = [
    (res) => { res.writeHead(503, { "Content-Type": "application/json" }); res.end(JSON.stringify({ error: { message: "model overloaded" } })); },
    (res) => { res.writeHead(429, { "Content-Type": "text/plain" }); res.end("slow down"); },
    (res) => { res.writeHead(500, { "Content-Type": "application/json" }); res.end(JSON.stringify({ error: "bad key" })); },
    // A chunk that is not JSON is skipped; a hostile text stays text.
    (res) => {
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write("data: {not json\n\n");
      res.write(": a comment line\n\n");
      res.write("data: " + JSON.stringify({ choices: [{ delta: { content: '<img src=x onerror="window.hit=1">' }, finish_reason: null }] }) + "\r\n\r\n");
      res.write("data: " + JSON.stringify({ choices: [{ delta: { content: " [link](javascript:alert(1)) ![pic](file:///etc/passwd)" }, finish_reason: "stop" }] }) + "\n\n");
      res.end("data: " + JSON.stringify({ choices: [{ delta: { content: "after the end" } }] }) + "\n\n");
    },
  ];
  let n = 0;
  hub.on(CHAT, (rec, res) => answers[n++](res));
  await openStudio(s);
  for (const words of ["one", "two", "three", "four"]) {
    const before = (await messages(page)).length;
    await page.fill("#input", words);
    await page.press("#input", "Enter");
    await answered(page, before);
  }
  const shown = await messages(page);
  assert.deepEqual(shown.filter((m) => m.startsWith("assistant: ")), [
    "assistant: Inference error: model overloaded",
    "assistant: Inference error: HTTP 429",
    "assistant: Inference error: bad key",
    'assistant: <img src=x onerror="window.hit=1"> [link](javascript:alert(1)) ![pic](file:///etc/passwd)',
  ]);
  assert.equal(await page.locator("#msgs img, #msgs a").count(), 0);
  assert.equal(await page.evaluate(() => window.hit), undefined);
  // The program gone: the request fails and the page says so.
  await program.stop();
  const before = (await messages(page)).length;
  await page.fill("#input", "five");
  await page.press("#input", "Enter");
  const after = await answered(page, before);
  assert.match(after[after.length - 1], /^assistant: Error: /);
});

test("the other tools: two calls in one turn merged by index, images, game, grep, list and read", async (t) => {
  const s = await studioSetup();
  t.after(s.teardown);
  const { page, program, hub } = s;
  makeRepo(program.home, "docs", { "notes/fog.md": "it's \"thin\" $HOME fog\n", "b.txt": "no match\n" });
  hub.on("/pic.png", (rec, res) => { res.writeHead(200, { "Content-Type": "image/png" }); res.end(PNG); });
  hub.on("/api/v1/inference/images/generations", (rec, res) => {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ data: [{ url: hub.url + "/pic.png?1" }, { url: hub.url + "/pic.png?2" }] }));
  });
  const pattern = "it's \"thin\" $HOME";
  let turn = 0;
  hub.on(CHAT, (rec, res) => {
    turn += 1;
    if (turn === 1) {
      // The deltas of the two calls arrive interleaved, the second index first.
      const a = toolCallDeltas(1, "call_img", "generate_image", { prompt: "a misty gate at dawn", num_images: 2 });
      const b = toolCallDeltas(0, "call_game", "game", { action: "state" });
      return streamCompletion(res, [b[0], a[0], a[1], b[1], a[2], b[2], a[3], b[3]], { finish: "tool_calls" });
    }
    if (turn === 2)
      return streamCompletion(res, [...toolCallDeltas(0, "call_grep", "grep", { pattern }),
                                    ...toolCallDeltas(1, "call_ls", "list_files", { path: "notes" }),
                                    ...toolCallDeltas(2, "call_read", "read_file", { path: "notes/fog.md" }),
                                    ...toolCallDeltas(3, "call_x", "delete_everything", {})], { finish: "tool_calls" });
    return streamCompletion(res, textDeltas("Done."));
  });
  await openStudio(s);
  await page.fill("#input", "Draw the gate");
  await page.press("#input", "Enter");
  await idle(page);

  const shown = await messages(page);
  assert.deepEqual(shown, [
    "user: Draw the gate",
    "status: ⚙ game → state\nOutput",
    "status: ⚙ generate_image → a misty gate at dawn\nOutput",
    "image: Generated 1", "image: Generated 2",
    "status: ⚙ grep\nOutput", "status: ⚙ list_files → notes\nOutput", "status: ⚙ read_file → notes/fog.md\nOutput",
    "status: ⚙ delete_everything\nOutput",
    "assistant: Done.",
  ]);
  await page.waitForFunction(() => [...document.querySelectorAll("#msgs .msg.image img")].every((i) => i.complete && i.naturalWidth === 2));
  assert.deepEqual(JSON.parse(hub.to("/api/v1/inference/images/generations")[0].body),
                   { prompt: "a misty gate at dawn", model: "fast", n: 2, size: "landscape_16_9" });

  const second = chatBodies(hub)[1].messages;
  const calls = second[second.length - 3].tool_calls;
  assert.deepEqual(calls.map((c) => [c.id, c.function.name]), [["call_game", "game"], ["call_img", "generate_image"]]);
  const game = JSON.parse(second[second.length - 2].content);
  assert.equal(game.ok, false);
  assert.equal(typeof game.error, "string");
  assert.deepEqual(JSON.parse(second[second.length - 1].content).data.length, 2);

  const results = chatBodies(hub)[2].messages.filter((m) => m.role === "tool").slice(2).map((m) => m.content);
  assert.deepEqual(results, [
    "./notes/fog.md:1:it's \"thin\" $HOME fog\n",  // the pattern is searched for as written
    results[1],
    "it's \"thin\" $HOME fog\n",
    "unknown tool\n",
  ]);
  assert.match(results[1], /^total \d+\n.*\n.*\n.* fog\.md\n$/);
});
