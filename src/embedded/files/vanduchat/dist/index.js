var __defProp = Object.defineProperty;
var __export = (target, all) => {
  for (var name in all)
    __defProp(target, name, { get: all[name], enumerable: true });
};

// client.ts
var client_exports = {};
__export(client_exports, {
  findVanduCli: () => findVanduCli,
  postActivityToRails: () => postActivityToRails,
  postDispatchEndToRails: () => postDispatchEndToRails,
  postReasoningDeltaToRails: () => postReasoningDeltaToRails,
  postReasoningEndToRails: () => postReasoningEndToRails,
  postStreamDeltaToRails: () => postStreamDeltaToRails,
  postStreamResetToRails: () => postStreamResetToRails,
  postToRails: () => postToRails,
  postToRailsAsync: () => postToRailsAsync,
  postVoiceTranscribedToRails: () => postVoiceTranscribedToRails,
  relayLog: () => relayLog
});
import { spawn, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";

// src/chat-events.ts
import { closeSync, constants, fchmodSync, fstatSync, lstatSync, mkdirSync, openSync, writeSync } from "node:fs";
import { join } from "node:path";
var CHAT_EVENT_DIR = "/tmp/openclaw";
function ownedByUsOrRoot(uid) {
  return uid === 0 || uid === process.getuid?.();
}
function appendGuardedLine(dir, file, line) {
  mkdirSync(dir, { recursive: true, mode: 493 });
  const folder = lstatSync(dir);
  if (folder.isSymbolicLink()) throw new Error(`open ${join(dir, file)}: folder ${dir} is a symbolic link`);
  if (!folder.isDirectory()) throw new Error(`open ${join(dir, file)}: ${dir} is not a folder`);
  if (!ownedByUsOrRoot(folder.uid)) {
    throw new Error(`open ${join(dir, file)}: folder ${dir} belongs to another user (uid ${folder.uid})`);
  }
  const flags = constants.O_WRONLY | constants.O_APPEND | constants.O_CREAT | constants.O_NOFOLLOW | constants.O_NONBLOCK;
  const fd = openSync(join(dir, file), flags, 384);
  try {
    const st = fstatSync(fd);
    if (!st.isFile()) throw new Error(`open ${join(dir, file)}: not a regular file`);
    if (!ownedByUsOrRoot(st.uid)) throw new Error(`open ${join(dir, file)}: file belongs to another user (uid ${st.uid})`);
    if (st.uid === process.getuid?.() && (st.mode & 63) !== 0) fchmodSync(fd, 384);
    writeSync(fd, line);
  } finally {
    closeSync(fd);
  }
}
function writeChatEvent(event, session, data) {
  try {
    const iso = (/* @__PURE__ */ new Date()).toISOString();
    const line = JSON.stringify({ ts: iso, event, session, level: "info", data });
    appendGuardedLine(CHAT_EVENT_DIR, `chat-events-${iso.slice(0, 10)}.log`, line + "\n");
  } catch {
  }
}

// client.ts
var RELAY_LOG_DIR = "/tmp";
var RELAY_LOG_FILE = "chat-relay.log";
var CHILD_TIMEOUT_MS = 15e3;
var CLI_CANDIDATES = [
  "/home/openclaw/.local/bin/vandu",
  "/home/openclaw/.npm-global/bin/vandu",
  "/usr/local/bin/vandu"
];
function findVanduCli() {
  for (const p of CLI_CANDIDATES) {
    try {
      if (existsSync(p)) return p;
    } catch {
    }
  }
  return "vandu";
}
var VANDU_CLI = findVanduCli();
function relayLog(level, message) {
  try {
    appendGuardedLine(RELAY_LOG_DIR, RELAY_LOG_FILE, `${(/* @__PURE__ */ new Date()).toISOString()} [${level}] ${message}
`);
  } catch {
  }
}
function tidPart(traceId) {
  return traceId ? ` tid=${traceId}` : "";
}
function messageArgs(sessionKey, messageId, traceId) {
  const args = ["chat-relay", "--role", "ai", "--channel", "vanduchat", "--session", sessionKey, "--silent"];
  if (messageId) args.push("--message-id", messageId);
  if (traceId) args.push("--trace-id", traceId);
  return args;
}
function startLine(prefix, content, sessionKey, messageId, traceId) {
  return `${prefix}session=${sessionKey} len=${content.length} msgId=${messageId || "auto"}${tidPart(traceId)} | ${JSON.stringify(content.slice(0, 80))}`;
}
function postToRails(content, sessionKey, messageId, traceId) {
  relayLog("info", startLine("Deliver AI \u2192 Rails: ", content, sessionKey, messageId, traceId));
  const r = spawnSync(VANDU_CLI, messageArgs(sessionKey, messageId, traceId), {
    input: content,
    stdio: ["pipe", "ignore", "ignore"],
    timeout: CHILD_TIMEOUT_MS
  });
  if (!r.error && r.status === 0) {
    relayLog("info", `Deliver AI \u2192 Rails: OK${tidPart(traceId)}`);
    return true;
  }
  const why = r.error ? r.error.message : `exit ${r.status}`;
  relayLog("error", `Deliver AI \u2192 Rails: FAILED${tidPart(traceId)} | ${why}`);
  return false;
}
function postToRailsAsync(content, sessionKey, messageId, traceId) {
  relayLog("info", startLine("Deliver AI \u2192 Rails (async): ", content, sessionKey, messageId, traceId));
  return new Promise((resolve) => {
    let done = false;
    const finish = (ok) => {
      if (done) return;
      done = true;
      relayLog("info", `Deliver AI \u2192 Rails (async): ${ok ? "OK" : "FAILED"}${tidPart(traceId)}`);
      resolve(ok);
    };
    let child;
    try {
      child = spawn(VANDU_CLI, messageArgs(sessionKey, messageId, traceId), {
        stdio: ["pipe", "ignore", "ignore"],
        timeout: CHILD_TIMEOUT_MS
      });
    } catch (err) {
      relayLog("error", `Deliver AI \u2192 Rails (async): FAILED${tidPart(traceId)} | ${err.message}`);
      finish(false);
      return;
    }
    child.on("error", (err) => {
      if (!done) relayLog("error", `Deliver AI \u2192 Rails (async): FAILED${tidPart(traceId)} | ${err.message}`);
      finish(false);
    });
    child.on("close", (code) => finish(code === 0));
    child.stdin?.on("error", () => {
    });
    child.stdin?.end(content);
  });
}
function startTyped(eventArgs, sessionKey, failPrefix, onComplete) {
  const [event, ...rest] = eventArgs;
  const args = ["chat-relay", "--event-type", event, "--channel", "vanduchat", "--session", sessionKey, ...rest];
  let completed = false;
  const complete = () => {
    if (completed) return;
    completed = true;
    try {
      onComplete?.();
    } catch {
    }
  };
  let child;
  try {
    child = spawn(VANDU_CLI, args, { stdio: "ignore", timeout: CHILD_TIMEOUT_MS });
  } catch (err) {
    relayLog("error", `${failPrefix} | ${err.message}`);
    complete();
    return;
  }
  let failed = false;
  child.on("error", (err) => {
    if (!failed && !completed) relayLog("error", `${failPrefix} | ${err.message}`);
    failed = true;
    complete();
  });
  child.on("close", (code) => {
    if (!failed && code !== 0) relayLog("error", `${failPrefix} | exit ${code}`);
    failed = true;
    complete();
  });
}
function postActivityToRails(label, sessionKey) {
  relayLog("info", `Deliver Activity \u2192 Rails: session=${sessionKey} label=${JSON.stringify(label)} (typed)`);
  startTyped(["agent_activity", "--label", label, "--silent"], sessionKey, "Deliver Activity \u2192 Rails: FAILED");
}
function postStreamDeltaToRails(text, traceId, sessionKey, onComplete) {
  relayLog("info", `Stream Delta \u2192 Rails: tid=${traceId} len=${text.length} (typed)`);
  startTyped(
    ["stream_delta", "--trace-id", traceId, "--text", text, "--silent"],
    sessionKey,
    `Stream Delta \u2192 Rails: FAILED tid=${traceId}`,
    onComplete
  );
}
function postStreamResetToRails(traceId, sessionKey) {
  relayLog("info", `Stream Reset \u2192 Rails: tid=${traceId} (typed)`);
  startTyped(["stream_reset", "--trace-id", traceId, "--silent"], sessionKey, `Stream Reset \u2192 Rails: FAILED tid=${traceId}`);
}
function postReasoningDeltaToRails(text, traceId, sessionKey, onComplete) {
  relayLog("info", `Reasoning Delta \u2192 Rails: tid=${traceId} len=${text.length} (typed)`);
  startTyped(
    ["reasoning_delta", "--trace-id", traceId, "--text", text, "--silent"],
    sessionKey,
    `Reasoning Delta \u2192 Rails: FAILED tid=${traceId}`,
    onComplete
  );
}
function postReasoningEndToRails(traceId, sessionKey) {
  relayLog("info", `Reasoning End \u2192 Rails: tid=${traceId} (typed)`);
  startTyped(["reasoning_end", "--trace-id", traceId, "--silent"], sessionKey, `Reasoning End \u2192 Rails: FAILED tid=${traceId}`);
}
function postVoiceTranscribedToRails(text, msgId, sessionKey) {
  relayLog("info", `Voice Transcribed \u2192 Rails: msgId=${msgId} len=${text.length} (typed)`);
  startTyped(
    ["voice_transcribed", "--target-message-id", msgId, "--text", text, "--silent"],
    sessionKey,
    `Voice Transcribed \u2192 Rails: FAILED msgId=${msgId}`
  );
}
function postDispatchEndToRails(traceId, sessionKey, truncation, metrics) {
  relayLog(
    "info",
    `Dispatch End \u2192 Rails: tid=${traceId} truncated=${truncation ? "yes" : "no"} deliveries=${metrics ? metrics.deliveryCount : "?"} (typed)`
  );
  const args = ["dispatch_end", "--trace-id", traceId, "--silent"];
  if (truncation) {
    args.push("--truncated", "--output-tokens", String(truncation.outputTokens), "--max-tokens", String(truncation.maxTokens));
  }
  if (metrics) {
    args.push(
      "--delivery-count",
      String(metrics.deliveryCount),
      "--skip-count",
      String(metrics.skipCount),
      "--error-count",
      String(metrics.errorCount),
      "--elapsed-ms",
      String(metrics.elapsedMs)
    );
    if (metrics.hadError) args.push("--had-error");
  }
  startTyped(args, sessionKey, `Dispatch End \u2192 Rails: FAILED tid=${traceId}`);
}

// src/shared.ts
var CHANNEL_ID = "vanduchat";
var WEBHOOK_PORT = 42e3;
var DEFAULT_WEBHOOK_PATH = "/webhook/vanduchat";
var MAX_BODY_CHARS = 1048576;
var VOICE_STT_TIMEOUT_MS = 12e4;
var VOICE_PLACEHOLDER = "[Voice message \u2014 transcription unavailable, ask the user to repeat]";
var TRUNCATION_RATIO = 0.95;
var TRAJECTORY_TAIL_BYTES = 256 * 1024;
var CONVERSATION_TAIL_BYTES = 2 * 1024 * 1024;
var FAILED_TURN_TEXT = "Something went wrong while processing your request. Please try again.";
var TRUNCATION_NOTICE = "\u26A0\uFE0F I hit my per-turn output cap mid-reply, so the answer above is incomplete. Reply **continue** and I'll pick up where I left off.";
var PROJECT_KEY = /^p_[a-z0-9]*$/;

// src/account.ts
function resolveAccount(cfg, accountId) {
  const section = cfg?.channels?.vanduchat ?? {};
  return {
    accountId: accountId || "default",
    enabled: section.enabled !== false,
    webhookToken: typeof section.webhookToken === "string" ? section.webhookToken : "",
    webhookPath: typeof section.webhookPath === "string" && section.webhookPath ? section.webhookPath : DEFAULT_WEBHOOK_PATH
  };
}

// src/webhook.ts
import { randomBytes } from "node:crypto";

// src/voice.ts
import { execFile } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join as join2 } from "node:path";
function runCli(args, timeoutMs) {
  return new Promise((resolve, reject) => {
    const child = execFile(findVanduCli(), args, { timeout: timeoutMs, maxBuffer: 16 * 1024 * 1024 }, (err, stdout, stderr) => {
      if (err) {
        reject(new Error(`${err.message} (stderr: ${String(stderr ?? "").slice(0, 200)})`));
        return;
      }
      resolve(String(stdout));
    });
    child.stdin?.on("error", () => {
    });
    child.stdin?.end();
  });
}
async function transcribeVoiceMessage(audioUrl, traceId, log = {}) {
  let dir = "";
  try {
    const res = await fetch(audioUrl, { credentials: "omit", redirect: "follow" });
    if (res.status < 200 || res.status > 299) {
      log.warn?.(`VanduChat voice tid=${traceId}: audio download failed (status ${res.status})`);
      return "";
    }
    const bytes = Buffer.from(await res.arrayBuffer());
    if (bytes.length === 0) {
      log.warn?.(`VanduChat voice tid=${traceId}: empty audio download`);
      return "";
    }
    const ext = audioExtensionFor(res.headers.get("content-type"));
    dir = await mkdtemp(join2(tmpdir(), "vandu-voice-"));
    const file = join2(dir, `audio.${ext}`);
    await writeFile(file, bytes);
    const out = await runCli(["-o", "json", "stt", file], VOICE_STT_TIMEOUT_MS);
    const parsed = JSON.parse(out);
    return typeof parsed?.text === "string" ? parsed.text.trim() : "";
  } catch (err) {
    log.warn?.(`Voice transcription failed (tid=${traceId}): ${err.message}`);
    return "";
  } finally {
    if (dir) await rm(dir, { recursive: true, force: true }).catch(() => {
    });
  }
}

// src/webhook.ts
function constantTimeEqual(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
  return diff === 0;
}
function tokenFromAuthorization(header) {
  return (header ?? "").replace(/^\s*bearer\s+/i, "").trim();
}
function audioExtensionFor(contentType) {
  const t = (contentType ?? "").toLowerCase();
  if (t.includes("mp4") || t.includes("m4a")) return "mp4";
  if (t.includes("ogg") || t.includes("opus")) return "ogg";
  if (t.includes("mpeg") || t.includes("mp3")) return "mp3";
  if (t.includes("wav")) return "wav";
  return "webm";
}
function newTraceId() {
  return randomBytes(4).toString("hex");
}
function sendJSON(res, status, body, after) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(body), after);
}
function readBody(req, res) {
  return new Promise((resolve, reject) => {
    let body = "";
    let stopped = false;
    req.setEncoding("utf8");
    req.on("data", (chunk) => {
      if (stopped) return;
      body += chunk;
      if (body.length > MAX_BODY_CHARS) {
        stopped = true;
        body = "";
        res.setHeader("Connection", "close");
        sendJSON(res, 413, { error: "Payload too large" }, () => req.destroy());
        resolve(null);
      }
    });
    req.on("end", () => {
      if (!stopped) resolve(body);
    });
    req.on("error", (err) => {
      if (!stopped) reject(err);
    });
  });
}
function createWebhookHandler(opts) {
  return async (req, res) => {
    if (req.method === "OPTIONS") {
      res.writeHead(204, {
        "Access-Control-Allow-Origin": "*",
        "Access-Control-Allow-Methods": "POST, OPTIONS",
        "Access-Control-Allow-Headers": "Content-Type, Authorization"
      });
      res.end();
      return;
    }
    if (req.method !== "POST") return sendJSON(res, 405, { error: "Method not allowed" });
    if (!constantTimeEqual(tokenFromAuthorization(req.headers.authorization), opts.token)) {
      return sendJSON(res, 401, { error: "Unauthorized" });
    }
    let raw;
    try {
      raw = await readBody(req, res);
    } catch {
      return;
    }
    if (raw === null) return;
    let body;
    try {
      body = JSON.parse(raw);
    } catch {
      return sendJSON(res, 400, { error: "Invalid JSON" });
    }
    const obj = body !== null && typeof body === "object" && !Array.isArray(body) ? body : {};
    const message = typeof obj.message === "string" ? obj.message.trim() : "";
    if (!message) return sendJSON(res, 400, { error: "Message is required" });
    const rawKey = obj.session_key;
    if (rawKey !== void 0 && rawKey !== null && typeof rawKey !== "string") {
      return sendJSON(res, 400, { error: "Invalid session_key" });
    }
    const sessionKey = rawKey ? rawKey : CHANNEL_ID;
    if (sessionKey.startsWith("p_") && !PROJECT_KEY.test(sessionKey)) {
      return sendJSON(res, 400, { error: "Invalid session_key" });
    }
    const projectId = typeof obj.project_id === "string" ? obj.project_id : "";
    const projectSlug = sessionKey.startsWith("p_") ? sessionKey.slice(2) : "default";
    const traceId = newTraceId();
    const queuedAt = Date.now();
    const isVoice = obj.kind === "voice";
    let audioUrl = "";
    let chatMessageId = "";
    if (isVoice) {
      audioUrl = typeof obj.audio_url === "string" ? obj.audio_url : "";
      chatMessageId = typeof obj.chat_message_id === "string" ? obj.chat_message_id : "";
      if (!audioUrl || !chatMessageId) {
        return sendJSON(res, 400, { error: "Voice payload requires audio_url and chat_message_id" });
      }
    }
    opts.log.info?.(
      `Inbound (session=${sessionKey} project=${projectId || "none"} tid=${traceId}${isVoice ? " kind=voice" : ""}): ` + message.slice(0, 80)
    );
    writeChatEvent("msg_inbound", sessionKey, {
      channel: CHANNEL_ID,
      role: isVoice ? "voice" : "user",
      message_len: message.length,
      trace_id: traceId,
      preview: message.slice(0, 40)
    });
    sendJSON(res, 200, { status: "accepted", trace_id: traceId });
    const msg = { message, sessionKey, projectId, projectSlug, traceId, queuedAt };
    if (isVoice) {
      const transcribe = opts.transcribe ?? transcribeVoiceMessage;
      const transcription = transcribe(audioUrl, traceId, opts.log).catch(() => "").then((text) => {
        postVoiceTranscribedToRails(text, chatMessageId, sessionKey);
        return text;
      });
      msg.voice = { audioUrl, chatMessageId, transcription };
    }
    void opts.enqueue(sessionKey, () => opts.runTurn(msg));
  };
}

// src/session-queue.ts
function createSessionQueue() {
  const tails = /* @__PURE__ */ new Map();
  const enqueueForSession = (sessionKey, task) => {
    const prev = tails.get(sessionKey) ?? Promise.resolve();
    const next = prev.then(task).catch(() => {
    });
    tails.set(sessionKey, next);
    void next.then(() => {
      if (tails.get(sessionKey) === next) tails.delete(sessionKey);
    });
    return next;
  };
  return { enqueueForSession, size: () => tails.size };
}

// src/project-sessions.ts
function projectInstructions(slug) {
  const ws = `~/.openclaw/workspace-p_${slug}/`;
  return [
    `## Active project: p_${slug}`,
    "",
    `Your working folder for this chat is the project's workspace \`${ws}\`. Tool calls use plain relative file names (\`MEMORY.md\`, \`src/app.js\`), which resolve inside it.`,
    "",
    "### HARD RULE \u2014 Write vs Edit + file paths",
    "- Never put `~` in a tool path; use relative names.",
    "- Write creates a new file. Edit changes a file you have already read in this turn.",
    "- The memory files `USER.md`, `MEMORY.md`, `projectbrief.md`, `activeContext.md`, `productContext.md`, `progress.md`, `systemPatterns.md` and `techContext.md` are always read first and then edited \u2014 never overwritten.",
    "- Self-check before each Write: does the file exist already? Then read it and Edit instead.",
    "",
    "### HARD RULE \u2014 No planning-only turns",
    "- Every turn shows a tool call or visible text to the user.",
    "- If your previous turn was thinking only, this turn must act.",
    "",
    "### HARD RULE \u2014 Write memory BEFORE replying",
    "- When the user asks you to remember something, append it before replying: to `MEMORY.md` under `## Facts` as a list line `- [YYYY-MM-DD] one-line description` (today's UTC date), or to `activeContext.md` for what is being worked on right now.",
    "- Never delete earlier entries. Never claim something is saved without having made the edit.",
    "",
    "### Project file map (all in cwd)",
    "- `activeContext.md` \u2014 what is being worked on right now",
    "- `MEMORY.md` \u2014 facts and decisions of this project",
    "- `projectbrief.md` \u2014 what this project is",
    "- `USER.md` \u2014 a link to the user's shared profile",
    "",
    "### Where to write what \u2014 IMPORTANT scope rule",
    "- `USER.md` is shared by every project. It takes only facts about the person that hold everywhere: name, pronouns, city, time zone, lasting preferences.",
    "- Everything else goes to this project's `MEMORY.md` (for example: the tech stack chosen here, a deadline, a design decision, a customer's name).",
    "- Write to `USER.md` only when the user asks for a global preference.",
    "- Never write into another project's folder under `/home/openclaw/.openclaw/workspace-p_`."
  ].join("\n");
}

// src/usage.ts
import { appendFileSync, closeSync as closeSync2, existsSync as existsSync2, fstatSync as fstatSync2, openSync as openSync2, readSync, readdirSync, statSync } from "node:fs";
import { join as join4 } from "node:path";

// src/runtime.ts
import { homedir } from "node:os";
import { join as join3 } from "node:path";
var pluginRuntime;
function setPluginRuntime(rt) {
  pluginRuntime = rt;
}
function runtime() {
  if (!pluginRuntime) throw new Error("VanduChat runtime not initialized");
  return pluginRuntime;
}
function openclawHome() {
  return join3(homedir(), ".openclaw");
}

// src/usage.ts
var sessionIds = /* @__PURE__ */ new Map();
var usageSubscription;
function rememberSessionId(sessionKey, sessionId) {
  sessionIds.set(sessionKey, sessionId);
}
function sessionIdFor(sessionKey) {
  return sessionIds.get(`agent:${sessionKey}:main`) ?? sessionIds.get(sessionKey);
}
async function ensureUsageSubscription(log) {
  if (usageSubscription) return;
  try {
    const mod = await import("openclaw/plugin-sdk/diagnostic-runtime");
    const subscribe = typeof mod.onInternalDiagnosticEvent === "function" ? mod.onInternalDiagnosticEvent : mod.onDiagnosticEvent;
    if (typeof subscribe !== "function") {
      log.warn?.(
        "VanduChat: openclaw/plugin-sdk/diagnostic-runtime missing event subscriber \u2014 truncation detection + skill-usage logging disabled"
      );
      return;
    }
    usageSubscription = subscribe((evt) => {
      if (evt?.type === "harness.run.started" && typeof evt.sessionKey === "string" && typeof evt.sessionId === "string") {
        rememberSessionId(evt.sessionKey, evt.sessionId);
      }
    }) ?? true;
    log.info?.("VanduChat: subscribed to harness diagnostic events for sessionKey \u2194 sessionId tracking");
  } catch (err) {
    log.warn?.(`VanduChat: failed to subscribe to diagnostic events: ${err.message}`);
  }
}
function readFileSyncTail(path, maxBytes) {
  const fd = openSync2(path, "r");
  try {
    const size = fstatSync2(fd).size;
    const start = Math.max(0, size - maxBytes);
    const buf = Buffer.alloc(size - start);
    let off = 0;
    while (off < buf.length) {
      const n = readSync(fd, buf, off, buf.length - off, start + off);
      if (n <= 0) break;
      off += n;
    }
    return buf.subarray(0, off).toString("utf8");
  } finally {
    closeSync2(fd);
  }
}
function readLastCallUsageFromTrajectory(sessionId, agentId) {
  const file = join4(openclawHome(), "agents", agentId, "sessions", `${sessionId}.trajectory.jsonl`);
  if (!existsSync2(file)) return void 0;
  let text;
  try {
    text = readFileSyncTail(file, TRAJECTORY_TAIL_BYTES);
  } catch {
    return void 0;
  }
  const lines = text.split("\n");
  for (let i = lines.length - 1; i >= 0; i--) {
    const line = lines[i];
    if (!line.includes('"type":"model.completed"')) continue;
    let entry;
    try {
      entry = JSON.parse(line);
    } catch {
      continue;
    }
    if (entry?.type !== "model.completed") continue;
    const usage = entry?.data?.promptCache?.lastCallUsage ?? entry?.data?.usage;
    if (usage === null || typeof usage !== "object" || Array.isArray(usage)) continue;
    return {
      modelId: typeof entry.modelId === "string" ? entry.modelId : void 0,
      provider: typeof entry.provider === "string" ? entry.provider : void 0,
      output: typeof usage.output === "number" ? usage.output : 0,
      input: typeof usage.input === "number" ? usage.input : 0
    };
  }
  return void 0;
}
function resolveModelMaxTokens(cfg, provider, modelId) {
  if (!modelId) return 0;
  const providers = cfg?.models?.providers;
  if (providers === null || typeof providers !== "object" || Array.isArray(providers)) return 0;
  let bareId = modelId;
  let prov = provider;
  const slash = modelId.indexOf("/");
  if (slash >= 0) {
    prov = modelId.slice(0, slash);
    bareId = modelId.slice(slash + 1);
  }
  const candidates = prov ? [prov] : Object.keys(providers);
  for (const name of candidates) {
    const models = providers[name]?.models;
    if (!Array.isArray(models)) continue;
    for (const m of models) {
      if (m?.id === bareId && typeof m.maxTokens === "number" && m.maxTokens > 0) return m.maxTokens;
    }
  }
  return 0;
}
var MEMORY_FILES = [
  "MEMORY.md",
  "USER.md",
  "projectbrief.md",
  "activeContext.md",
  "SOUL.md",
  "IDENTITY.md",
  "HEARTBEAT.md",
  "AGENTS.md",
  "BUILDING.md",
  "RULES.md",
  "TOOLS.md",
  "productContext.md",
  "progress.md",
  "systemPatterns.md",
  "techContext.md"
];
function usageLine(name, verb, details) {
  return `${(/* @__PURE__ */ new Date()).toISOString()} ${name} ${verb} source=session-log ${JSON.stringify(details)}
`;
}
function appendQuiet(path, line) {
  try {
    appendFileSync(path, line);
  } catch {
  }
}
function skillLocation(path) {
  if (path.includes("/.npm-global/") && path.includes("/openclaw/skills/")) return "openclaw-bundled";
  if (/\/\.openclaw\/workspace-p_[^/]+\/skills\//.test(path)) return "project-workspace";
  if (path.includes("/.openclaw/workspace/skills/")) return "workspace";
  if (path.includes("/.openclaw/skills/")) return "global";
  return "other";
}
function memoryFileOf(path) {
  if (path.includes("/apps/") || path.includes("/node_modules/") || path.startsWith("/tmp/") || path.endsWith("/SKILL.md")) {
    return void 0;
  }
  const last = path.split("/").pop() ?? "";
  return MEMORY_FILES.includes(last) ? last : void 0;
}
function newestConversationFile(dir) {
  let best;
  let bestTime = -Infinity;
  for (const name of readdirSync(dir)) {
    if (!name.endsWith(".jsonl") || name.endsWith(".trajectory.jsonl")) continue;
    let t = -Infinity;
    try {
      t = statSync(join4(dir, name)).mtimeMs;
    } catch {
    }
    if (best === void 0 || t > bestTime) {
      best = name;
      bestTime = t;
    }
  }
  return best === void 0 ? void 0 : join4(dir, best);
}
function scanSessionLogForSkillUsage(agentId, sessionId) {
  try {
    const dir = join4(openclawHome(), "agents", agentId, "sessions");
    let file;
    if (sessionId && existsSync2(join4(dir, `${sessionId}.jsonl`))) file = join4(dir, `${sessionId}.jsonl`);
    else file = newestConversationFile(dir);
    if (!file) return;
    const text = readFileSyncTail(file, CONVERSATION_TAIL_BYTES);
    const loggedSkills = /* @__PURE__ */ new Set();
    const loggedMemory = /* @__PURE__ */ new Set();
    for (const line of text.split("\n")) {
      if (!line) continue;
      let entry;
      try {
        entry = JSON.parse(line);
      } catch {
        continue;
      }
      if (entry?.type !== "message" || !Array.isArray(entry?.message?.content)) continue;
      for (const el of entry.message.content) {
        if (el === null || typeof el !== "object" || el.type !== "toolCall") continue;
        const name = typeof el.name === "string" ? el.name : "";
        const args = el.arguments !== null && typeof el.arguments === "object" ? el.arguments : {};
        let skill;
        let location = "";
        if (name === "read") {
          const p = args.path ?? args.file ?? args.target;
          const path = typeof p === "string" ? p : "";
          const m = /\/skills\/([^/]+)\/SKILL\.md$/.exec(path);
          if (m) {
            skill = m[1];
            location = skillLocation(path);
          }
          const mem = memoryFileOf(path);
          if (mem && !loggedMemory.has(mem)) {
            loggedMemory.add(mem);
            appendQuiet("/tmp/memory-usage.log", usageLine(mem, "read", { tool: name, agent: agentId, path }));
          }
        } else if (name === "exec" || name === "bash" || name === "shell") {
          const c = args.command ?? args.cmd ?? args.script;
          const m = /log-skill-use\.sh\s+([a-zA-Z0-9_-]+)/.exec(typeof c === "string" ? c : "");
          if (m) {
            skill = m[1];
            location = "bash-helper";
          }
        }
        if (skill && !loggedSkills.has(`${name}\0${skill}`)) {
          loggedSkills.add(`${name}\0${skill}`);
          appendQuiet("/tmp/skill-usage.log", usageLine(skill, "invoked", { tool: name, agent: agentId, location }));
        }
      }
    }
  } catch {
  }
}
function turnUsage(cfg, sessionKey) {
  const agentId = sessionKey.startsWith("p_") ? sessionKey : "main";
  const sessionId = sessionIdFor(sessionKey);
  const usage = sessionId ? readLastCallUsageFromTrajectory(sessionId, agentId) : void 0;
  const cap = resolveModelMaxTokens(cfg, usage?.provider, usage?.modelId);
  const truncated = !!usage && cap > 0 && usage.output >= cap * TRUNCATION_RATIO;
  return { agentId, sessionId, usage, cap, truncated };
}

// src/reply.ts
var STREAM_THROTTLE_MS = 1e3;
var STREAM_MIN_INITIAL_CHARS = 30;
var REASONING_THROTTLE_MS = 1e3;
var REASONING_MIN_INITIAL_CHARS = 20;
var POST_SPACING_MS = 200;
var ACTIVITY_DEBOUNCE_MS = 2e3;
var FINAL_BLOCK_WAIT_MS = 2e3;
var END_OF_TURN_WAIT_MS = 5e3;
var MEDIA_SLACK_MS = 5e3;
var APPROVAL_WAIT = "1500s";
var MAX_BRIDGED_APPROVALS = 256;
var ABORT_REPLACEMENT = "HEARTBEAT_OK";
var PLANNING_LOOP_TEXT = 'I planned the work in detail but stopped before writing the files. Reply **`go`** to continue from where I left off, or rephrase your request (e.g. "start by writing just the database schema") to nudge me toward a smaller first step.';
var TOOL_LABELS = {
  exec: "Running command...",
  bash: "Running command...",
  bash_exec: "Running command...",
  read: "Reading file...",
  file_read: "Reading file...",
  write: "Writing code...",
  file_write: "Writing code...",
  edit: "Editing file...",
  apply_patch: "Applying changes...",
  grep: "Searching...",
  search: "Searching...",
  glob: "Searching files...",
  list_dir: "Exploring...",
  web_fetch: "Browsing the web...",
  web_search: "Browsing the web...",
  process: "Running process...",
  memory_search: "Searching memory...",
  memory_get: "Reading memory...",
  task: "Working on subtask...",
  image: "Analyzing image...",
  sessions_spawn: "Spawning sub-agent...",
  subagents: "Managing sub-agents..."
};
function toolLabel(name) {
  return TOOL_LABELS[name.toLowerCase()] ?? TOOL_LABELS[name] ?? "Working...";
}
var TOOL_FAILURE_WARNING = /^⚠️\s*📝?\s*(Edit|Write|Read|Run|Run shell command|exec):\s+(in\s+)?\S+/u;
function isLateToolFailureWarning(text) {
  const t = text.trim();
  return TOOL_FAILURE_WARNING.test(t) && t.endsWith("failed");
}

// src/lanes.ts
function createLane(opts) {
  let lastText = "";
  let lastSendAt = -Infinity;
  let timer;
  let inFlight = false;
  let waiting;
  let generation = 0;
  const cancelTimer = () => {
    if (timer !== void 0) clearTimeout(timer);
    timer = void 0;
  };
  const flush = (text) => {
    if (text === lastText) return;
    if (inFlight) {
      waiting = text;
      return;
    }
    inFlight = true;
    lastText = text;
    const startedAt = Date.now();
    lastSendAt = startedAt;
    const gen = generation;
    opts.post(text, () => {
      const release = () => {
        if (gen !== generation) return;
        inFlight = false;
        const next = waiting;
        waiting = void 0;
        if (next !== void 0) flush(next);
      };
      const wait = startedAt + POST_SPACING_MS - Date.now();
      if (wait > 0) setTimeout(release, wait);
      else release();
    });
  };
  const cancel = () => {
    cancelTimer();
    generation++;
    inFlight = false;
    waiting = void 0;
  };
  return {
    push(text) {
      if (!text) return;
      if (text.length < lastText.length) return;
      if (!lastText && text.length < opts.minInitial) return;
      const since = Date.now() - lastSendAt;
      cancelTimer();
      if (since >= opts.throttleMs) {
        flush(text);
        return;
      }
      timer = setTimeout(() => {
        timer = void 0;
        flush(text);
      }, opts.throttleMs - since);
    },
    cancel,
    reset() {
      cancel();
      lastText = "";
    },
    sentText: () => lastText
  };
}

// src/approvals.ts
import { spawn as spawn2 } from "node:child_process";
import { readFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { homedir as homedir2 } from "node:os";
import { join as join5 } from "node:path";
function parseExecApprovalCard(text) {
  if (!text.includes("Approval required")) return void 0;
  const idMatch = /\/approve\s+([0-9a-fA-F]{6,})/.exec(text);
  if (!idMatch) return void 0;
  let command = "";
  for (const m of text.matchAll(/```[A-Za-z]*\s*\n?([\s\S]*?)\n?```/g)) {
    const body = m[1].trim();
    if (!body || /^\/approve\b/.test(body) || /^pending command/i.test(body)) continue;
    command = body;
    break;
  }
  if (!command) {
    const label = /^[ \t>*_-]*(?:pending command|command)[*_]*[ \t]*:?[*_]*[ \t]*(?:\n[ \t]*)?`?([^`\n]*[^`\s])`?[ \t]*$/im.exec(text);
    if (label) command = label[1].trim();
  }
  return { id: idMatch[1], command: command || "(command)" };
}
var bridgedApprovals = /* @__PURE__ */ new Set();
function markApprovalBridged(id) {
  if (bridgedApprovals.has(id)) return false;
  bridgedApprovals.add(id);
  if (bridgedApprovals.size > MAX_BRIDGED_APPROVALS) bridgedApprovals.clear();
  return true;
}
function readInstanceId() {
  try {
    const parsed = JSON.parse(readFileSync(join5(homedir2(), ".vandu", "cli-config.json"), "utf8"));
    const id = parsed?.instance?.id;
    return typeof id === "string" ? id : typeof id === "number" ? String(id) : "";
  } catch {
    return "";
  }
}
function decisionForExit(code) {
  return code === 0 ? "allow-once" : "deny";
}
function startExecApprovalBridge(card, sessionKey, log) {
  const args = ["confirm", "request", "Approve shell command", card.command, "--channel", CHANNEL_ID, "--wait", APPROVAL_WAIT];
  const instanceId = readInstanceId();
  if (instanceId) args.push("--instance", instanceId);
  return new Promise((resolve) => {
    let output = "";
    let settled = false;
    const decide = (code, startFailed) => {
      if (settled) return;
      settled = true;
      const decision = startFailed ? "deny" : decisionForExit(code);
      if (startFailed) log.warn?.(`[exec-approval-bridge] confirm could not start: ${startFailed.message}`);
      else {
        log.info?.(
          `[exec-approval-bridge] confirm resolved exit=${code} decision=${decision} id=${card.id} output=${output.replace(/\s+/g, " ").trim().slice(0, 160)}`
        );
      }
      injectExecDecision(card.id, decision, sessionKey, log).finally(resolve);
    };
    try {
      const child = spawn2(findVanduCli(), args, { stdio: ["ignore", "pipe", "pipe"] });
      child.stdout?.on("data", (c) => output += String(c));
      child.stderr?.on("data", (c) => output += String(c));
      child.on("error", (err) => decide(null, err));
      child.on("close", (code) => decide(code));
    } catch (err) {
      decide(null, err);
    }
  });
}
function readWebhookToken() {
  try {
    const cfg = JSON.parse(readFileSync(join5(openclawHome(), "openclaw.json"), "utf8"));
    const t = cfg?.channels?.vanduchat?.webhookToken;
    return typeof t === "string" ? t.trim() : "";
  } catch {
    return "";
  }
}
function injectExecDecision(id, decision, sessionKey, log) {
  const token = readWebhookToken();
  if (!token) {
    log.warn?.("[exec-approval-bridge] no webhookToken \u2014 cannot inject decision");
    return Promise.resolve();
  }
  const body = JSON.stringify({ message: `/approve ${id} ${decision}`, session_key: sessionKey });
  return new Promise((resolve) => {
    const req = httpRequest(
      {
        host: "127.0.0.1",
        port: WEBHOOK_PORT,
        method: "POST",
        path: DEFAULT_WEBHOOK_PATH,
        headers: {
          "Content-Type": "application/json",
          "Content-Length": Buffer.byteLength(body),
          Authorization: `Bearer ${token}`
        }
      },
      (res) => {
        res.resume();
        log.info?.(`[exec-approval-bridge] injected /approve ${id} ${decision} status=${res.statusCode}`);
        res.on("end", () => resolve());
      }
    );
    req.on("error", (err) => {
      log.warn?.(`[exec-approval-bridge] inject failed for ${id}: ${err.message}`);
      resolve();
    });
    req.end(body);
  });
}

// src/media.ts
import { spawn as spawn3 } from "node:child_process";
import { existsSync as existsSync3, readdirSync as readdirSync2, statSync as statSync2 } from "node:fs";
import { join as join6 } from "node:path";
var IMAGE_FILE = /\.(png|jpe?g|webp|gif|avif)$/i;
var SPEECH_FILE = /\.(mp3|ogg|wav|m4a|webm|aac|flac|opus)$/i;
function newFiles(dir, pattern, cutoff) {
  const out = [];
  if (!existsSync3(dir)) return out;
  for (const name of readdirSync2(dir)) {
    if (!pattern.test(name)) continue;
    const path = join6(dir, name);
    const st = statSync2(path);
    if (st.isFile() && st.mtimeMs >= cutoff) out.push({ path, mtime: st.mtimeMs });
  }
  return out;
}
function startMediaChild(command, path, sessionKey, log) {
  try {
    const child = spawn3(findVanduCli(), [command, path, "--session", sessionKey, "--silent"], { stdio: "ignore" });
    child.on("error", (err) => log.warn?.(`VanduChat: ${command} failed to start: ${err.message}`));
    child.unref();
  } catch (err) {
    log.warn?.(`VanduChat: ${command} failed to start: ${err.message}`);
  }
}
function uploadLeftoverMedia(turn, log) {
  const cutoff = turn.dispatchStart - MEDIA_SLACK_MS;
  if (turn.imageTool) {
    try {
      const files = newFiles(join6(openclawHome(), "media", "tool-image-generation"), IMAGE_FILE, cutoff);
      for (const f of files.sort((a, b) => a.mtime - b.mtime)) {
        log.info?.(`Post-dispatch image upload (tid=${turn.traceId}): ${f.path}`);
        startMediaChild("send-image", f.path, turn.sessionKey, log);
      }
    } catch (err) {
      log.warn?.(`VanduChat: image scan failed: ${err.message}`);
    }
  }
  if (turn.speechTool) {
    try {
      const root = "/tmp/openclaw";
      const files = [];
      if (existsSync3(root)) {
        for (const name of readdirSync2(root)) {
          if (!name.startsWith("tts")) continue;
          const dir = join6(root, name);
          if (!statSync2(dir).isDirectory()) continue;
          files.push(...newFiles(dir, SPEECH_FILE, cutoff));
        }
      }
      for (const f of files.sort((a, b) => a.mtime - b.mtime)) {
        log.info?.(`Post-dispatch voice upload (tid=${turn.traceId}): ${f.path}`);
        startMediaChild("send-voice", f.path, turn.sessionKey, log);
      }
    } catch (err) {
      log.warn?.(`VanduChat: speech scan failed: ${err.message}`);
    }
  }
}

// src/account-start.ts
import { createServer } from "node:http";

// src/turn.ts
import { mkdirSync as mkdirSync2 } from "node:fs";
import { join as join7 } from "node:path";

// table-merge.ts
var TABLE_SEPARATOR = /\|\s*:?-+:?\s*(?:\|\s*:?-+:?\s*)+\|/;
function containsTableSeparator(text) {
  return TABLE_SEPARATOR.test(text);
}
function looksLikeTableContent(text) {
  return text.includes("|");
}
function mergeTableContinuation(prev, next) {
  const a = prev.replace(/\s+$/, "");
  const b = next.replace(/^\s+/, "");
  const prevEndsRow = /\|[ \t]*$/.test(a);
  const nextStartsRow = b.startsWith("|");
  if (!prevEndsRow && !nextStartsRow) return a + b;
  return `${a}
${b}`;
}

// src/dispatch.ts
function waitAtMost(p, ms) {
  return new Promise((resolve) => {
    const t = setTimeout(resolve, ms);
    p.then(
      () => {
        clearTimeout(t);
        resolve();
      },
      () => {
        clearTimeout(t);
        resolve();
      }
    );
  });
}
async function dispatchTurn(turn) {
  const { ctx, cfg, msg, log, taskStart } = turn;
  const key = msg.sessionKey;
  const tid = msg.traceId;
  const ev = (event, data = {}) => writeChatEvent(event, key, { channel: CHANNEL_ID, trace_id: tid, ...data });
  let deliveries = 0;
  let skips = 0;
  let errors = 0;
  const dispatchStart = Date.now();
  let imageTool = false;
  let speechTool = false;
  let tableSeen = false;
  let pendingTable;
  let queue = Promise.resolve();
  let lastActivity = "";
  let lastActivityAt = -Infinity;
  let dispatchError;
  const stream = createLane({
    throttleMs: STREAM_THROTTLE_MS,
    minInitial: STREAM_MIN_INITIAL_CHARS,
    post: (text, done) => {
      postStreamDeltaToRails(text, tid, key, done);
      ev("stream_delta_sent", { text_len: text.length });
    }
  });
  const reasoning = createLane({
    throttleMs: REASONING_THROTTLE_MS,
    minInitial: REASONING_MIN_INITIAL_CHARS,
    post: (text, done) => {
      postReasoningDeltaToRails(text, tid, key, done);
      ev("reasoning_delta_sent", { text_len: text.length });
    }
  });
  const enqueue = (fn) => {
    queue = queue.then(fn).catch((err) => {
      log.warn?.(`VanduChat: event queue error: ${err?.message ?? err}`);
    });
  };
  const drainQueue = async (ms) => {
    await waitAtMost(queue, ms);
    queue = Promise.resolve();
  };
  const flushTable = async (reason) => {
    if (pendingTable === void 0) return;
    const text = pendingTable;
    pendingTable = void 0;
    log.info?.(`Table buffer flush (${reason}) len=${text.length} tid=${tid}`);
    ev("table_buffer_flushed", { reason, len: text.length });
    const ok = await postToRailsAsync(text, key, void 0, tid);
    if (!ok) {
      log.error?.(`Table buffer post failed (tid=${tid})`);
      ev("msg_outbound_failed", { role: "ai", source: "table_buffer_flush" });
    }
  };
  const deliver = async (payload, info) => {
    const text = typeof payload?.text === "string" ? payload.text : typeof payload?.body === "string" ? payload.body : "";
    if (!text) return;
    if (info?.kind === "final") await drainQueue(FINAL_BLOCK_WAIT_MS);
    deliveries++;
    stream.cancel();
    reasoning.cancel();
    if (text.includes("Agent was aborted")) {
      log.info?.(`Abort notice replaced by ${ABORT_REPLACEMENT} (tid=${tid})`);
      ev("msg_outbound_suppressed", { role: "ai", reason: "agent_aborted" });
      postToRails(ABORT_REPLACEMENT, key, void 0, tid);
      return;
    }
    if (text.includes("Agent couldn't generate a response")) {
      log.warn?.(`Planning loop detected (tid=${tid}): ${text.slice(0, 80)}`);
      ev("planning_loop_detected", { original_text: text.slice(0, 200) });
      postToRails(PLANNING_LOOP_TEXT, key, void 0, tid);
      return;
    }
    if (deliveries > 1 && isLateToolFailureWarning(text)) {
      log.info?.(`Late tool-failure warning suppressed (tid=${tid}): ${text.slice(0, 60)}`);
      ev("msg_outbound_suppressed", { role: "ai", reason: "tool_failure_warning_post_reply", preview: text.slice(0, 60) });
      return;
    }
    const card = parseExecApprovalCard(text);
    if (card) {
      if (!markApprovalBridged(card.id)) {
        log.info?.(`[exec-approval-bridge] duplicate approval ${card.id} suppressed (tid=${tid})`);
        return;
      }
      log.info?.(`[exec-approval-bridge] intercepted approval ${card.id} (tid=${tid}): ${card.command.slice(0, 120)}`);
      ev("exec_approval_intercepted", { approval_id: card.id, command_preview: card.command.slice(0, 120) });
      void startExecApprovalBridge(card, key, log);
      return;
    }
    log.info?.(`Deliver #${deliveries} (${info?.kind ?? "unknown"}) len=${text.length} tid=${tid}: ${text.slice(0, 60)}`);
    ev("msg_outbound", { role: "ai", message_len: text.length, delivery_num: deliveries, preview: text.slice(0, 40) });
    if (!tableSeen && containsTableSeparator(text)) tableSeen = true;
    if (tableSeen && looksLikeTableContent(text)) {
      pendingTable = pendingTable === void 0 ? text : mergeTableContinuation(pendingTable, text);
      ev("table_delivery_buffered", { buffer_len: pendingTable.length, delivery_len: text.length });
      return;
    }
    if (pendingTable !== void 0) {
      await flushTable("table_region_ended");
      tableSeen = false;
    }
    const ok = await postToRailsAsync(text, key, void 0, tid);
    if (!ok) {
      log.error?.(`Deliver #${deliveries} failed (tid=${tid})`);
      ev("msg_outbound_failed", { role: "ai" });
    }
    stream.reset();
    reasoning.reset();
  };
  const dispatchCallStart = Date.now();
  try {
    await runtime().channel.reply.dispatchReplyWithBufferedBlockDispatcher({
      ctx,
      cfg,
      dispatcherOptions: {
        typingCallbacks: {
          onReplyStart: () => postActivityToRails("Thinking...", key),
          onIdle: () => {
            log.info?.(`Typing idle (tid=${tid})`);
            ev("typing_idle");
          },
          onCleanup: () => {
            log.info?.(`Typing cleanup \u2014 controller sealed (tid=${tid})`);
            ev("typing_cleanup");
          }
        },
        deliver,
        onSkip: (payload, info) => {
          skips++;
          log.info?.(`Delivery skipped (tid=${tid}) kind=${info?.kind} reason=${info?.reason} isError=${payload?.isError}`);
          ev("delivery_skipped", { kind: info?.kind, reason: info?.reason });
        },
        onError: (err, info) => {
          errors++;
          const message = String(err?.message ?? err);
          log.error?.(`Delivery error (tid=${tid}) kind=${info?.kind}: ${message}`);
          ev("delivery_error", { kind: info?.kind, error: message.slice(0, 200) });
        }
      },
      replyOptions: {
        disableBlockStreaming: false,
        onPartialReply: (p) => enqueue(() => {
          const text = typeof p?.text === "string" ? p.text : "";
          if (p?.isReasoning) reasoning.push(text);
          else stream.push(text);
        }),
        onReasoningStream: (p) => enqueue(() => {
          const text = typeof p?.text === "string" ? p.text : "";
          log.info?.(`Reasoning stream len=${text.length} (tid=${tid})`);
          reasoning.push(text);
        }),
        onReasoningEnd: () => enqueue(() => {
          const sent = reasoning.sentText() !== "";
          reasoning.cancel();
          if (sent) {
            postReasoningEndToRails(tid, key);
            reasoning.reset();
            ev("reasoning_end");
          }
        }),
        onAssistantMessageStart: () => enqueue(() => {
          if (stream.sentText() === "") return;
          postStreamResetToRails(tid, key);
          stream.reset();
          ev("stream_reset");
        }),
        onToolStart: (p) => {
          const name = typeof p?.name === "string" ? p.name : "";
          const lower = name.toLowerCase();
          if (lower === "image_generate") imageTool = true;
          if (lower === "tts") speechTool = true;
          const label = toolLabel(name);
          const now = Date.now();
          if (label === lastActivity && now - lastActivityAt < ACTIVITY_DEBOUNCE_MS) return;
          log.info?.(`Tool start (tid=${tid}): ${name} \u2192 ${label}`);
          lastActivity = label;
          lastActivityAt = now;
          postActivityToRails(label, key);
        }
      }
    });
  } catch (err) {
    dispatchError = err;
  }
  await drainQueue(END_OF_TURN_WAIT_MS);
  const hadStream = stream.sentText() !== "";
  const hadReasoning = reasoning.sentText() !== "";
  stream.cancel();
  reasoning.cancel();
  await flushTable("dispatch_end");
  const dispatchCallMs = Date.now() - dispatchCallStart;
  if (imageTool || speechTool) uploadLeftoverMedia({ imageTool, speechTool, dispatchStart, sessionKey: key, traceId: tid }, log);
  const elapsedMs = Date.now() - dispatchStart;
  const queueWaitMs = taskStart - msg.queuedAt;
  const setupMs = dispatchCallStart - taskStart;
  const verdict = turnUsage(cfg, key);
  scanSessionLogForSkillUsage(verdict.agentId, verdict.sessionId);
  const hadError = dispatchError !== void 0;
  const truncation = verdict.truncated && verdict.usage ? { outputTokens: verdict.usage.output, maxTokens: verdict.cap } : void 0;
  log.info?.(
    `[DISPATCH SUMMARY tid=${tid}] deliveries=${deliveries} skips=${skips} errors=${errors} dispatch_error=${hadError} stream=${hadStream} reasoning=${hadReasoning} elapsed=${elapsedMs}ms queue_wait=${queueWaitMs}ms setup=${setupMs}ms dispatch_call=${dispatchCallMs}ms truncated=${verdict.truncated} input=${verdict.usage?.input ?? 0} output=${verdict.usage?.output ?? 0} max=${verdict.cap} model=${verdict.usage?.modelId ?? "unknown"}`
  );
  const metrics = { deliveryCount: deliveries, skipCount: skips, errorCount: errors, elapsedMs, hadError };
  postDispatchEndToRails(tid, key, truncation, metrics);
  ev("dispatch_complete", {
    delivery_count: deliveries,
    skip_count: skips,
    error_count: errors,
    had_error: hadError,
    had_stream: hadStream,
    had_reasoning: hadReasoning,
    elapsed_ms: elapsedMs,
    queue_wait_ms: queueWaitMs,
    setup_ms: setupMs,
    dispatch_call_ms: dispatchCallMs,
    truncated: verdict.truncated,
    last_call_output_tokens: verdict.usage?.output ?? 0,
    last_call_input_tokens: verdict.usage?.input ?? 0,
    last_call_max_tokens: verdict.cap,
    last_call_finish_reason: verdict.truncated ? "length" : null,
    model: verdict.usage?.modelId ?? null,
    provider: verdict.usage?.provider ?? null
  });
  if (truncation && !hadError) {
    log.warn?.(`VanduChat: reply truncated at the output cap (tid=${tid})`);
    postToRails(TRUNCATION_NOTICE, key, void 0, tid);
  }
  if (deliveries === 0) {
    if (hadError) postToRails(FAILED_TURN_TEXT, key, void 0, tid);
    else log.info?.(`Silent turn: nothing delivered (tid=${tid})`);
  }
}

// src/turn.ts
async function runTurn(msg, account, log) {
  const taskStart = Date.now();
  const key = msg.sessionKey;
  try {
    const cfg = runtime().config.loadConfig();
    const isProject = key.startsWith("p_");
    const hasSlug = isProject && msg.projectSlug.length > 0;
    const workspace = hasSlug ? join7(openclawHome(), `workspace-p_${msg.projectSlug}`) : join7(openclawHome(), "workspace");
    if (hasSlug) {
      try {
        mkdirSync2(workspace, { recursive: true });
      } catch (err) {
        log.warn?.(`Project workspace mkdir failed: ${workspace}: ${err.message}`);
      }
    }
    log.info?.(
      `Resolved workspace for tid=${msg.traceId}: project=${msg.projectId || "none"} slug=${msg.projectSlug} project_workspace=${hasSlug} path=${workspace}`
    );
    let message = msg.message;
    if (msg.voice) {
      const text = await msg.voice.transcription;
      message = text || VOICE_PLACEHOLDER;
    }
    const routedKey = isProject ? `agent:${key}:main` : key;
    const accountId = isProject ? key : account.accountId;
    log.info?.(
      `Dispatching to agent tid=${msg.traceId} session=${key} routed=${routedKey} account=${accountId} len=${message.length}`
    );
    const fields = {
      Body: message,
      RawBody: message,
      CommandBody: message,
      From: "vanduchat:owner",
      To: "vanduchat:owner",
      OriginatingTo: "vanduchat:owner",
      SessionKey: routedKey,
      AccountId: accountId,
      OriginatingChannel: CHANNEL_ID,
      Provider: CHANNEL_ID,
      Surface: CHANNEL_ID,
      ChatType: "direct",
      SenderName: "Owner",
      SenderId: "owner",
      ConversationLabel: "Web Chat",
      Timestamp: Date.now(),
      CommandAuthorized: true
    };
    if (hasSlug) fields.GroupSystemPrompt = projectInstructions(msg.projectSlug);
    const ctx = runtime().channel.reply.finalizeInboundContext(fields);
    await dispatchTurn({ ctx, cfg, msg, log, taskStart });
  } catch (err) {
    log.error?.(`Dispatch failed (tid=${msg.traceId}): ${err.message}`);
    writeChatEvent("dispatch_failed", key, {
      channel: CHANNEL_ID,
      trace_id: msg.traceId,
      error: String(err?.message ?? err).slice(0, 200)
    });
    postToRails(FAILED_TURN_TEXT, key, void 0, msg.traceId);
  }
}

// src/account-start.ts
async function startAccount(ctx) {
  const log = ctx?.log ?? {};
  const account = resolveAccount(ctx?.cfg, ctx?.accountId);
  const abortSignal = ctx?.abortSignal;
  const untilAborted = () => new Promise((resolve) => {
    if (!abortSignal || abortSignal.aborted) return resolve();
    abortSignal.addEventListener("abort", () => resolve(), { once: true });
  });
  if (!account.enabled) {
    log.info?.("VanduChat disabled");
    return untilAborted();
  }
  if (!account.webhookToken) {
    log.warn?.("VanduChat missing webhookToken");
    return untilAborted();
  }
  log.info?.(`Starting VanduChat on port ${WEBHOOK_PORT}`);
  await ensureUsageSubscription(log);
  const queue = createSessionQueue();
  const handler = createWebhookHandler({
    token: account.webhookToken,
    log,
    enqueue: queue.enqueueForSession,
    runTurn: (msg) => runTurn(msg, account, log)
  });
  const server = createServer((req, res) => {
    handler(req, res).catch(() => {
      if (!res.headersSent) sendJSON(res, 500, { error: "Internal error" });
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", (err) => {
      if (err.code === "EADDRINUSE") log.warn?.(`Port ${WEBHOOK_PORT} in use`);
      reject(err);
    });
    server.listen(WEBHOOK_PORT, "127.0.0.1", () => {
      const addr = server.address();
      if (addr && typeof addr === "object") log.info?.(`VanduChat listening on http://${addr.address}:${addr.port}`);
      resolve();
    });
  });
  await untilAborted();
  log.info?.("VanduChat stopped");
  await new Promise((resolve) => server.close(() => resolve()));
}

// src/channel.ts
import { spawn as spawn4 } from "node:child_process";
var MEDIA_CHILD_TIMEOUT_MS = 3e4;
function mediaKindOf(ref) {
  const lower = ref.toLowerCase();
  if (/\.(png|jpe?g|webp|gif|avif)$/.test(lower)) return "image";
  if (/\.(mp3|ogg|oga|opus|wav|m4a|aac|flac)$/.test(lower)) return "audio";
  return "file";
}
var BLURB = "Web chat through the vandu web host";
function newOutboundMessageId() {
  return `vd-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;
}
var vanduchatChannel = {
  id: CHANNEL_ID,
  meta: {
    id: CHANNEL_ID,
    label: "VanduChat",
    selectionLabel: "VanduChat (Web)",
    detailLabel: "VanduChat (Web Chat)",
    docsPath: "/channels/vanduchat",
    blurb: BLURB,
    order: 100
  },
  capabilities: {
    chatTypes: ["direct"],
    media: true,
    threads: false,
    reactions: false,
    edit: false,
    unsend: false,
    reply: false,
    effects: false,
    blockStreaming: false
  },
  reload: { configPrefixes: ["channels.vanduchat"] },
  config: {
    listAccountIds: () => ["default"],
    resolveAccount: (cfg, accountId) => resolveAccount(cfg, accountId),
    defaultAccountId: () => "default",
    setAccountEnabled: ({ cfg, enabled }) => ({
      ...cfg,
      channels: { ...cfg?.channels ?? {}, vanduchat: { ...cfg?.channels?.vanduchat ?? {}, enabled } }
    })
  },
  pairing: {
    idLabel: "vanduchatUserId",
    normalizeAllowEntry: (entry) => String(entry).trim(),
    notifyApproval: async () => {
    }
  },
  security: {
    resolveDmPolicy: () => ({
      policy: "open",
      allowFrom: ["*"],
      policyPath: "channels.vanduchat.dmPolicy",
      allowFromPath: "channels.vanduchat.",
      approveHint: "",
      normalizeEntry: (entry) => String(entry).trim()
    }),
    collectWarnings: ({ account }) => account?.webhookToken ? [] : ["- VanduChat: webhookToken is not configured."]
  },
  messaging: {
    normalizeTarget: (target) => {
      const t = String(target ?? "").trim();
      return t ? t : void 0;
    },
    targetResolver: { looksLikeId: () => true, hint: "<sessionKey>" }
  },
  directory: {
    self: async () => null,
    listPeers: async () => [],
    listGroups: async () => []
  },
  outbound: {
    deliveryMode: "gateway",
    textChunkLimit: 5e4,
    sendText: async ({ to, text }) => {
      const sessionKey = to || CHANNEL_ID;
      const messageId = newOutboundMessageId();
      relayLog("info", `sendText: session=${sessionKey} len=${text.length} | ${JSON.stringify(text.slice(0, 60))}`);
      await postToRailsAsync(text, sessionKey, messageId);
      return { channel: CHANNEL_ID, messageId, chatId: sessionKey };
    },
    sendMedia: async ({ to, text, mediaUrl }) => {
      const sessionKey = to || CHANNEL_ID;
      const messageId = newOutboundMessageId();
      const ref = typeof mediaUrl === "string" ? mediaUrl : "";
      const kind = mediaKindOf(ref);
      if (kind !== "image" && text && text.trim()) await postToRailsAsync(text, sessionKey, messageId);
      if (typeof mediaUrl === "string") {
        const command = kind === "image" ? "send-image" : kind === "audio" ? "send-voice" : "send-file";
        const args = [command, ref, "--session", sessionKey, "--silent"];
        if (kind === "image" && text && text.trim()) args.push("--caption", text.trim());
        await new Promise((resolve) => {
          try {
            const child = spawn4(findVanduCli(), args, { stdio: "ignore", timeout: MEDIA_CHILD_TIMEOUT_MS });
            child.on("error", () => resolve());
            child.on("close", () => resolve());
          } catch {
            resolve();
          }
        });
      }
      return { channel: CHANNEL_ID, messageId, chatId: sessionKey };
    }
  },
  gateway: {
    startAccount,
    stopAccount: async (ctx) => {
      ctx?.log?.info?.("VanduChat stopped");
    }
  }
};
var plugin = {
  id: CHANNEL_ID,
  name: "VanduChat",
  description: "Web chat channel plugin \u2014 routes messages through Rails + ActionCable",
  register(api) {
    setPluginRuntime(api.runtime);
    api.registerChannel({ plugin: vanduchatChannel });
  }
};
var channel_default = plugin;
export {
  ABORT_REPLACEMENT,
  ACTIVITY_DEBOUNCE_MS,
  CHANNEL_ID,
  DEFAULT_WEBHOOK_PATH,
  END_OF_TURN_WAIT_MS,
  FINAL_BLOCK_WAIT_MS,
  MAX_BODY_CHARS,
  MEDIA_SLACK_MS,
  MEMORY_FILES,
  PLANNING_LOOP_TEXT,
  POST_SPACING_MS,
  REASONING_MIN_INITIAL_CHARS,
  REASONING_THROTTLE_MS,
  STREAM_MIN_INITIAL_CHARS,
  STREAM_THROTTLE_MS,
  TOOL_LABELS,
  TRUNCATION_RATIO,
  VOICE_PLACEHOLDER,
  VOICE_STT_TIMEOUT_MS,
  WEBHOOK_PORT,
  audioExtensionFor,
  constantTimeEqual,
  createLane,
  createSessionQueue,
  createWebhookHandler,
  decisionForExit,
  channel_default as default,
  ensureUsageSubscription,
  injectExecDecision,
  isLateToolFailureWarning,
  markApprovalBridged,
  mediaKindOf,
  memoryFileOf,
  newTraceId,
  parseExecApprovalCard,
  projectInstructions,
  readFileSyncTail,
  readLastCallUsageFromTrajectory,
  client_exports as relayClient,
  rememberSessionId,
  resolveAccount,
  resolveModelMaxTokens,
  scanSessionLogForSkillUsage,
  sessionIdFor,
  skillLocation,
  startAccount,
  startExecApprovalBridge,
  tokenFromAuthorization,
  toolLabel,
  transcribeVoiceMessage,
  turnUsage,
  uploadLeftoverMedia,
  vanduchatChannel,
  writeChatEvent
};
