// The plugin's inbound side under Node 22 with a stand-in OpenClaw runtime: the account start,
// the webhook's answers row by row, the token forms, the body cap, session keys and project
// workspaces, the per-session queue, voice messages and the guarded chat event log.
import assert from "node:assert/strict";
import { chownSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer, request } from "node:http";
import { homedir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { TOKEN, chatEvents, clearLogs, deferred, installFakeVandu, scaledMs, setupPluginDir, waitFor } from "./helpers.mjs";

const fake = installFakeVandu();
const ext = setupPluginDir();
const mod = await import(join(ext, "dist/index.js"));
const plugin = mod.default;

const logs = [];
const log = {
  info: (m) => logs.push(`info ${m}`),
  warn: (m) => logs.push(`warn ${m}`),
  error: (m) => logs.push(`error ${m}`),
};
const cfg = { channels: { vanduchat: { enabled: true, webhookToken: TOKEN, webhookPath: "/webhook/vanduchat" } } };
const finalized = [];
let dispatchImpl = async () => {};
const runtime = {
  config: { loadConfig: () => cfg },
  channel: {
    reply: {
      finalizeInboundContext: (fields) => {
        finalized.push(fields);
        return { ...fields };
      },
      dispatchReplyWithBufferedBlockDispatcher: (opts) => dispatchImpl(opts),
    },
  },
};
let channel;
plugin.register({ runtime, registerChannel: ({ plugin: p }) => (channel = p) });

function connectable() {
  return new Promise((resolve) => {
    const req = request({ host: "127.0.0.1", port: 42000, method: "OPTIONS", path: "/" }, (res) => {
      res.resume();
      resolve(true);
    });
    req.on("error", () => resolve(false));
    req.end();
  });
}

function post(body, { auth = `Bearer ${TOKEN}`, path = "/webhook/vanduchat", method = "POST" } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { "Content-Type": "application/json" };
    if (auth !== null) headers.Authorization = auth;
    const req = request({ host: "127.0.0.1", port: 42000, method, path, headers }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (c) => (text += c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text, json: text ? JSON.parse(text) : undefined }));
    });
    req.on("error", reject);
    req.end(body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body));
  });
}

describe("account start", () => {
  test("an empty token or a disabled channel never starts the server", async () => {
    for (const [section, line] of [
      [{ enabled: true, webhookToken: "" }, "warn VanduChat missing webhookToken"],
      [{ enabled: false, webhookToken: TOKEN }, "info VanduChat disabled"],
    ]) {
      logs.length = 0;
      const ac = new AbortController();
      const done = channel.gateway.startAccount({ cfg: { channels: { vanduchat: section } }, accountId: "default", log, abortSignal: ac.signal });
      await new Promise((r) => setTimeout(r, scaledMs(200)));
      assert.equal(await connectable(), false);
      assert.ok(logs.includes(line), logs.join("\n"));
      ac.abort();
      await done;
    }
  });
});

describe("webhook", () => {
  const ac = new AbortController();
  let running;
  before(async () => {
    running = channel.gateway.startAccount({ cfg, accountId: "default", log, abortSignal: ac.signal });
    await waitFor(() => logs.some((l) => l.startsWith("info VanduChat listening on http://127.0.0.1:42000")), "listening");
    assert.ok(logs.includes("info Starting VanduChat on port 42000"));
  });
  after(async () => {
    ac.abort();
    await running;
    assert.ok(logs.includes("info VanduChat stopped"));
  });

  test("answers row by row", async () => {
    const rows = [
      ["OPTIONS without token", undefined, { method: "OPTIONS", auth: null }, 204, undefined],
      ["GET", undefined, { method: "GET" }, 405, { error: "Method not allowed" }],
      ["no token", { message: "hi" }, { auth: null }, 401, { error: "Unauthorized" }],
      ["right length, one character wrong", { message: "hi" }, { auth: `Bearer ${TOKEN.slice(0, -1)}X` }, 401, { error: "Unauthorized" }],
      ["empty bearer", { message: "hi" }, { auth: "Bearer " }, 401, { error: "Unauthorized" }],
      ["not JSON", "{nope", {}, 400, { error: "Invalid JSON" }],
      ["blank message", { message: "   " }, {}, 400, { error: "Message is required" }],
      ["JSON array", "[1,2]", {}, 400, { error: "Message is required" }],
      ["JSON null", "null", {}, 400, { error: "Message is required" }],
      ["message not a text", { message: 5 }, {}, 400, { error: "Message is required" }],
      ["voice without audio_url", { message: "v", kind: "voice", chat_message_id: "c" }, {}, 400, { error: "Voice payload requires audio_url and chat_message_id" }],
      ["voice without chat_message_id", { message: "v", kind: "voice", audio_url: "http://127.0.0.1:1/a" }, {}, 400, { error: "Voice payload requires audio_url and chat_message_id" }],
      ["project key with a path in it", { message: "x", session_key: "p_../../etc" }, {}, 400, { error: "Invalid session_key" }],
      ["project key in upper case", { message: "x", session_key: "p_AB12" }, {}, 400, { error: "Invalid session_key" }],
      ["session key not a text", { message: "x", session_key: 7 }, {}, 400, { error: "Invalid session_key" }],
    ];
    for (const [name, body, opts, status, json] of rows) {
      const r = await post(body, opts);
      assert.equal(r.status, status, name);
      assert.deepEqual(r.json, json, name);
      if (status === 204) {
        assert.equal(r.text, "", name);
        assert.equal(r.headers["access-control-allow-origin"], "*");
        assert.equal(r.headers["access-control-allow-methods"], "POST, OPTIONS");
        assert.equal(r.headers["access-control-allow-headers"], "Content-Type, Authorization");
      } else {
        assert.equal(r.headers["content-type"], "application/json", name);
      }
    }
    assert.equal(finalized.length, 0, "no refused request reaches OpenClaw");
  });

  test("token forms that are accepted, on any path", async () => {
    for (const auth of [`bearer  ${TOKEN} `, TOKEN, `BEARER\t${TOKEN}`]) {
      const r = await post({ message: "hello" }, { auth, path: "/anything/else" });
      assert.equal(r.status, 200, auth);
      assert.equal(r.json.status, "accepted");
      assert.match(r.json.trace_id, /^[0-9a-f]{8}$/);
    }
  });

  test("constantTimeEqual and the bearer reader", () => {
    const eq = [
      ["abc", "abc", true],
      ["abc", "abd", false],
      ["abc", "abcd", false],
      ["", "", false],
      ["", "x", false],
      ["é", "é", true],
      ["\u{1F600}", "\u{1F601}", false],
    ];
    for (const [a, b, want] of eq) assert.equal(mod.constantTimeEqual(a, b), want, `${a} vs ${b}`);
    assert.equal(mod.tokenFromAuthorization("Bearer  t "), "t");
    assert.equal(mod.tokenFromAuthorization(" t"), "t");
    assert.equal(mod.tokenFromAuthorization(undefined), "");
  });

  test("the body cap counts characters: 1,048,576 pass, 1,048,577 do not", async () => {
    const frame = (n, ch) => {
      const head = '{"message":"';
      const tail = '"}';
      return head + ch.repeat(n - head.length - tail.length) + tail;
    };
    const ok = frame(1_048_576, "x");
    assert.equal(ok.length, 1_048_576);
    assert.equal((await post(ok)).status, 200);
    const wide = frame(1_048_576, "é"); // two bytes each: more bytes than the cap, same characters
    assert.equal((await post(wide)).status, 200);
    const tooBig = await post(frame(1_048_577, "x"));
    assert.equal(tooBig.status, 413);
    assert.deepEqual(tooBig.json, { error: "Payload too large" });
  });

  test("turns of one session run one after another; a project session overlaps and gets its workspace", async () => {
    finalized.length = 0;
    fake.clear();
    clearLogs();
    const gates = new Map();
    const order = [];
    dispatchImpl = async ({ ctx }) => {
      const gate = deferred();
      gates.set(ctx.Body, gate);
      order.push(`start ${ctx.Body}`);
      await gate.promise;
      order.push(`end ${ctx.Body}`);
    };
    const a = await post({ message: "first", session_key: "vanduchat" });
    const b = await post({ message: "second" });
    const p = await post({ message: "project", session_key: "p_ab12cd34", project_id: "42" });
    assert.deepEqual([a.status, b.status, p.status], [200, 200, 200]);
    await waitFor(() => gates.has("first") && gates.has("project"), "first and project turns to start");
    await new Promise((r) => setTimeout(r, scaledMs(100)));
    assert.equal(gates.has("second"), false, "the second vanduchat turn waits for the first");
    assert.ok(existsSync(join(homedir(), ".openclaw", "workspace-p_ab12cd34")));
    assert.equal(existsSync(join(homedir(), ".openclaw", "workspace")), false, "the main workspace is left alone");

    gates.get("project").resolve();
    gates.get("first").resolve();
    await waitFor(() => gates.has("second"), "second turn");
    gates.get("second").resolve();
    await waitFor(() => order.includes("end second"), "second turn to end");
    assert.ok(order.indexOf("end first") < order.indexOf("start second"));

    const byBody = Object.fromEntries(finalized.map((f) => [f.Body, f]));
    assert.equal(byBody.first.SessionKey, "vanduchat");
    assert.equal(byBody.first.AccountId, "default");
    assert.equal(byBody.first.GroupSystemPrompt, undefined);
    assert.equal(byBody.project.SessionKey, "agent:p_ab12cd34:main");
    assert.equal(byBody.project.AccountId, "p_ab12cd34");
    assert.match(byBody.project.GroupSystemPrompt, /^## Active project: p_ab12cd34\n/);
    for (const h of [
      "### HARD RULE — Write vs Edit + file paths",
      "### HARD RULE — No planning-only turns",
      "### HARD RULE — Write memory BEFORE replying",
      "### Project file map (all in cwd)",
      "### Where to write what — IMPORTANT scope rule",
    ]) {
      assert.ok(byBody.project.GroupSystemPrompt.includes(`\n${h}\n`), h);
    }
    for (const f of finalized) {
      assert.equal(f.From, "vanduchat:owner");
      assert.equal(f.OriginatingChannel, "vanduchat");
      assert.equal(f.ChatType, "direct");
      assert.equal(f.CommandAuthorized, true);
      assert.equal(f.ConversationLabel, "Web Chat");
    }
    const inbound = chatEvents().filter((e) => e.event === "msg_inbound");
    assert.equal(inbound.length, 3);
    assert.deepEqual(Object.keys(inbound[0]), ["ts", "event", "session", "level", "data"]);
    assert.match(inbound[0].ts, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
    assert.deepEqual(Object.keys(inbound[0].data), ["channel", "role", "message_len", "trace_id", "preview"]);
    // Each finished turn reports its end through the relay.
    await waitFor(() => fake.calls().filter((c) => c.args.includes("dispatch_end")).length >= 3, "three dispatch_end posts");
  });

  test("a key of only p_ is routed as a project but uses the main workspace", async () => {
    finalized.length = 0;
    dispatchImpl = async () => {};
    assert.equal((await post({ message: "bare", session_key: "p_" })).status, 200);
    await waitFor(() => finalized.length === 1, "turn");
    assert.equal(finalized[0].SessionKey, "agent:p_:main");
    assert.equal(finalized[0].GroupSystemPrompt, undefined);
  });

  describe("voice", () => {
    let audio;
    let audioPort;
    const served = new Map([
      ["/ogg", { type: "audio/ogg; codecs=opus", body: Buffer.from("OggS-data") }],
      ["/none", { type: null, body: Buffer.from("webm-data") }],
      ["/m4a", { type: "audio/x-m4a", body: Buffer.from("m4a") }],
      ["/empty", { type: "audio/ogg", body: Buffer.alloc(0) }],
    ]);
    before(async () => {
      audio = createServer((req, res) => {
        const s = served.get(req.url);
        if (!s) {
          res.writeHead(404);
          res.end();
          return;
        }
        const headers = {};
        if (s.type) headers["Content-Type"] = s.type;
        res.writeHead(200, headers);
        res.end(s.body);
      });
      await new Promise((r) => audio.listen(0, "127.0.0.1", r));
      audioPort = audio.address().port;
    });
    after(() => new Promise((r) => audio.close(r)));

    test("the recording's type picks the file name; the transcription replaces the message", async () => {
      for (const [path, ext] of [["/ogg", "ogg"], ["/none", "webm"], ["/m4a", "mp4"]]) {
        finalized.length = 0;
        fake.clear();
        dispatchImpl = async () => {};
        const r = await post({ message: "[voice]", kind: "voice", audio_url: `http://127.0.0.1:${audioPort}${path}`, chat_message_id: "cm-1" });
        assert.equal(r.status, 200);
        await waitFor(() => finalized.length === 1, "turn");
        assert.equal(finalized[0].Body, "transcribed words");
        const stt = fake.calls().find((c) => c.args.includes("stt"));
        assert.deepEqual(stt.args.slice(0, 3), ["-o", "json", "stt"]);
        assert.match(stt.args[3], new RegExp(`/vandu-voice-[^/]+/audio\\.${ext}$`));
        assert.equal(existsSync(stt.args[3]), false, "the temporary folder is removed");
        await waitFor(() => fake.calls().some((c) => c.args.includes("voice_transcribed")), "voice_transcribed");
        const vt = fake.calls().find((c) => c.args.includes("voice_transcribed"));
        assert.deepEqual(vt.args, ["chat-relay", "--event-type", "voice_transcribed", "--channel", "vanduchat", "--session", "vanduchat", "--target-message-id", "cm-1", "--text", "transcribed words", "--silent"]);
      }
    });

    test("a failed or empty download runs the turn with the placeholder and reports an empty transcription", async () => {
      for (const path of ["/missing", "/empty"]) {
        finalized.length = 0;
        fake.clear();
        const r = await post({ message: "[voice]", kind: "voice", audio_url: `http://127.0.0.1:${audioPort}${path}`, chat_message_id: "cm-2", session_key: "p_ab12cd34" });
        assert.equal(r.status, 200);
        await waitFor(() => finalized.length === 1, "turn");
        assert.equal(finalized[0].Body, "[Voice message — transcription unavailable, ask the user to repeat]");
        await waitFor(() => fake.calls().some((c) => c.args.includes("voice_transcribed")), "voice_transcribed");
        const vt = fake.calls().find((c) => c.args.includes("voice_transcribed"));
        assert.deepEqual(vt.args.slice(-4), ["cm-2", "--text", "", "--silent"]);
        assert.equal(fake.calls().some((c) => c.args.includes("stt")), false);
      }
    });
  });
});

// The event log's folder in /tmp is shared by every local account: a link or a foreign folder
// planted at its names must not make the plugin write elsewhere. Runs last: it replaces the folder.
describe("the chat event log in the shared /tmp", () => {
  const dir = "/tmp/openclaw";
  const day = () => `chat-events-${new Date().toISOString().slice(0, 10)}.log`;
  const reset = () => rmSync(dir, { recursive: true, force: true });
  after(reset);

  test("is made 0600 in a folder of its own, and refused through a planted link or a foreign folder", () => {
    reset();
    mod.writeChatEvent("probe", "s", { n: 1 });
    assert.equal(statSync(join(dir, day())).mode & 0o777, 0o600);
    assert.equal(chatEvents().at(-1).event, "probe");

    const decoy = mkdtempSync("/tmp/decoy-");
    const target = join(decoy, "victim.log");
    const cases = [
      ["the folder is a link", () => symlinkSync(decoy, dir)],
      ["the day's file is a link", () => {
        mkdirSync(dir);
        symlinkSync(target, join(dir, day()));
      }],
      ["the folder belongs to another user", () => {
        mkdirSync(dir);
        chownSync(dir, 65534, 65534);
      }],
    ];
    for (const [name, plant] of cases) {
      reset();
      writeFileSync(target, "kept\n");
      plant();
      mod.writeChatEvent("planted", "s", { n: 2 });
      assert.equal(readFileSync(target, "utf8"), "kept\n", name);
      assert.deepEqual(readdirSync(decoy).sort(), ["victim.log"], name);
      // Nothing but the planted link (if any) at the day's name.
      const planted = join(dir, day());
      assert.ok(!existsSync(planted) || lstatSync(planted).isSymbolicLink() || lstatSync(dir).isSymbolicLink(), name);
    }
    rmSync(decoy, { recursive: true, force: true });
  });
});
