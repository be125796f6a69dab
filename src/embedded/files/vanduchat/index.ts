// VanduChat: the vandu service's web chat as an OpenClaw channel plugin. The service posts each
// message a user types in the browser to the local webhook on 127.0.0.1:42000 (through the
// instance's Caddy route "/vanduchat*"); the plugin checks the bearer token, answers at once and
// hands the message to OpenClaw's reply machinery, one turn at a time per chat session. Replies
// and the turn's control events leave through `vandu chat-relay` (client.ts).
import { execFile, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import {
  appendFileSync,
  closeSync,
  existsSync,
  fstatSync,
  mkdirSync,
  openSync,
  readdirSync,
  readFileSync,
  readSync,
  statSync,
} from "node:fs";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { homedir, tmpdir } from "node:os";
import { join } from "node:path";

import {
  findVanduCli,
  postDispatchEndToRails,
  postToRails,
  postToRailsAsync,
  postVoiceTranscribedToRails,
  type DispatchMetrics,
  type Truncation,
} from "./client";

// The relay client, for the gateway's own scripts and the plugin's tests.
export * as relayClient from "./client";

export const CHANNEL_ID = "vanduchat";
export const WEBHOOK_PORT = 42000;
export const DEFAULT_WEBHOOK_PATH = "/webhook/vanduchat";
export const MAX_BODY_CHARS = 1_048_576;
export const VOICE_STT_TIMEOUT_MS = 120_000;
export const VOICE_PLACEHOLDER = "[Voice message — transcription unavailable, ask the user to repeat]";
export const TRUNCATION_RATIO = 0.95;
const TRAJECTORY_TAIL_BYTES = 256 * 1024;
const CONVERSATION_TAIL_BYTES = 2 * 1024 * 1024;
const FAILED_TURN_TEXT = "Something went wrong while processing your request. Please try again.";
const TRUNCATION_NOTICE =
  "⚠️ I hit my per-turn output cap mid-reply, so the answer above is incomplete. " +
  "Reply **continue** and I'll pick up where I left off.";
// A project chat's session key: "p_" and a slug of lowercase letters and digits. The key names a
// workspace folder and an agent, so nothing else is let through.
const PROJECT_KEY = /^p_[a-z0-9]*$/;

type Log = { info?: (m: string) => void; warn?: (m: string) => void; error?: (m: string) => void };
type AnyObj = Record<string, any>;

// ---- Runtime -----------------------------------------------------------------------------------

let pluginRuntime: AnyObj | undefined;

function runtime(): AnyObj {
  if (!pluginRuntime) throw new Error("VanduChat runtime not initialized");
  return pluginRuntime;
}

function openclawHome(): string {
  return join(homedir(), ".openclaw");
}

// ---- Account -----------------------------------------------------------------------------------

export interface VanduChatAccount {
  accountId: string;
  enabled: boolean;
  webhookToken: string;
  webhookPath: string;
}

export function resolveAccount(cfg: AnyObj | undefined, accountId?: string | null): VanduChatAccount {
  const section: AnyObj = cfg?.channels?.vanduchat ?? {};
  return {
    accountId: accountId || "default",
    enabled: section.enabled !== false,
    webhookToken: typeof section.webhookToken === "string" ? section.webhookToken : "",
    webhookPath: typeof section.webhookPath === "string" && section.webhookPath ? section.webhookPath : DEFAULT_WEBHOOK_PATH,
  };
}

// ---- Chat events -------------------------------------------------------------------------------

export function writeChatEvent(event: string, session: string, data: AnyObj): void {
  try {
    const now = new Date();
    const iso = now.toISOString();
    const dir = "/tmp/openclaw";
    mkdirSync(dir, { recursive: true });
    const line = JSON.stringify({ ts: iso, event, session, level: "info", data });
    appendFileSync(join(dir, `chat-events-${iso.slice(0, 10)}.log`), line + "\n");
  } catch {
    // chat events are a trace only
  }
}

// ---- Webhook -----------------------------------------------------------------------------------

// Constant-time comparison over UTF-16 code units; false when either side is empty or the
// lengths differ.
export function constantTimeEqual(a: string, b: string): boolean {
  if (!a || !b || a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
  return diff === 0;
}

// The token of an Authorization header: a leading "Bearer" and white space dropped (any letter
// case), then trimmed; a bare token is taken as it is.
export function tokenFromAuthorization(header: string | undefined): string {
  return (header ?? "").replace(/^\s*bearer\s+/i, "").trim();
}

// The file extension of a recording by its Content-Type; the first match wins.
export function audioExtensionFor(contentType: string | null | undefined): string {
  const t = (contentType ?? "").toLowerCase();
  if (t.includes("mp4") || t.includes("m4a")) return "mp4";
  if (t.includes("ogg") || t.includes("opus")) return "ogg";
  if (t.includes("mpeg") || t.includes("mp3")) return "mp3";
  if (t.includes("wav")) return "wav";
  return "webm";
}

export function newTraceId(): string {
  return randomBytes(4).toString("hex");
}

function sendJSON(res: ServerResponse, status: number, body: AnyObj, after?: () => void): void {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(body), after);
}

// A message accepted by the webhook, on its way to the session's queue.
export interface InboundMessage {
  message: string;
  sessionKey: string;
  projectId: string;
  projectSlug: string;
  traceId: string;
  queuedAt: number;
  voice?: { audioUrl: string; chatMessageId: string; transcription: Promise<string> };
}

export type TurnRunner = (msg: InboundMessage) => Promise<void>;

export interface WebhookOptions {
  token: string;
  log: Log;
  enqueue: (sessionKey: string, task: () => Promise<void>) => Promise<void>;
  runTurn: TurnRunner;
  transcribe?: (audioUrl: string, traceId: string, log: Log) => Promise<string>;
}

// Reads a request body as text; resolves with the text, or null after answering 413 as soon as
// it grows beyond MAX_BODY_CHARS characters.
function readBody(req: IncomingMessage, res: ServerResponse): Promise<string | null> {
  return new Promise((resolve, reject) => {
    let body = "";
    let stopped = false;
    req.setEncoding("utf8");
    req.on("data", (chunk: string) => {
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

export function createWebhookHandler(opts: WebhookOptions) {
  return async (req: IncomingMessage, res: ServerResponse): Promise<void> => {
    if (req.method === "OPTIONS") {
      res.writeHead(204, {
        "Access-Control-Allow-Origin": "*",
        "Access-Control-Allow-Methods": "POST, OPTIONS",
        "Access-Control-Allow-Headers": "Content-Type, Authorization",
      });
      res.end();
      return;
    }
    if (req.method !== "POST") return sendJSON(res, 405, { error: "Method not allowed" });
    if (!constantTimeEqual(tokenFromAuthorization(req.headers.authorization), opts.token)) {
      return sendJSON(res, 401, { error: "Unauthorized" });
    }

    let raw: string | null;
    try {
      raw = await readBody(req, res);
    } catch {
      return;
    }
    if (raw === null) return;

    let body: any;
    try {
      body = JSON.parse(raw);
    } catch {
      return sendJSON(res, 400, { error: "Invalid JSON" });
    }
    const obj: AnyObj = body !== null && typeof body === "object" && !Array.isArray(body) ? body : {};
    const message = typeof obj.message === "string" ? obj.message.trim() : "";
    if (!message) return sendJSON(res, 400, { error: "Message is required" });

    const rawKey = obj.session_key;
    if (rawKey !== undefined && rawKey !== null && typeof rawKey !== "string") {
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
      `Inbound (session=${sessionKey} project=${projectId || "none"} tid=${traceId}${isVoice ? " kind=voice" : ""}): ` +
        message.slice(0, 80),
    );
    writeChatEvent("msg_inbound", sessionKey, {
      channel: CHANNEL_ID,
      role: isVoice ? "voice" : "user",
      message_len: message.length,
      trace_id: traceId,
      preview: message.slice(0, 40),
    });
    sendJSON(res, 200, { status: "accepted", trace_id: traceId });

    const msg: InboundMessage = { message, sessionKey, projectId, projectSlug, traceId, queuedAt };
    if (isVoice) {
      const transcribe = opts.transcribe ?? transcribeVoiceMessage;
      // Started now, beside any turn still running for this session.
      const transcription = transcribe(audioUrl, traceId, opts.log)
        .catch(() => "")
        .then((text) => {
          postVoiceTranscribedToRails(text, chatMessageId, sessionKey);
          return text;
        });
      msg.voice = { audioUrl, chatMessageId, transcription };
    }
    void opts.enqueue(sessionKey, () => opts.runTurn(msg));
  };
}

// ---- Per-session queue -------------------------------------------------------------------------

export function createSessionQueue() {
  const tails = new Map<string, Promise<void>>();
  const enqueueForSession = (sessionKey: string, task: () => Promise<void>): Promise<void> => {
    const prev = tails.get(sessionKey) ?? Promise.resolve();
    const next = prev.then(task).catch(() => {});
    tails.set(sessionKey, next);
    void next.then(() => {
      if (tails.get(sessionKey) === next) tails.delete(sessionKey);
    });
    return next;
  };
  return { enqueueForSession, size: () => tails.size };
}

// ---- Voice -------------------------------------------------------------------------------------

function runCli(args: string[], timeoutMs: number): Promise<string> {
  return new Promise((resolve, reject) => {
    const child = execFile(findVanduCli(), args, { timeout: timeoutMs, maxBuffer: 16 * 1024 * 1024 }, (err, stdout, stderr) => {
      if (err) {
        reject(new Error(`${err.message} (stderr: ${String(stderr ?? "").slice(0, 200)})`));
        return;
      }
      resolve(String(stdout));
    });
    // Nothing to say on its standard input.
    child.stdin?.on("error", () => {});
    child.stdin?.end();
  });
}

export async function transcribeVoiceMessage(audioUrl: string, traceId: string, log: Log = {}): Promise<string> {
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
    dir = await mkdtemp(join(tmpdir(), "vandu-voice-"));
    const file = join(dir, `audio.${ext}`);
    await writeFile(file, bytes);
    const out = await runCli(["-o", "json", "stt", file], VOICE_STT_TIMEOUT_MS);
    const parsed = JSON.parse(out);
    return typeof parsed?.text === "string" ? parsed.text.trim() : "";
  } catch (err) {
    log.warn?.(`Voice transcription failed (tid=${traceId}): ${(err as Error).message}`);
    return "";
  } finally {
    if (dir) await rm(dir, { recursive: true, force: true }).catch(() => {});
  }
}

// ---- Project sessions --------------------------------------------------------------------------

export function projectInstructions(slug: string): string {
  const ws = `~/.openclaw/workspace-p_${slug}/`;
  return [
    `## Active project: p_${slug}`,
    "",
    `Your working folder for this chat is the project's workspace \`${ws}\`. ` +
      "Tool calls use plain relative file names (`MEMORY.md`, `src/app.js`), which resolve inside it.",
    "",
    "### HARD RULE — Write vs Edit + file paths",
    "- Never put `~` in a tool path; use relative names.",
    "- Write creates a new file. Edit changes a file you have already read in this turn.",
    "- The memory files `USER.md`, `MEMORY.md`, `projectbrief.md`, `activeContext.md`, `productContext.md`, " +
      "`progress.md`, `systemPatterns.md` and `techContext.md` are always read first and then edited — never overwritten.",
    "- Self-check before each Write: does the file exist already? Then read it and Edit instead.",
    "",
    "### HARD RULE — No planning-only turns",
    "- Every turn shows a tool call or visible text to the user.",
    "- If your previous turn was thinking only, this turn must act.",
    "",
    "### HARD RULE — Write memory BEFORE replying",
    "- When the user asks you to remember something, append it before replying: to `MEMORY.md` under " +
      "`## Facts` as a list line `- [YYYY-MM-DD] one-line description` (today's UTC date), or to `activeContext.md` " +
      "for what is being worked on right now.",
    "- Never delete earlier entries. Never claim something is saved without having made the edit.",
    "",
    "### Project file map (all in cwd)",
    "- `activeContext.md` — what is being worked on right now",
    "- `MEMORY.md` — facts and decisions of this project",
    "- `projectbrief.md` — what this project is",
    "- `USER.md` — a link to the user's shared profile",
    "",
    "### Where to write what — IMPORTANT scope rule",
    "- `USER.md` is shared by every project. It takes only facts about the person that hold everywhere: " +
      "name, pronouns, city, time zone, lasting preferences.",
    "- Everything else goes to this project's `MEMORY.md` (for example: the tech stack chosen here, a deadline, " +
      "a design decision, a customer's name).",
    "- Write to `USER.md` only when the user asks for a global preference.",
    "- Never write into another project's folder under `/home/openclaw/.openclaw/workspace-p_`.",
  ].join("\n");
}

// ---- Usage observation -------------------------------------------------------------------------

const sessionIds = new Map<string, string>();
let usageSubscription: unknown;

export function rememberSessionId(sessionKey: string, sessionId: string): void {
  sessionIds.set(sessionKey, sessionId);
}

export function sessionIdFor(sessionKey: string): string | undefined {
  return sessionIds.get(`agent:${sessionKey}:main`) ?? sessionIds.get(sessionKey);
}

export async function ensureUsageSubscription(log: Log): Promise<void> {
  if (usageSubscription) return;
  try {
    const mod: AnyObj = await import("openclaw/plugin-sdk/diagnostic-runtime");
    const subscribe = typeof mod.onInternalDiagnosticEvent === "function" ? mod.onInternalDiagnosticEvent : mod.onDiagnosticEvent;
    if (typeof subscribe !== "function") {
      log.warn?.(
        "VanduChat: openclaw/plugin-sdk/diagnostic-runtime missing event subscriber — truncation detection + skill-usage logging disabled",
      );
      return;
    }
    usageSubscription = subscribe((evt: AnyObj) => {
      if (evt?.type === "harness.run.started" && typeof evt.sessionKey === "string" && typeof evt.sessionId === "string") {
        rememberSessionId(evt.sessionKey, evt.sessionId);
      }
    }) ?? true;
    log.info?.("VanduChat: subscribed to harness diagnostic events for sessionKey ↔ sessionId tracking");
  } catch (err) {
    log.warn?.(`VanduChat: failed to subscribe to diagnostic events: ${(err as Error).message}`);
  }
}

// A file's last maxBytes as UTF-8 (the whole file when smaller).
export function readFileSyncTail(path: string, maxBytes: number): string {
  const fd = openSync(path, "r");
  try {
    const size = fstatSync(fd).size;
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
    closeSync(fd);
  }
}

export interface LastCallUsage {
  modelId?: string;
  provider?: string;
  output: number;
  input: number;
}

export function readLastCallUsageFromTrajectory(sessionId: string, agentId: string): LastCallUsage | undefined {
  const file = join(openclawHome(), "agents", agentId, "sessions", `${sessionId}.trajectory.jsonl`);
  if (!existsSync(file)) return undefined;
  let text: string;
  try {
    text = readFileSyncTail(file, TRAJECTORY_TAIL_BYTES);
  } catch {
    return undefined;
  }
  const lines = text.split("\n");
  for (let i = lines.length - 1; i >= 0; i--) {
    const line = lines[i];
    if (!line.includes('"type":"model.completed"')) continue;
    let entry: any;
    try {
      entry = JSON.parse(line);
    } catch {
      continue;
    }
    if (entry?.type !== "model.completed") continue;
    const usage = entry?.data?.promptCache?.lastCallUsage ?? entry?.data?.usage;
    if (usage === null || typeof usage !== "object" || Array.isArray(usage)) continue;
    return {
      modelId: typeof entry.modelId === "string" ? entry.modelId : undefined,
      provider: typeof entry.provider === "string" ? entry.provider : undefined,
      output: typeof usage.output === "number" ? usage.output : 0,
      input: typeof usage.input === "number" ? usage.input : 0,
    };
  }
  return undefined;
}

export function resolveModelMaxTokens(cfg: AnyObj | undefined, provider: string | undefined, modelId: string | undefined): number {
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

export const MEMORY_FILES = [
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
  "techContext.md",
];

function usageLine(name: string, verb: string, details: AnyObj): string {
  return `${new Date().toISOString()} ${name} ${verb} source=session-log ${JSON.stringify(details)}\n`;
}

function appendQuiet(path: string, line: string): void {
  try {
    appendFileSync(path, line);
  } catch {
    // observation logs are a trace only
  }
}

export function skillLocation(path: string): string {
  if (path.includes("/.npm-global/") && path.includes("/openclaw/skills/")) return "openclaw-bundled";
  if (/\/\.openclaw\/workspace-p_[^/]+\/skills\//.test(path)) return "project-workspace";
  if (path.includes("/.openclaw/workspace/skills/")) return "workspace";
  if (path.includes("/.openclaw/skills/")) return "global";
  return "other";
}

export function memoryFileOf(path: string): string | undefined {
  if (path.includes("/apps/") || path.includes("/node_modules/") || path.startsWith("/tmp/") || path.endsWith("/SKILL.md")) {
    return undefined;
  }
  const last = path.split("/").pop() ?? "";
  return MEMORY_FILES.includes(last) ? last : undefined;
}

function newestConversationFile(dir: string): string | undefined {
  let best: string | undefined;
  let bestTime = -Infinity;
  for (const name of readdirSync(dir)) {
    if (!name.endsWith(".jsonl") || name.endsWith(".trajectory.jsonl")) continue;
    let t = -Infinity;
    try {
      t = statSync(join(dir, name)).mtimeMs;
    } catch {
      // unreadable time: counts as oldest
    }
    if (best === undefined || t > bestTime) {
      best = name;
      bestTime = t;
    }
  }
  return best === undefined ? undefined : join(dir, best);
}

export function scanSessionLogForSkillUsage(agentId: string, sessionId?: string): void {
  try {
    const dir = join(openclawHome(), "agents", agentId, "sessions");
    let file: string | undefined;
    if (sessionId && existsSync(join(dir, `${sessionId}.jsonl`))) file = join(dir, `${sessionId}.jsonl`);
    else file = newestConversationFile(dir);
    if (!file) return;
    const text = readFileSyncTail(file, CONVERSATION_TAIL_BYTES);
    const loggedSkills = new Set<string>();
    const loggedMemory = new Set<string>();
    for (const line of text.split("\n")) {
      if (!line) continue;
      let entry: any;
      try {
        entry = JSON.parse(line);
      } catch {
        continue;
      }
      if (entry?.type !== "message" || !Array.isArray(entry?.message?.content)) continue;
      for (const el of entry.message.content) {
        if (el === null || typeof el !== "object" || el.type !== "toolCall") continue;
        const name = typeof el.name === "string" ? el.name : "";
        const args: AnyObj = el.arguments !== null && typeof el.arguments === "object" ? el.arguments : {};
        let skill: string | undefined;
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
        if (skill && !loggedSkills.has(`${name}\u0000${skill}`)) {
          loggedSkills.add(`${name}\u0000${skill}`);
          appendQuiet("/tmp/skill-usage.log", usageLine(skill, "invoked", { tool: name, agent: agentId, location }));
        }
      }
    }
  } catch {
    // the scan is an observation only
  }
}

// The usage verdict of a finished turn.
export function turnUsage(cfg: AnyObj, sessionKey: string) {
  const agentId = sessionKey.startsWith("p_") ? sessionKey : "main";
  const sessionId = sessionIdFor(sessionKey);
  const usage = sessionId ? readLastCallUsageFromTrajectory(sessionId, agentId) : undefined;
  const cap = resolveModelMaxTokens(cfg, usage?.provider, usage?.modelId);
  const truncated = !!usage && cap > 0 && usage.output >= cap * TRUNCATION_RATIO;
  return { agentId, sessionId, usage, cap, truncated };
}

// ---- The turn ----------------------------------------------------------------------------------

async function runTurn(msg: InboundMessage, account: VanduChatAccount, log: Log): Promise<void> {
  const taskStart = Date.now();
  const key = msg.sessionKey;
  try {
    const cfg = runtime().config.loadConfig();
    const isProject = key.startsWith("p_");
    const hasSlug = isProject && msg.projectSlug.length > 0;
    const workspace = hasSlug ? join(openclawHome(), `workspace-p_${msg.projectSlug}`) : join(openclawHome(), "workspace");
    if (hasSlug) {
      try {
        mkdirSync(workspace, { recursive: true });
      } catch (err) {
        log.warn?.(`Project workspace mkdir failed: ${workspace}: ${(err as Error).message}`);
      }
    }
    log.info?.(
      `Resolved workspace for tid=${msg.traceId}: project=${msg.projectId || "none"} slug=${msg.projectSlug} ` +
        `project_workspace=${hasSlug} path=${workspace}`,
    );

    let message = msg.message;
    if (msg.voice) {
      const text = await msg.voice.transcription;
      message = text || VOICE_PLACEHOLDER;
    }

    const routedKey = isProject ? `agent:${key}:main` : key;
    const accountId = isProject ? key : account.accountId;
    log.info?.(
      `Dispatching to agent tid=${msg.traceId} session=${key} routed=${routedKey} account=${accountId} len=${message.length}`,
    );

    const fields: AnyObj = {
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
      CommandAuthorized: true,
    };
    if (hasSlug) fields.GroupSystemPrompt = projectInstructions(msg.projectSlug);
    const ctx = runtime().channel.reply.finalizeInboundContext(fields);
    await dispatchTurn({ ctx, cfg, msg, log, taskStart });
  } catch (err) {
    log.error?.(`Dispatch failed (tid=${msg.traceId}): ${(err as Error).message}`);
    writeChatEvent("dispatch_failed", key, {
      channel: CHANNEL_ID,
      trace_id: msg.traceId,
      error: String((err as Error)?.message ?? err).slice(0, 200),
    });
    postToRails(FAILED_TURN_TEXT, key, undefined, msg.traceId);
  }
}

// The agent's turn through OpenClaw's reply machinery: each reply block is posted as an AI
// message; at the end the turn's counts and truncation verdict go out as "dispatch_end".
async function dispatchTurn(turn: { ctx: AnyObj; cfg: AnyObj; msg: InboundMessage; log: Log; taskStart: number }) {
  const { ctx, cfg, msg, log } = turn;
  const key = msg.sessionKey;
  const dispatchStart = Date.now();
  let deliveries = 0;
  let skips = 0;
  let errors = 0;
  let dispatchError: unknown;
  try {
    await runtime().channel.reply.dispatchReplyWithBufferedBlockDispatcher({
      ctx,
      cfg,
      dispatcherOptions: {
        deliver: async (payload: AnyObj, info: AnyObj) => {
          const text = typeof payload?.text === "string" ? payload.text : typeof payload?.body === "string" ? payload.body : "";
          if (!text) return;
          deliveries++;
          log.info?.(`Deliver #${deliveries} (${info?.kind ?? "unknown"}) len=${text.length} tid=${msg.traceId}`);
          writeChatEvent("msg_outbound", key, {
            channel: CHANNEL_ID,
            trace_id: msg.traceId,
            role: "ai",
            message_len: text.length,
            delivery_num: deliveries,
            preview: text.slice(0, 40),
          });
          const ok = await postToRailsAsync(text, key, undefined, msg.traceId);
          if (!ok) writeChatEvent("msg_outbound_failed", key, { channel: CHANNEL_ID, trace_id: msg.traceId, role: "ai" });
        },
        onSkip: (_payload: AnyObj, info: AnyObj) => {
          skips++;
          writeChatEvent("delivery_skipped", key, { channel: CHANNEL_ID, trace_id: msg.traceId, kind: info?.kind, reason: info?.reason });
        },
        onError: (err: unknown, info: AnyObj) => {
          errors++;
          writeChatEvent("delivery_error", key, {
            channel: CHANNEL_ID,
            trace_id: msg.traceId,
            kind: info?.kind,
            error: String((err as Error)?.message ?? err).slice(0, 200),
          });
        },
      },
      replyOptions: { disableBlockStreaming: false },
    });
  } catch (err) {
    dispatchError = err;
  }

  const elapsedMs = Date.now() - dispatchStart;
  const verdict = turnUsage(cfg, key);
  scanSessionLogForSkillUsage(verdict.agentId, verdict.sessionId);
  const truncation: Truncation | undefined =
    verdict.truncated && verdict.usage ? { outputTokens: verdict.usage.output, maxTokens: verdict.cap } : undefined;
  const metrics: DispatchMetrics = {
    deliveryCount: deliveries,
    skipCount: skips,
    errorCount: errors,
    elapsedMs,
    hadError: dispatchError !== undefined,
  };
  log.info?.(
    `[DISPATCH SUMMARY tid=${msg.traceId}] deliveries=${deliveries} skips=${skips} errors=${errors} ` +
      `dispatch_error=${dispatchError !== undefined} elapsed=${elapsedMs}ms truncated=${verdict.truncated} ` +
      `model=${verdict.usage?.modelId ?? "unknown"}`,
  );
  postDispatchEndToRails(msg.traceId, key, truncation, metrics);
  if (truncation && dispatchError === undefined) {
    log.warn?.(`VanduChat: reply truncated at the output cap (tid=${msg.traceId})`);
    postToRails(TRUNCATION_NOTICE, key, undefined, msg.traceId);
  }
  if (deliveries === 0 && dispatchError !== undefined) postToRails(FAILED_TURN_TEXT, key, undefined, msg.traceId);
}

// ---- Account start -----------------------------------------------------------------------------

export async function startAccount(ctx: AnyObj): Promise<void> {
  const log: Log = ctx?.log ?? {};
  const account = resolveAccount(ctx?.cfg, ctx?.accountId);
  const abortSignal: AbortSignal | undefined = ctx?.abortSignal;
  const untilAborted = () =>
    new Promise<void>((resolve) => {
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
    runTurn: (msg) => runTurn(msg, account, log),
  });
  const server: Server = createServer((req, res) => {
    handler(req, res).catch(() => {
      if (!res.headersSent) sendJSON(res, 500, { error: "Internal error" });
    });
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", (err: NodeJS.ErrnoException) => {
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
  await new Promise<void>((resolve) => server.close(() => resolve()));
}

// ---- Channel -----------------------------------------------------------------------------------

const MEDIA_CHILD_TIMEOUT_MS = 30_000;

// What a media reference is, by its extension (any letter case).
export function mediaKindOf(ref: string): "image" | "audio" | "file" {
  const lower = ref.toLowerCase();
  if (/\.(png|jpe?g|webp|gif|avif)$/.test(lower)) return "image";
  if (/\.(mp3|ogg|oga|opus|wav|m4a|aac|flac)$/.test(lower)) return "audio";
  return "file";
}

const BLURB = "Web chat through the vandu web host";

export const vanduchatChannel = {
  id: CHANNEL_ID,
  meta: {
    id: CHANNEL_ID,
    label: "VanduChat",
    selectionLabel: "VanduChat (Web)",
    detailLabel: "VanduChat (Web Chat)",
    docsPath: "/channels/vanduchat",
    blurb: BLURB,
    order: 100,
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
    blockStreaming: false,
  },
  reload: { configPrefixes: ["channels.vanduchat"] },
  config: {
    listAccountIds: () => ["default"],
    resolveAccount: (cfg: AnyObj, accountId?: string | null) => resolveAccount(cfg, accountId),
    defaultAccountId: () => "default",
    setAccountEnabled: ({ cfg, enabled }: { cfg: AnyObj; enabled: boolean }) => ({
      ...cfg,
      channels: { ...(cfg?.channels ?? {}), vanduchat: { ...(cfg?.channels?.vanduchat ?? {}), enabled } },
    }),
  },
  pairing: {
    idLabel: "vanduchatUserId",
    normalizeAllowEntry: (entry: string) => String(entry).trim(),
    notifyApproval: async () => {},
  },
  security: {
    resolveDmPolicy: () => ({
      policy: "open",
      allowFrom: ["*"],
      policyPath: "channels.vanduchat.dmPolicy",
      allowFromPath: "channels.vanduchat.",
      approveHint: "",
      normalizeEntry: (entry: string) => String(entry).trim(),
    }),
    collectWarnings: ({ account }: { account: VanduChatAccount }) =>
      account?.webhookToken ? [] : ["- VanduChat: webhookToken is not configured."],
  },
  messaging: {
    normalizeTarget: (target: string) => {
      const t = String(target ?? "").trim();
      return t ? t : undefined;
    },
    targetResolver: { looksLikeId: () => true, hint: "<sessionKey>" },
  },
  directory: {
    self: async () => null,
    listPeers: async () => [],
    listGroups: async () => [],
  },
  outbound: {
    deliveryMode: "gateway",
    textChunkLimit: 50000,
    sendText: async ({ to, text }: { to?: string; text: string }) => {
      const sessionKey = to || CHANNEL_ID;
      const messageId = `vd-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;
      await postToRailsAsync(text, sessionKey, messageId);
      return { channel: CHANNEL_ID, messageId, chatId: sessionKey };
    },
    sendMedia: async ({ to, text, mediaUrl }: { to?: string; text?: string; mediaUrl?: string }) => {
      const sessionKey = to || CHANNEL_ID;
      const messageId = `vd-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;
      const ref = typeof mediaUrl === "string" ? mediaUrl : "";
      const kind = mediaKindOf(ref);
      if (kind !== "image" && text && text.trim()) await postToRailsAsync(text, sessionKey, messageId);
      if (typeof mediaUrl === "string") {
        const command = kind === "image" ? "send-image" : kind === "audio" ? "send-voice" : "send-file";
        const args = [command, ref, "--session", sessionKey, "--silent"];
        if (kind === "image" && text && text.trim()) args.push("--caption", text.trim());
        await new Promise<void>((resolve) => {
          try {
            const child = spawn(findVanduCli(), args, { stdio: "ignore", timeout: MEDIA_CHILD_TIMEOUT_MS });
            child.on("error", () => resolve());
            child.on("close", () => resolve());
          } catch {
            resolve();
          }
        });
      }
      return { channel: CHANNEL_ID, messageId, chatId: sessionKey };
    },
  },
  gateway: {
    startAccount,
    stopAccount: async (ctx: AnyObj) => {
      ctx?.log?.info?.("VanduChat stopped");
    },
  },
};

const plugin = {
  id: CHANNEL_ID,
  name: "VanduChat",
  description: "Web chat channel plugin — routes messages through Rails + ActionCable",
  register(api: AnyObj) {
    pluginRuntime = api.runtime;
    api.registerChannel({ plugin: vanduchatChannel });
  },
};

export default plugin;
