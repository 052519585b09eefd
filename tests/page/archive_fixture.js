// A store folder prepared before the program starts: past sessions in its
// archive, kept titles and notes beside it, and its configuration file.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { tempDir } = require("./harness");

// One transcript as the archive keeps it.
function said(engine, chunk, final, { speakers, at, sessionID = "", category = "meeting" } = {}) {
  const t = { id: chunk, engine, final };
  if (speakers) t.speakers = speakers;
  Object.assign(t, { timestamp: at, machine: "box", category, session_id: sessionID, chunk_id: chunk, state: "final" });
  return t;
}

// A stopped session's record; `lines` are [engine, chunk, final text, {speakers, after: seconds}].
function session(id, category, startedAt, durationS, lines) {
  const start = Date.parse(startedAt) / 1000;
  return {
    category, chunk_count: lines.length, duration_s: durationS, elevenlabs_cost_usd: 0, machine: "box",
    session_id: id, started_at: startedAt,
    stopped_at: new Date((start + durationS) * 1000).toISOString().replace(".000Z", "+00:00"),
    transcripts: lines.map(([engine, chunk, text, o = {}]) =>
      said(engine, chunk, text, { speakers: o.speakers, at: start + (o.after || 0), sessionID: id, category })),
    user: "tester",
  };
}

// The store under a configuration folder of its own; the program is
// pointed at it with XDG_CONFIG_HOME. Returns {env, store, remove}.
function prepareStore({ sessions = [], notes = null, config = null } = {}) {
  const root = tempDir("morva-page-store-");
  const store = path.join(root, "morva-transcribe");
  fs.mkdirSync(store, { recursive: true });
  if (sessions.length) fs.writeFileSync(path.join(store, "sessions.jsonl"), sessions.map((s) => JSON.stringify(s) + "\n").join(""));
  if (notes) fs.writeFileSync(path.join(store, "session_notes.json"), JSON.stringify(notes, null, 2));
  if (config) fs.writeFileSync(path.join(store, "config.json"), JSON.stringify(config, null, 2));
  return { env: { XDG_CONFIG_HOME: root }, store, remove: () => fs.rmSync(root, { recursive: true, force: true }) };
}

// Three sessions on two days: a meeting with a kept title, speakers and a
// line that looks like markup, a working session, and an older test run.
const LIGHTHOUSE = "s-2026-03-12-1300-meeting";
const SHADERS = "s-2026-03-12-1100-working";
const CRASH = "s-2026-03-10-1200-testing";
function threeSessions() {
  return {
    sessions: [
      session(CRASH, "testing", "2026-03-10T12:00:00+00:00", 40, [
        ["elevenlabs", 1, "The lighthouse scene crashes on load."],
      ]),
      session(SHADERS, "working", "2026-03-12T11:00:00+00:00", 65, [
        ["elevenlabs", 1, "Compile the shaders again."],
        ["elevenlabs", 2, "Now the fog looks right."],
      ]),
      session(LIGHTHOUSE, "meeting", "2026-03-12T13:00:00+00:00", 95, [
        ["elevenlabs", 1, "We moved the north door to level two.", { speakers: "[dedo] We moved the north door [speaker_1] to level two." }],
        ["elevenlabs", 3, "The lighthouse needs a brighter lamp.", { speakers: "[speaker_1] The lighthouse needs a brighter lamp." }],
        ["web-speech", 7, "<b>not bold</b> stays text", { after: 42.4 }],
      ]),
    ],
    notes: {
      [LIGHTHOUSE]: { title: "Lighthouse review", notes: "## Decisions\n- A **brighter** lamp\n- Door on `level two`\n",
                      updated_at: "2026-03-12T14:00:00+00:00" },
    },
  };
}

module.exports = { prepareStore, session, threeSessions, LIGHTHOUSE, SHADERS, CRASH };
