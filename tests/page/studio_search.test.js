// The assistant's search_sessions tool: the call reaches the program's
// search, and the model gets the top results back as compact text.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { closeBrowser, streamCompletion, textDeltas, toolCallDeltas } = require("./harness");
const { CHAT, chatBodies, idle, makeRepo, messages, openStudio, studioSetup } = require("./studio_support");
const { prepareStore, threeSessions, LIGHTHOUSE, CRASH } = require("./archive_fixture");

test.after(closeBrowser);

test("search_sessions finds past meetings for the assistant", async (t) => {
  const store = prepareStore(threeSessions());
  t.after(store.remove);
  const s = await studioSetup({ env: store.env });
  t.after(s.teardown);
  const { page, program, hub, sent } = s;
  makeRepo(program.home, "docs", { "a.txt": "a\n" });
  let turn = 0;
  hub.on(CHAT, (rec, res) => {
    turn += 1;
    if (turn === 1) return streamCompletion(res, toolCallDeltas(0, "call_s", "search_sessions", { query: "lighthouse", limit: 3 }), { finish: "tool_calls" });
    return streamCompletion(res, textDeltas("The lamp was discussed on 12 March."));
  });
  await openStudio(s);
  await page.fill("#input", "When did we talk about the lighthouse?");
  await page.press("#input", "Enter");
  await idle(page);
  await page.locator("#msgs .msg.assistant", { hasText: "The lamp was discussed on 12 March." }).waitFor();

  const first = chatBodies(hub)[0];
  const tool = first.tools.find((x) => x.function.name === "search_sessions");
  assert.deepEqual(tool.function.parameters.required, ["query"]);
  assert.ok(first.messages[0].content.includes("search_sessions"));
  const search = sent.filter((r) => r.url.includes("/sessions/search"));
  assert.equal(search.length, 1);
  assert.equal(new URL(search[0].url).searchParams.get("q"), "lighthouse");
  assert.equal(new URL(search[0].url).searchParams.get("limit"), "3");

  // What the model got back: the sessions best first, their snippets with
  // the offset and the hit words marked.
  const answer = chatBodies(hub)[1].messages.find((m) => m.role === "tool");
  assert.equal(answer.tool_call_id, "call_s");
  const lines = answer.content.split("\n");
  assert.equal(lines[0], "2 sessions match \"lighthouse\":");
  assert.match(lines[1], new RegExp("^1\\. 2026-03-12 13:00 · Lighthouse review \\(meeting\\) · \\d+ hits · 1m 35s · id " + LIGHTHOUSE + "$"));
  assert.ok(lines.includes("   [0:10] speaker_1: The «lighthouse» needs a brighter lamp."), answer.content);
  assert.ok(lines.includes("   (title/notes) «Lighthouse» review"), answer.content);
  assert.ok(lines.some((l) => l.startsWith("2. 2026-03-10 12:00 · testing · 1 hit · 40s · id " + CRASH)), answer.content);
  assert.ok(lines.includes("   [0:00] The «lighthouse» scene crashes on load."), answer.content);
  assert.ok((await messages(page)).includes("status: ⚙ search_sessions → lighthouse\nOutput"));
});
