// The plugin's reply side under Node 22 with a stand-in OpenClaw runtime whose dispatch is
// scripted per test: what the blocks of a turn become (tables joined, abort notices, planning
// loops, late tool warnings, approval cards bridged), the streaming lanes on node's fake timers,
// the end of the turn, the media scans and the outbound adapter. Posts are read from the fake
// `vandu`'s call log.
import assert from "node:assert/strict";
import { mkdirSync, utimesSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { homedir } from "node:os";
import { join } from "node:path";
import { after, before, describe, mock, test } from "node:test";

import { TOKEN, chatEvents, clearLogs, installFakeVandu, noChildRunning, setupPluginDir, waitFor } from "./helpers.mjs";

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
// The approval bridge reads the token afresh from OpenClaw's file.
mkdirSync(join(homedir(), ".openclaw"), { recursive: true });
writeFileSync(join(homedir(), ".openclaw", "openclaw.json"), JSON.stringify(cfg));

let dispatchImpl = async () => {};
let loadConfig = () => cfg;
const bodies = [];
const runtime = {
  config: { loadConfig: () => loadConfig() },
  channel: {
    reply: {
      finalizeInboundContext: (fields) => ({ ...fields }),
      dispatchReplyWithBufferedBlockDispatcher: (opts) => {
        bodies.push(opts.ctx.Body);
        return dispatchImpl(opts);
      },
    },
  },
};
let channel;
plugin.register({ runtime, registerChannel: ({ plugin: p }) => (channel = p) });

function post(body) {
  return new Promise((resolve, reject) => {
    const req = request(
      { host: "127.0.0.1", port: 42000, method: "POST", path: "/webhook/vanduchat", headers: { Authorization: `Bearer ${TOKEN}` } },
      (res) => {
        let text = "";
        res.on("data", (c) => (text += c));
        res.on("end", () => resolve(JSON.parse(text)));
      },
    );
    req.on("error", reject);
    req.end(JSON.stringify(body));
  });
}

// Runs one turn with the given dispatch and waits for its end; returns its trace id.
async function turn(script, message = "hello") {
  dispatchImpl = script;
  const { trace_id: tid } = await post({ message });
  await waitFor(
    () => chatEvents().some((e) => ["dispatch_complete", "dispatch_failed"].includes(e.event) && e.data.trace_id === tid),
    `end of turn ${tid}`,
  );
  return tid;
}

const aiPosts = () => fake.calls().filter((c) => c.args[0] === "chat-relay" && c.args.includes("--role")).map((c) => c.input);
const typed = (kind) => fake.calls().filter((c) => c.args[0] === "chat-relay" && c.args[2] === kind);
const events = (tid, name) => chatEvents().filter((e) => e.data.trace_id === tid && e.event === name);

function reset() {
  fake.clear();
  clearLogs();
  logs.length = 0;
  loadConfig = () => cfg;
  delete process.env.FAKE_VANDU_EXIT;
}

const deliverAll = (blocks) => async ({ dispatcherOptions: d }) => {
  for (const [i, text] of blocks.entries()) await d.deliver({ text }, { kind: i === blocks.length - 1 ? "final" : "block" });
};

describe("a turn", () => {
  const ac = new AbortController();
  let running;
  before(async () => {
    running = channel.gateway.startAccount({ cfg, accountId: "default", log, abortSignal: ac.signal });
    await waitFor(() => logs.some((l) => l.startsWith("info VanduChat listening on")), "listening");
  });
  after(async () => {
    ac.abort();
    await running;
  });

  test("a table split over blocks goes out as one message, before the text that follows or at the end", async () => {
    const header = "Here it is:\n\n| Name | Qty |\n|:-----|----:|";
    const rows1 = "| apple | 3 |\n| pe";
    const rows2 = "ar | 5 |";
    const rows3 = "| plum | 7 |";
    const table = "Here it is:\n\n| Name | Qty |\n|:-----|----:|\n| apple | 3 |\n| pear | 5 |\n| plum | 7 |";
    for (const [name, blocks, reason] of [
      ["followed by text", [header, rows1, rows2, rows3, "That is all."], "table_region_ended"],
      ["table last", [header, rows1, rows2, rows3], "dispatch_end"],
    ]) {
      reset();
      const tid = await turn(deliverAll(blocks));
      const expected = reason === "dispatch_end" ? [table] : [table, "That is all."];
      assert.deepEqual(aiPosts(), expected, name);
      assert.equal(events(tid, "msg_outbound").length, blocks.length, name);
      assert.equal(events(tid, "table_delivery_buffered").length, 4, name);
      assert.deepEqual(events(tid, "table_buffer_flushed").map((e) => e.data.reason), [reason], name);
      assert.equal(events(tid, "dispatch_complete")[0].data.delivery_count, blocks.length, name);
    }
  });

  test("what users should not see is replaced or dropped", async () => {
    const warning = "⚠️ 📝 Edit: in src/app.js failed";
    const rows = [
      ["abort notice", ["Agent was aborted."], ["HEARTBEAT_OK"], "msg_outbound_suppressed"],
      ["planning-loop bail", ["Agent couldn't generate a response. Please try again."], [mod.PLANNING_LOOP_TEXT], "planning_loop_detected"],
      ["tool warning as first block is posted", [warning, "Done."], [warning, "Done."], undefined],
      ["tool warning after the reply is dropped", ["Done.", warning], ["Done."], "msg_outbound_suppressed"],
    ];
    for (const [name, blocks, posted, event] of rows) {
      reset();
      const tid = await turn(deliverAll(blocks));
      assert.deepEqual(aiPosts(), posted, name);
      if (event) assert.equal(events(tid, event).length, 1, name);
    }
    assert.match(mod.PLANNING_LOOP_TEXT, /\(e\.g\. "start by writing just the database schema"\) to nudge me/);
  });

  test("an approval card starts one confirmation and its decision comes back as /approve", async () => {
    const card = (id) => `🔒 Approval required\n\n\`\`\`sh\nrm -rf /tmp/build\n\`\`\`\n\nReply with /approve ${id} allow-once`;
    for (const [exit, decision] of [["0", "allow-once"], ["1", "deny"], ["2", "deny"], ["3", "deny"], ["5", "deny"]]) {
      reset();
      process.env.FAKE_VANDU_EXIT = exit;
      const id = `abc12${exit}f`;
      bodies.length = 0;
      const tid = await turn(deliverAll([card(id), `I asked for approval: ${card(id)}`]));
      await waitFor(() => bodies.includes(`/approve ${id} ${decision}`), `/approve ${id} ${decision}`);
      // The decision runs as a turn of its own (whose repeated card is swallowed); let it end.
      await waitFor(() => chatEvents().filter((e) => e.event === "dispatch_complete").length >= 2, "the decision's turn");
      delete process.env.FAKE_VANDU_EXIT;
      const confirms = fake.calls().filter((c) => c.args[0] === "confirm");
      assert.deepEqual(confirms.map((c) => c.args), [
        ["confirm", "request", "Approve shell command", "rm -rf /tmp/build", "--channel", "vanduchat", "--wait", "1500s"],
      ]);
      assert.deepEqual(aiPosts(), [], "the card itself is not posted");
      assert.equal(events(tid, "exec_approval_intercepted")[0].data.approval_id, id);
      assert.ok(logs.some((l) => l.includes(`confirm resolved exit=${exit} decision=${decision} id=${id}`)), logs.join("\n"));
    }
  });

  test("approval cards: the command from a fence, a label, or a placeholder", () => {
    const rows = [
      ["```\n/approve abcdef12 allow-once\n```\n```bash\nls -la\n```", "ls -la"],
      ["Pending command:\n`npm publish`", "npm publish"],
      ["**Command:** `curl https://x.test`", "curl https://x.test"],
      ["nothing to show", "(command)"],
    ];
    for (const [body, command] of rows) {
      assert.deepEqual(mod.parseExecApprovalCard(`Approval required\n${body}\n/approve abcdef12 allow-once`), { id: "abcdef12", command }, body);
    }
    assert.equal(mod.parseExecApprovalCard("Approval required, run /approve xyz"), undefined);
    assert.equal(mod.parseExecApprovalCard("/approve abcdef12"), undefined);
  });

  test("a throw before the dispatch posts only the apology; a dispatch error after a delivery posts none", async () => {
    reset();
    loadConfig = () => {
      throw new Error("unreadable config");
    };
    let tid = await turn(async () => {});
    assert.deepEqual(aiPosts(), ["Something went wrong while processing your request. Please try again."]);
    assert.equal(events(tid, "dispatch_failed")[0].data.error, "unreadable config");
    assert.equal(typed("dispatch_end").filter((c) => c.args.includes(tid)).length, 0);

    reset();
    tid = await turn(async ({ dispatcherOptions: d }) => {
      await d.deliver({ text: "partial answer" }, { kind: "block" });
      throw new Error("model went away");
    });
    assert.deepEqual(aiPosts(), ["partial answer"]);
    const done = events(tid, "dispatch_complete")[0].data;
    assert.equal(done.had_error, true);
    assert.equal(done.delivery_count, 1);
    await waitFor(() => typed("dispatch_end").some((c) => c.args.includes(tid)), "dispatch_end");
    assert.ok(typed("dispatch_end").find((c) => c.args.includes(tid)).args.includes("--had-error"));

    reset();
    tid = await turn(async () => {
      throw new Error("no model");
    });
    assert.deepEqual(aiPosts(), ["Something went wrong while processing your request. Please try again."]);
  });

  test("streamed text reaches the lanes through the queue; tools give debounced activity labels", async () => {
    reset();
    const long = "The answer is coming together nicely, step by step.";
    const tid = await turn(async ({ dispatcherOptions: d, replyOptions: r }) => {
      r.onPartialReply({ text: "The" });
      r.onPartialReply({ text: long });
      r.onPartialReply({ text: "Thinking about the user's question here", isReasoning: true });
      r.onToolStart({ name: "EXEC", phase: "start" });
      r.onToolStart({ name: "bash", phase: "start" });
      r.onToolStart({ name: "mystery", phase: "start" });
      await d.deliver({ text: long }, { kind: "final" });
    });
    await waitFor(() => typed("stream_delta").length + typed("reasoning_delta").length + typed("agent_activity").length >= 4, "typed posts");
    assert.deepEqual(typed("stream_delta").map((c) => c.args[c.args.indexOf("--text") + 1]), [long]);
    assert.equal(typed("reasoning_delta").length, 1);
    // Each post is a child of its own, so their log lines may come in any order.
    assert.deepEqual(typed("agent_activity").map((c) => c.args[c.args.indexOf("--label") + 1]).sort(), ["Running command...", "Working..."]);
    assert.deepEqual(events(tid, "stream_delta_sent").map((e) => e.data.text_len), [long.length]);
  });

  test("images a tool left on disk are sent after the turn, oldest first", async () => {
    reset();
    const dir = join(homedir(), ".openclaw", "media", "tool-image-generation");
    mkdirSync(dir, { recursive: true });
    const now = Date.now() / 1000;
    for (const [name, age] of [["new.PNG", 1], ["older.jpg", 3], ["stale.png", 60], ["notes.txt", 1]]) {
      writeFileSync(join(dir, name), "x");
      utimesSync(join(dir, name), now - age, now - age);
    }
    await turn(async ({ dispatcherOptions: d, replyOptions: r }) => {
      r.onToolStart({ name: "Image_Generate" });
      await d.deliver({ text: "Here is your picture." }, { kind: "final" });
    });
    await waitFor(() => fake.calls().filter((c) => c.args[0] === "send-image").length === 2, "two send-image runs");
    assert.deepEqual(
      fake.calls().filter((c) => c.args[0] === "send-image").map((c) => c.args).sort(),
      [
        ["send-image", join(dir, "new.PNG"), "--session", "vanduchat", "--silent"],
        ["send-image", join(dir, "older.jpg"), "--session", "vanduchat", "--silent"],
      ],
    );
    const uploads = logs.filter((l) => l.includes("Post-dispatch image upload"));
    assert.ok(uploads[0].endsWith("older.jpg") && uploads[1].endsWith("new.PNG"), uploads.join("\n"));
  });
});

describe("lanes on fake timers", () => {
  test("partials of 3 and 9 characters send nothing; the first post comes at 30; one in flight, one waiting", () => {
    mock.timers.enable({ apis: ["setTimeout", "Date"], now: 100_000 });
    try {
      const posts = [];
      const dones = [];
      const lane = mod.createLane({
        throttleMs: mod.STREAM_THROTTLE_MS,
        minInitial: mod.STREAM_MIN_INITIAL_CHARS,
        post: (text, done) => {
          posts.push([Date.now(), text]);
          dones.push(done);
        },
      });
      const t30 = "x".repeat(30);
      lane.push("abc");
      lane.push("abcdefghi");
      assert.deepEqual(posts, []);
      lane.push(t30);
      assert.deepEqual(posts, [[100_000, t30]]);
      lane.push("x".repeat(20));
      lane.push(t30 + "a");
      mock.timers.tick(999);
      assert.equal(posts.length, 1, "throttled for a second");
      mock.timers.tick(1);
      assert.equal(posts.length, 1, "the first post is still in flight: the text waits");
      lane.push(t30 + "ab");
      mock.timers.tick(1000);
      dones[0]();
      assert.deepEqual(posts[1], [102_000, t30 + "ab"], "the newest waiting text replaced the older one");
      lane.reset();
      lane.push("y".repeat(29));
      mock.timers.tick(5000);
      assert.equal(posts.length, 2, "a new bubble waits for 30 characters again");
    } finally {
      mock.timers.reset();
    }
  });

  test("the next post starts no sooner than 200 ms after the previous one started", () => {
    mock.timers.enable({ apis: ["setTimeout", "Date"], now: 0 });
    try {
      const posts = [];
      const lane = mod.createLane({ throttleMs: 0, minInitial: 1, post: (text, done) => (posts.push([Date.now(), text]), done()) });
      lane.push("a");
      lane.push("ab");
      assert.deepEqual(posts, [[0, "a"]]);
      mock.timers.tick(199);
      assert.equal(posts.length, 1);
      mock.timers.tick(1);
      assert.deepEqual(posts[1], [200, "ab"]);
    } finally {
      mock.timers.reset();
    }
  });
});

describe("outbound adapter", () => {
  test("sendMedia: a pdf's caption goes first as its own message; a png carries it as --caption", async () => {
    // The turns above end with posts of their own still running (each turn's dispatch_end):
    // wait until every one of them has ended, so none lands among this test's calls.
    await waitFor(noChildRunning, "the posts of the turns above to end");
    reset();
    await channel.outbound.sendMedia({ to: "p_ab12", text: " The report ", mediaUrl: "/tmp/report.pdf" });
    let calls = fake.calls();
    assert.equal(calls.length, 2);
    assert.equal(calls[0].args[0], "chat-relay");
    assert.equal(calls[0].input, " The report ");
    assert.match(calls[0].args[calls[0].args.indexOf("--message-id") + 1], /^vd-\d+-[0-9a-z]{1,6}$/);
    assert.deepEqual(calls[1].args, ["send-file", "/tmp/report.pdf", "--session", "p_ab12", "--silent"]);

    reset();
    const res = await channel.outbound.sendMedia({ text: " A chart ", mediaUrl: "/tmp/chart.PNG" });
    calls = fake.calls();
    assert.deepEqual(calls.map((c) => c.args), [["send-image", "/tmp/chart.PNG", "--session", "vanduchat", "--silent", "--caption", "A chart"]]);
    assert.equal(res.channel, "vanduchat");
    assert.equal(res.chatId, "vanduchat");
  });
});
