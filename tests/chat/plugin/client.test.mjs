// The relay client (the plugin's only way to the service) against a fake `vandu` that logs its
// arguments and standard input and exits 0, 1 or hangs: argument lists, content on standard
// input, texts as arguments, results, and the relay-log lines the restart logic reads.
import assert from "node:assert/strict";
import { chmodSync, existsSync, lstatSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { beforeEach, test } from "node:test";

import { clearLogs, installFakeVandu, relayLogMessages, scaledMs, setupPluginDir, waitFor } from "./helpers.mjs";

const fake = installFakeVandu();
const ext = setupPluginDir();
const { relayClient: c } = await import(join(ext, "dist/index.js"));

beforeEach(() => {
  fake.clear();
  clearLogs();
  process.env.FAKE_VANDU_EXIT = "0";
});

test("postToRails waits, sends the content on standard input and reads exit 0 as success", () => {
  assert.equal(c.postToRails("hello\nworld", "vanduchat", "m-1", "t1"), true);
  assert.deepEqual(fake.calls(), [
    {
      args: ["chat-relay", "--role", "ai", "--channel", "vanduchat", "--session", "vanduchat", "--silent", "--message-id", "m-1", "--trace-id", "t1"],
      input: "hello\nworld",
    },
  ]);
  assert.deepEqual(relayLogMessages(), [
    '[info] Deliver AI → Rails: session=vanduchat len=11 msgId=m-1 tid=t1 | "hello\\nworld"',
    "[info] Deliver AI → Rails: OK tid=t1",
  ]);
});

test("postToRails: a child that exits 1 is a failure", () => {
  process.env.FAKE_VANDU_EXIT = "1";
  const long = "y".repeat(100);
  assert.equal(c.postToRails(long, "s"), false);
  assert.deepEqual(fake.calls()[0].args, ["chat-relay", "--role", "ai", "--channel", "vanduchat", "--session", "s", "--silent"]);
  assert.deepEqual(relayLogMessages(), [
    `[info] Deliver AI → Rails: session=s len=100 msgId=auto | "${"y".repeat(80)}"`,
    "[error] Deliver AI → Rails: FAILED | exit 1",
  ]);
});

test("postToRailsAsync resolves true for exit 0, false for exit 1 and for a child that cannot start", async () => {
  assert.equal(await c.postToRailsAsync("a", "s", undefined, "t"), true);
  process.env.FAKE_VANDU_EXIT = "1";
  assert.equal(await c.postToRailsAsync("b", "s", undefined, "t"), false);
  const path = process.env.PATH;
  process.env.PATH = "/nonexistent";
  try {
    assert.equal(await c.postToRailsAsync("c", "s", undefined, "t"), false);
  } finally {
    process.env.PATH = path;
  }
  const lines = relayLogMessages();
  assert.deepEqual(lines.slice(0, 4), [
    '[info] Deliver AI → Rails (async): session=s len=1 msgId=auto tid=t | "a"',
    "[info] Deliver AI → Rails (async): OK tid=t",
    '[info] Deliver AI → Rails (async): session=s len=1 msgId=auto tid=t | "b"',
    "[info] Deliver AI → Rails (async): FAILED tid=t",
  ]);
  assert.equal(lines[4], '[info] Deliver AI → Rails (async): session=s len=1 msgId=auto tid=t | "c"');
  assert.match(lines[5], /^\[error\] Deliver AI → Rails \(async\): FAILED tid=t \| .*ENOENT/);
  assert.equal(lines[6], "[info] Deliver AI → Rails (async): FAILED tid=t");
  assert.equal(lines.length, 7);
  assert.deepEqual(fake.calls().map((x) => x.input), ["a", "b"]);
});

test("typed posters: argument lists and start lines", async () => {
  const done = [];
  c.postActivityToRails("Reading file...", "s");
  c.postStreamDeltaToRails("partial text", "t1", "s", () => done.push("delta"));
  c.postStreamResetToRails("t1", "s");
  c.postReasoningDeltaToRails("thinking", "t1", "s", () => done.push("reasoning"));
  c.postReasoningEndToRails("t1", "s");
  c.postVoiceTranscribedToRails("words", "cm", "s");
  c.postDispatchEndToRails("t1", "s");
  c.postDispatchEndToRails("t2", "p_x", { outputTokens: 3800, maxTokens: 4000 }, { deliveryCount: 2, skipCount: 0, errorCount: 1, elapsedMs: 1234, hadError: true });
  await waitFor(() => fake.calls().length === 8 && done.length === 2, "eight children and two completions");
  const base = (ev, s = "s") => ["chat-relay", "--event-type", ev, "--channel", "vanduchat", "--session", s];
  const want = [
    [...base("agent_activity"), "--label", "Reading file...", "--silent"],
    [...base("stream_delta"), "--trace-id", "t1", "--text", "partial text", "--silent"],
    [...base("stream_reset"), "--trace-id", "t1", "--silent"],
    [...base("reasoning_delta"), "--trace-id", "t1", "--text", "thinking", "--silent"],
    [...base("reasoning_end"), "--trace-id", "t1", "--silent"],
    [...base("voice_transcribed"), "--target-message-id", "cm", "--text", "words", "--silent"],
    [...base("dispatch_end"), "--trace-id", "t1", "--silent"],
    [...base("dispatch_end", "p_x"), "--trace-id", "t2", "--silent", "--truncated", "--output-tokens", "3800", "--max-tokens", "4000",
      "--delivery-count", "2", "--skip-count", "0", "--error-count", "1", "--elapsed-ms", "1234", "--had-error"],
  ];
  const got = fake.calls().map((x) => x.args);
  for (const w of want) assert.ok(got.some((g) => JSON.stringify(g) === JSON.stringify(w)), JSON.stringify(w));
  assert.ok(fake.calls().every((x) => x.input === ""), "typed events carry nothing on standard input");
  assert.deepEqual(relayLogMessages(), [
    '[info] Deliver Activity → Rails: session=s label="Reading file..." (typed)',
    "[info] Stream Delta → Rails: tid=t1 len=12 (typed)",
    "[info] Stream Reset → Rails: tid=t1 (typed)",
    "[info] Reasoning Delta → Rails: tid=t1 len=8 (typed)",
    "[info] Reasoning End → Rails: tid=t1 (typed)",
    "[info] Voice Transcribed → Rails: msgId=cm len=5 (typed)",
    "[info] Dispatch End → Rails: tid=t1 truncated=no deliveries=? (typed)",
    "[info] Dispatch End → Rails: tid=t2 truncated=yes deliveries=2 (typed)",
  ]);
  assert.ok(!relayLogMessages().some((l) => l.includes("DISPATCH_END")), "no relay-log line says DISPATCH_END");
});

test("typed posters log only failures: exit 1, a killed child (exit null after 15 s), a failed start", async () => {
  process.env.FAKE_VANDU_EXIT = "1";
  let completed = 0;
  c.postStreamDeltaToRails("abc", "t9", "s", () => completed++);
  await waitFor(() => completed === 1, "exit 1");
  process.env.FAKE_VANDU_EXIT = "hang";
  const started = Date.now();
  c.postStreamDeltaToRails("abcd", "t9", "s", () => completed++);
  const path = process.env.PATH;
  process.env.PATH = "/nonexistent";
  c.postActivityToRails("X", "s");
  process.env.PATH = path;
  await waitFor(() => completed === 2, "the hanging child to be killed", 20000);
  const waited = Date.now() - started;
  assert.ok(waited >= 14500 && waited < 15000 + scaledMs(4000), `killed after ${waited} ms`);
  const lines = relayLogMessages();
  assert.ok(lines.includes("[error] Stream Delta → Rails: FAILED tid=t9 | exit 1"), lines.join("\n"));
  assert.ok(lines.includes("[error] Stream Delta → Rails: FAILED tid=t9 | exit null"), lines.join("\n"));
  assert.ok(lines.some((l) => /^\[error\] Deliver Activity → Rails: FAILED \| .*ENOENT/.test(l)), lines.join("\n"));
});

test("postToRails blocks the event loop until the child ends, at most 15 s", async () => {
  process.env.FAKE_VANDU_EXIT = "hang";
  let timerFiredAt = 0;
  const started = Date.now();
  setTimeout(() => (timerFiredAt = Date.now()), 50);
  assert.equal(c.postToRails("stuck", "s", undefined, "th"), false);
  const returned = Date.now();
  assert.ok(returned - started >= 14500 && returned - started < 15000 + scaledMs(4000), `returned after ${returned - started} ms`);
  assert.equal(timerFiredAt, 0, "no timer ran while the post was waited for");
  await new Promise((r) => setTimeout(r, 60));
  assert.ok(timerFiredAt >= returned);
  assert.match(relayLogMessages().at(-1), /^\[error\] Deliver AI → Rails: FAILED tid=th \| /);
});

test("the relay log is created 0600, a looser one is tightened, and a planted link is never written through", () => {
  const log = "/tmp/chat-relay.log";
  rmSync(log, { force: true });
  c.relayLog("info", "first");
  assert.equal(lstatSync(log).mode & 0o777, 0o600);
  chmodSync(log, 0o644);
  c.relayLog("info", "second");
  assert.equal(lstatSync(log).mode & 0o777, 0o600);
  assert.deepEqual(relayLogMessages(), ["[info] first", "[info] second"]);

  rmSync(log);
  writeFileSync("/tmp/relay-target", "keep\n");
  symlinkSync("/tmp/relay-target", log);
  c.relayLog("info", "through a link");
  rmSync(log);
  symlinkSync("/tmp/relay-nowhere", log);
  c.relayLog("info", "through a dangling link");
  assert.equal(readFileSync("/tmp/relay-target", "utf8"), "keep\n");
  assert.equal(existsSync("/tmp/relay-nowhere"), false);
  rmSync(log);
});
