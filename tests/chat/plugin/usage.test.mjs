// Usage observation: the model's last call from a trajectory file, the output cap from the
// configuration, the truncation verdict, and the skill and memory observation logs.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, utimesSync, writeFileSync } from "node:fs";
import { homedir } from "node:os";
import { join } from "node:path";
import { beforeEach, test } from "node:test";

import { installFakeVandu, setupPluginDir } from "./helpers.mjs";

installFakeVandu();
const ext = setupPluginDir();
const mod = await import(join(ext, "dist/index.js"));
const sessions = (agent) => join(homedir(), ".openclaw", "agents", agent, "sessions");

function writeLines(file, entries) {
  mkdirSync(join(file, ".."), { recursive: true });
  writeFileSync(file, entries.map((e) => (typeof e === "string" ? e : JSON.stringify(e))).join("\n") + "\n");
}

const completed = (usage, extra = {}) => ({ type: "model.completed", modelId: "vandu/vandu-ai", provider: "openai", data: usage, ...extra });

beforeEach(() => {
  for (const f of ["/tmp/skill-usage.log", "/tmp/memory-usage.log"]) if (existsSync(f)) writeFileSync(f, "");
});

test("the last model.completed line gives the usage; lastCallUsage before usage", () => {
  const cases = [
    ["lastCallUsage", [completed({ promptCache: { lastCallUsage: { output: 10, input: 20 } }, usage: { output: 1, input: 2 } })], { output: 10, input: 20 }],
    ["only usage", [completed({ promptCache: {}, usage: { output: 7 } })], { output: 7, input: 0 }],
    ["a later line of another type is skipped", [completed({ usage: { output: 5, input: 6 } }), { type: "tool.called", data: {} }], { output: 5, input: 6 }],
    ["the newest qualifying line wins", [completed({ usage: { output: 1 } }), completed({ usage: { output: 2 } })], { output: 2, input: 0 }],
    ["a line without a usage object is skipped", [completed({ usage: { output: 3 } }), completed({ usage: "n/a" })], { output: 3, input: 0 }],
    ["spaced JSON does not count", ['{"type": "model.completed", "data": {"usage": {"output": 9}}}'], undefined],
    ["not JSON", ['{"type":"model.completed", broken'], undefined],
  ];
  for (const [name, lines, want] of cases) {
    writeLines(join(sessions("main"), "sid.trajectory.jsonl"), lines);
    const got = mod.readLastCallUsageFromTrajectory("sid", "main");
    if (want === undefined) assert.equal(got, undefined, name);
    else assert.deepEqual(got, { modelId: "vandu/vandu-ai", provider: "openai", ...want }, name);
  }
  assert.equal(mod.readLastCallUsageFromTrajectory("missing", "main"), undefined);
});

test("only the last 256 KiB of a trajectory are read", () => {
  const filler = { type: "tool.called", data: { pad: "x".repeat(1000) } };
  const lines = [completed({ usage: { output: 99 } })];
  for (let i = 0; i < 300; i++) lines.push(filler);
  writeLines(join(sessions("main"), "big.trajectory.jsonl"), lines);
  assert.equal(mod.readLastCallUsageFromTrajectory("big", "main"), undefined);
  lines.splice(200, 0, completed({ usage: { output: 42 } }));
  writeLines(join(sessions("main"), "big.trajectory.jsonl"), lines);
  assert.equal(mod.readLastCallUsageFromTrajectory("big", "main").output, 42);
});

test("resolveModelMaxTokens", () => {
  const cfg = {
    models: {
      providers: {
        openai: { models: [{ id: "vandu-ai", maxTokens: 1000 }] },
        vandu: { models: [{ id: "other", maxTokens: 5 }, { id: "vandu-ai", maxTokens: 0 }, { id: "vandu-ai", maxTokens: 4000 }] },
        broken: { models: "no" },
      },
    },
  };
  const cases = [
    ["provider before the slash wins", "openai", "vandu/vandu-ai", 4000],
    ["no slash, given provider", "openai", "vandu-ai", 1000],
    ["no slash, no provider: every provider in order", undefined, "vandu-ai", 1000],
    ["unknown model", undefined, "nope", 0],
    ["no model id", "openai", undefined, 0],
  ];
  for (const [name, provider, model, want] of cases) assert.equal(mod.resolveModelMaxTokens(cfg, provider, model), want, name);
  assert.equal(mod.resolveModelMaxTokens({ models: { providers: [] } }, "x", "y"), 0);
  assert.equal(mod.resolveModelMaxTokens({}, "x", "y"), 0);
});

test("truncation: at least 95% of the cap, through the session id from the diagnostic events", async () => {
  await mod.ensureUsageSubscription({});
  assert.equal(typeof globalThis.__vanduDiag, "function");
  globalThis.__vanduDiag({ type: "harness.run.started", sessionKey: "agent:vanduchat:main", sessionId: "s1" });
  globalThis.__vanduDiag({ type: "other", sessionKey: "agent:vanduchat:main", sessionId: "ignored" });
  const cfg = { models: { providers: { vandu: { models: [{ id: "vandu-ai", maxTokens: 4000 }] } } } };
  for (const [output, want] of [[3800, true], [3799, false]]) {
    writeLines(join(sessions("main"), "s1.trajectory.jsonl"), [completed({ usage: { output } })]);
    const v = mod.turnUsage(cfg, "vanduchat");
    assert.equal(v.sessionId, "s1");
    assert.equal(v.cap, 4000);
    assert.equal(v.truncated, want, `output ${output}`);
  }
  const zeroCap = { models: { providers: { vandu: { models: [{ id: "vandu-ai", maxTokens: 0 }] } } } };
  assert.equal(mod.turnUsage(zeroCap, "vanduchat").truncated, false);
  // A project session reads its own agent's files.
  globalThis.__vanduDiag({ type: "harness.run.started", sessionKey: "agent:p_ab:main", sessionId: "s2" });
  writeLines(join(sessions("p_ab"), "s2.trajectory.jsonl"), [completed({ usage: { output: 3990 } })]);
  assert.equal(mod.turnUsage(cfg, "p_ab").truncated, true);
});

function logLines(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => {
    const m = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z (.*)$/.exec(l);
    assert.ok(m, l);
    return m[1];
  });
}

const call = (name, args) => ({ type: "toolCall", name, arguments: args });
const msg = (...content) => ({ type: "message", message: { role: "assistant", content } });

test("skill and memory reads are logged once per scan", () => {
  writeLines(join(sessions("main"), "conv.jsonl"), [
    msg(
      call("read", { path: "/home/openclaw/.npm-global/lib/node_modules/openclaw/skills/weather/SKILL.md" }),
      call("read", { path: "/home/openclaw/.npm-global/lib/node_modules/openclaw/skills/weather/SKILL.md" }),
      call("read", { file: "/home/openclaw/.openclaw/workspace-p_ab/skills/deploy/SKILL.md" }),
      call("read", { target: "/home/openclaw/.openclaw/workspace/skills/notes/SKILL.md" }),
      call("read", { path: "/home/openclaw/.openclaw/skills/g/SKILL.md" }),
      call("read", { path: "/srv/skills/o/SKILL.md" }),
    ),
    "not json",
    msg(call("read", { path: "projects/x/MEMORY.md" }), call("read", { path: "/home/openclaw/apps/x/MEMORY.md" })),
    msg(call("read", { path: "/tmp/USER.md" }), call("read", { path: "USER.md" }), call("read", { path: "MEMORY.md" })),
    msg(call("exec", { command: "bash ~/scripts/log-skill-use.sh  weather extra" }), call("bash", { cmd: "echo hi" })),
    { type: "note", message: { content: [call("read", { path: "TOOLS.md" })] } },
  ]);
  writeLines(join(sessions("main"), "conv.trajectory.jsonl"), [msg(call("read", { path: "SOUL.md" }))]);
  mod.scanSessionLogForSkillUsage("main", undefined);
  assert.deepEqual(logLines("/tmp/skill-usage.log"), [
    'weather invoked source=session-log {"tool":"read","agent":"main","location":"openclaw-bundled"}',
    'deploy invoked source=session-log {"tool":"read","agent":"main","location":"project-workspace"}',
    'notes invoked source=session-log {"tool":"read","agent":"main","location":"workspace"}',
    'g invoked source=session-log {"tool":"read","agent":"main","location":"global"}',
    'o invoked source=session-log {"tool":"read","agent":"main","location":"other"}',
    'weather invoked source=session-log {"tool":"exec","agent":"main","location":"bash-helper"}',
  ]);
  assert.deepEqual(logLines("/tmp/memory-usage.log"), [
    'MEMORY.md read source=session-log {"tool":"read","agent":"main","path":"projects/x/MEMORY.md"}',
    'USER.md read source=session-log {"tool":"read","agent":"main","path":"USER.md"}',
  ]);
});

test("the scan reads the session's own file, else the newest conversation file", () => {
  const dir = sessions("p_q");
  writeLines(join(dir, "old.jsonl"), [msg(call("read", { path: "AGENTS.md" }))]);
  writeLines(join(dir, "new.jsonl"), [msg(call("read", { path: "RULES.md" }))]);
  writeLines(join(dir, "newest.trajectory.jsonl"), [msg(call("read", { path: "SOUL.md" }))]);
  utimesSync(join(dir, "old.jsonl"), new Date(1000), new Date(1000));
  mod.scanSessionLogForSkillUsage("p_q", "gone");
  assert.deepEqual(logLines("/tmp/memory-usage.log"), ['RULES.md read source=session-log {"tool":"read","agent":"p_q","path":"RULES.md"}']);
  writeFileSync("/tmp/memory-usage.log", "");
  mod.scanSessionLogForSkillUsage("p_q", "old");
  assert.deepEqual(logLines("/tmp/memory-usage.log"), ['AGENTS.md read source=session-log {"tool":"read","agent":"p_q","path":"AGENTS.md"}']);
  mod.scanSessionLogForSkillUsage("nobody", undefined); // no folder: nothing, no throw
});
