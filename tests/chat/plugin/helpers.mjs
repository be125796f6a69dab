// Shared set-up of the plugin's node:test suites: a plugin folder as OpenClaw sees it (the
// embedded files plus a stand-in `node_modules/openclaw` whose diagnostic module hands its
// listener to the test), a fake `vandu` first on PATH that logs its arguments and standard input
// and answers as told, and small waiting helpers. The suites run inside the test bench's
// sandbox, so /tmp (relay log, chat events) and port 42000 are their own.
import { appendFileSync, chmodSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const TOKEN = "gw-token-0123456789abcdef";

export function pluginSourceDir() {
  const dir = process.env.VANDU_PLUGIN_SRC;
  if (!dir) throw new Error("VANDU_PLUGIN_SRC is not set");
  return dir;
}

// A copy of the plugin folder with a stand-in OpenClaw diagnostic module.
export function setupPluginDir() {
  const root = mkdtempSync(join(tmpdir(), "vanduchat-ext-"));
  const ext = join(root, "vanduchat");
  cpSync(pluginSourceDir(), ext, { recursive: true });
  const oc = join(ext, "node_modules", "openclaw");
  mkdirSync(join(oc, "sdk"), { recursive: true });
  writeFileSync(
    join(oc, "package.json"),
    JSON.stringify({ name: "openclaw", type: "module", exports: { "./plugin-sdk/diagnostic-runtime": "./sdk/diag.js" } }),
  );
  writeFileSync(
    join(oc, "sdk", "diag.js"),
    "export function onInternalDiagnosticEvent(fn) { globalThis.__vanduDiag = fn; return () => {}; }\n",
  );
  return ext;
}

// A fake `vandu` first on PATH. Each run appends {args, input} to the returned log file; the
// exit code is FAKE_VANDU_EXIT ("hang" sleeps a minute); `stt` prints FAKE_STT_OUT.
export function installFakeVandu() {
  const bin = mkdtempSync(join(tmpdir(), "fake-vandu-"));
  const log = join(bin, "calls.jsonl");
  writeFileSync(log, "");
  writeFileSync(
    join(bin, "vandu"),
    `#!/usr/bin/env node
const fs = require("fs");
const args = process.argv.slice(2);
let input = "";
try { input = fs.readFileSync(0, "utf8"); } catch {}
fs.appendFileSync(${JSON.stringify(log)}, JSON.stringify({ args, input }) + "\\n");
if (args.includes("stt")) {
  process.stdout.write(process.env.FAKE_STT_OUT ?? '{"text":"  transcribed words  "}');
  process.exit(Number(process.env.FAKE_STT_EXIT ?? 0));
}
const mode = process.env.FAKE_VANDU_EXIT ?? "0";
if (mode === "hang") setTimeout(() => {}, 60000);
else process.exit(Number(mode));
`,
  );
  chmodSync(join(bin, "vandu"), 0o755);
  process.env.PATH = `${bin}:${process.env.PATH}`;
  return {
    log,
    calls() {
      return readFileSync(log, "utf8")
        .split("\n")
        .filter(Boolean)
        .map((l) => JSON.parse(l));
    },
    clear() {
      writeFileSync(log, "");
    },
  };
}

export function relayLogLines() {
  if (!existsSync("/tmp/chat-relay.log")) return [];
  return readFileSync("/tmp/chat-relay.log", "utf8").split("\n").filter(Boolean);
}

// The relay log's messages: the time stamp (UTC ISO with milliseconds) and level checked and cut.
export function relayLogMessages() {
  return relayLogLines().map((l) => {
    const m = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z \[(info|warn|error|debug)\] (.*)$/.exec(l);
    if (!m) throw new Error(`bad relay-log line: ${l}`);
    return `[${m[1]}] ${m[2]}`;
  });
}

export function chatEvents() {
  const file = `/tmp/openclaw/chat-events-${new Date().toISOString().slice(0, 10)}.log`;
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
}

export function clearLogs() {
  for (const f of ["/tmp/chat-relay.log"]) if (existsSync(f)) writeFileSync(f, "");
  const file = `/tmp/openclaw/chat-events-${new Date().toISOString().slice(0, 10)}.log`;
  if (existsSync(file)) writeFileSync(file, "");
}

// Wait budgets for an idle machine, times the slowdown factor when the wait starts (the bench's
// rule, shared with its C++ side: support/bench.cjs).
export { scaledMs, waitFor } from "../../support/bench.cjs";

// True when no child this process started is still running: every post and media upload a turn
// started has ended (and was logged by the fake `vandu`). Zombies count as running until Node
// reaps them.
export function noChildRunning() {
  for (const task of readdirSync("/proc/self/task")) {
    let children = "";
    try {
      children = readFileSync(`/proc/self/task/${task}/children`, "utf8");
    } catch {
      continue;  // a thread that ended meanwhile
    }
    if (children.trim() !== "") return false;
  }
  return true;
}

export function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

export function note(msg) {
  appendFileSync("/tmp/test-notes.log", msg + "\n");
}
