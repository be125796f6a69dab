// The chat-relay hook: handler.ts imported as it is (Node 22 strips its types) against a fake
// `vandu`, and the front matter of HOOK.md.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { beforeEach, test } from "node:test";

import { installFakeVandu, scaledMs } from "./helpers.mjs";

const fake = installFakeVandu();
const hookDir = process.env.VANDU_HOOK_SRC;
const { default: handler } = await import(join(hookDir, "handler.ts"));

beforeEach(() => {
  fake.clear();
  process.env.FAKE_VANDU_EXIT = "0";
});

test("each event runs the tool once with the event as JSON on standard input", async () => {
  const event = { type: "message", action: "sent", sessionKey: "tg:1", context: { content: "reply", channelId: "telegram" }, extra: [1] };
  assert.equal(await handler(event), undefined);
  assert.deepEqual(fake.calls(), [{ args: ["chat-relay", "--hook-event", "--silent"], input: JSON.stringify(event) }]);
});

test("a failing or missing tool is dropped silently", async () => {
  process.env.FAKE_VANDU_EXIT = "1";
  await handler({ type: "message", action: "received" });
  const path = process.env.PATH;
  process.env.PATH = "/nonexistent";
  try {
    await handler({ type: "message", action: "received" });
  } finally {
    process.env.PATH = path;
  }
  assert.equal(fake.calls().length, 1);
});

test("a relay that hangs is killed after 15 s and the hook returns", async () => {
  process.env.FAKE_VANDU_EXIT = "hang";
  const started = Date.now();
  await handler({ type: "message", action: "sent" });
  const waited = Date.now() - started;
  assert.ok(waited >= 14500 && waited < 15000 + scaledMs(4000), `returned after ${waited} ms`);
  assert.equal(fake.calls().length, 1);
});

test("HOOK.md front matter", () => {
  const text = readFileSync(join(hookDir, "HOOK.md"), "utf8");
  const m = /^---\n([\s\S]*?)\n---\n/.exec(text);
  assert.ok(m, "front matter between two --- lines");
  const fields = {};
  for (const line of m[1].split("\n")) {
    const i = line.indexOf(": ");
    fields[line.slice(0, i)] = line.slice(i + 2);
  }
  assert.deepEqual(Object.keys(fields), ["name", "description", "metadata"]);
  assert.equal(fields.name, "chat-relay");
  assert.deepEqual(JSON.parse(fields.metadata), {
    openclaw: { emoji: "📡", events: ["message:received", "message:sent"], requires: { bins: ["node"] } },
  });
  assert.match(text, /\n# Chat Relay Hook\n/);
  assert.match(readFileSync(join(hookDir, "handler.ts"), "utf8"), /import type \{ HookHandler \} from "\.\.\/\.\.\/src\/hooks\/hooks\.js";/);
});
