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
import { createServer, request as httpRequest, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { homedir, tmpdir } from "node:os";
import { join } from "node:path";

import {
  findVanduCli,
  postActivityToRails,
  postDispatchEndToRails,
  postReasoningDeltaToRails,
  postReasoningEndToRails,
  postStreamDeltaToRails,
  postStreamResetToRails,
  postToRails,
  postToRailsAsync,
  postVoiceTranscribedToRails,
  relayLog,
  type DispatchMetrics,
  type Truncation,
} from "./client";
import { containsTableSeparator, looksLikeTableContent, mergeTableContinuation } from "./table-merge";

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

// ---- The turn's reply side ---------------------------------------------------------------------

export const STREAM_THROTTLE_MS = 1000;
export const STREAM_MIN_INITIAL_CHARS = 30;
export const REASONING_THROTTLE_MS = 1000;
export const REASONING_MIN_INITIAL_CHARS = 20;
export const POST_SPACING_MS = 200;
export const ACTIVITY_DEBOUNCE_MS = 2000;
export const FINAL_BLOCK_WAIT_MS = 2000;
export const END_OF_TURN_WAIT_MS = 5000;
export const MEDIA_SLACK_MS = 5000;
const APPROVAL_WAIT = "1500s";
const MAX_BRIDGED_APPROVALS = 256;

export const ABORT_REPLACEMENT = "HEARTBEAT_OK";
export const PLANNING_LOOP_TEXT =
  "I planned the work in detail but stopped before writing the files. Reply **`go`** to continue from where " +
  'I left off, or rephrase your request (e.g. "start by writing just the database schema") to nudge me toward ' +
  "a smaller first step.";

export const TOOL_LABELS: Record<string, string> = {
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
  subagents: "Managing sub-agents...",
};

export function toolLabel(name: string): string {
  return TOOL_LABELS[name.toLowerCase()] ?? TOOL_LABELS[name] ?? "Working...";
}

// A late warning of a failed tool call ("⚠️ 📝 Edit: in src/app.js failed"), which OpenClaw sends
// after the reply although the agent usually recovered from it.
const TOOL_FAILURE_WARNING = /^⚠️\s*📝?\s*(Edit|Write|Read|Run|Run shell command|exec):\s+(in\s+)?\S+/u;

export function isLateToolFailureWarning(text: string): boolean {
  const t = text.trim();
  return TOOL_FAILURE_WARNING.test(t) && t.endsWith("failed");
}

// ---- Lanes: throttled posting of cumulative streaming text -------------------------------------

export interface Lane {
  push(text: string): void;
  // Timer gone, nothing in flight or waiting (a post already started still ends on its own).
  cancel(): void;
  // cancel() and the bubble closed: the next text opens a new one.
  reset(): void;
  sentText(): string;
}

// One lane: at most one post per `throttleMs`, the first post of a bubble only from `minInitial`
// characters, regressive and repeated texts skipped, one post in flight and one text waiting
// behind it, and a post never starting sooner than POST_SPACING_MS after the previous one.
export function createLane(opts: {
  throttleMs: number;
  minInitial: number;
  post: (text: string, done: () => void) => void;
}): Lane {
  let lastText = "";
  let lastSendAt = -Infinity;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let inFlight = false;
  let waiting: string | undefined;
  let generation = 0;

  const cancelTimer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  const flush = (text: string) => {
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
        waiting = undefined;
        if (next !== undefined) flush(next);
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
    waiting = undefined;
  };
  return {
    push(text: string) {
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
        timer = undefined;
        flush(text);
      }, opts.throttleMs - since);
    },
    cancel,
    reset() {
      cancel();
      lastText = "";
    },
    sentText: () => lastText,
  };
}

// ---- Exec-approval cards -----------------------------------------------------------------------

export interface ExecApprovalCard {
  id: string;
  command: string;
}

// OpenClaw's in-chat card for a shell command that needs approval: its id and the command.
export function parseExecApprovalCard(text: string): ExecApprovalCard | undefined {
  if (!text.includes("Approval required")) return undefined;
  const idMatch = /\/approve\s+([0-9a-fA-F]{6,})/.exec(text);
  if (!idMatch) return undefined;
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

const bridgedApprovals = new Set<string>();

// Adds an approval id; false when it was bridged already. The set is emptied once it grows
// beyond MAX_BRIDGED_APPROVALS entries.
export function markApprovalBridged(id: string): boolean {
  if (bridgedApprovals.has(id)) return false;
  bridgedApprovals.add(id);
  if (bridgedApprovals.size > MAX_BRIDGED_APPROVALS) bridgedApprovals.clear();
  return true;
}

function readInstanceId(): string {
  try {
    const parsed = JSON.parse(readFileSync(join(homedir(), ".vandu", "cli-config.json"), "utf8"));
    const id = parsed?.instance?.id;
    return typeof id === "string" ? id : typeof id === "number" ? String(id) : "";
  } catch {
    return "";
  }
}

export function decisionForExit(code: number | null): "allow-once" | "deny" {
  return code === 0 ? "allow-once" : "deny";
}

// Asks a human through the service's approval dialog (`vandu confirm request`) and feeds the
// answer back into OpenClaw as the "/approve <id> <decision>" message the user would type.
export function startExecApprovalBridge(card: ExecApprovalCard, sessionKey: string, log: Log): Promise<void> {
  const args = ["confirm", "request", "Approve shell command", card.command, "--channel", CHANNEL_ID, "--wait", APPROVAL_WAIT];
  const instanceId = readInstanceId();
  if (instanceId) args.push("--instance", instanceId);
  return new Promise<void>((resolve) => {
    let output = "";
    let settled = false;
    const decide = (code: number | null, startFailed?: Error) => {
      if (settled) return;
      settled = true;
      const decision = startFailed ? "deny" : decisionForExit(code);
      if (startFailed) log.warn?.(`[exec-approval-bridge] confirm could not start: ${startFailed.message}`);
      else {
        log.info?.(
          `[exec-approval-bridge] confirm resolved exit=${code} decision=${decision} id=${card.id} ` +
            `output=${output.replace(/\s+/g, " ").trim().slice(0, 160)}`,
        );
      }
      injectExecDecision(card.id, decision, sessionKey, log).finally(resolve);
    };
    try {
      const child = spawn(findVanduCli(), args, { stdio: ["ignore", "pipe", "pipe"] });
      child.stdout?.on("data", (c) => (output += String(c)));
      child.stderr?.on("data", (c) => (output += String(c)));
      child.on("error", (err) => decide(null, err));
      child.on("close", (code) => decide(code));
    } catch (err) {
      decide(null, err as Error);
    }
  });
}

function readWebhookToken(): string {
  try {
    const cfg = JSON.parse(readFileSync(join(openclawHome(), "openclaw.json"), "utf8"));
    const t = cfg?.channels?.vanduchat?.webhookToken;
    return typeof t === "string" ? t.trim() : "";
  } catch {
    return "";
  }
}

export function injectExecDecision(id: string, decision: string, sessionKey: string, log: Log): Promise<void> {
  const token = readWebhookToken();
  if (!token) {
    log.warn?.("[exec-approval-bridge] no webhookToken — cannot inject decision");
    return Promise.resolve();
  }
  const body = JSON.stringify({ message: `/approve ${id} ${decision}`, session_key: sessionKey });
  return new Promise<void>((resolve) => {
    const req = httpRequest(
      {
        host: "127.0.0.1",
        port: WEBHOOK_PORT,
        method: "POST",
        path: DEFAULT_WEBHOOK_PATH,
        headers: {
          "Content-Type": "application/json",
          "Content-Length": Buffer.byteLength(body),
          Authorization: `Bearer ${token}`,
        },
      },
      (res) => {
        res.resume();
        log.info?.(`[exec-approval-bridge] injected /approve ${id} ${decision} status=${res.statusCode}`);
        res.on("end", () => resolve());
      },
    );
    req.on("error", (err) => {
      log.warn?.(`[exec-approval-bridge] inject failed for ${id}: ${err.message}`);
      resolve();
    });
    req.end(body);
  });
}

// ---- Media the tools left on disk --------------------------------------------------------------

const IMAGE_FILE = /\.(png|jpe?g|webp|gif|avif)$/i;
const SPEECH_FILE = /\.(mp3|ogg|wav|m4a|webm|aac|flac|opus)$/i;

function newFiles(dir: string, pattern: RegExp, cutoff: number): { path: string; mtime: number }[] {
  const out: { path: string; mtime: number }[] = [];
  if (!existsSync(dir)) return out;
  for (const name of readdirSync(dir)) {
    if (!pattern.test(name)) continue;
    const path = join(dir, name);
    const st = statSync(path);
    if (st.isFile() && st.mtimeMs >= cutoff) out.push({ path, mtime: st.mtimeMs });
  }
  return out;
}

function startMediaChild(command: string, path: string, sessionKey: string, log: Log): void {
  try {
    const child = spawn(findVanduCli(), [command, path, "--session", sessionKey, "--silent"], { stdio: "ignore" });
    child.on("error", (err) => log.warn?.(`VanduChat: ${command} failed to start: ${err.message}`));
    child.unref();
  } catch (err) {
    log.warn?.(`VanduChat: ${command} failed to start: ${(err as Error).message}`);
  }
}

export function uploadLeftoverMedia(
  turn: { imageTool: boolean; speechTool: boolean; dispatchStart: number; sessionKey: string; traceId: string },
  log: Log,
): void {
  const cutoff = turn.dispatchStart - MEDIA_SLACK_MS;
  if (turn.imageTool) {
    try {
      const files = newFiles(join(openclawHome(), "media", "tool-image-generation"), IMAGE_FILE, cutoff);
      for (const f of files.sort((a, b) => a.mtime - b.mtime)) {
        log.info?.(`Post-dispatch image upload (tid=${turn.traceId}): ${f.path}`);
        startMediaChild("send-image", f.path, turn.sessionKey, log);
      }
    } catch (err) {
      log.warn?.(`VanduChat: image scan failed: ${(err as Error).message}`);
    }
  }
  if (turn.speechTool) {
    try {
      const root = "/tmp/openclaw";
      const files: { path: string; mtime: number }[] = [];
      if (existsSync(root)) {
        for (const name of readdirSync(root)) {
          if (!name.startsWith("tts")) continue;
          const dir = join(root, name);
          if (!statSync(dir).isDirectory()) continue;
          files.push(...newFiles(dir, SPEECH_FILE, cutoff));
        }
      }
      for (const f of files.sort((a, b) => a.mtime - b.mtime)) {
        log.info?.(`Post-dispatch voice upload (tid=${turn.traceId}): ${f.path}`);
        startMediaChild("send-voice", f.path, turn.sessionKey, log);
      }
    } catch (err) {
      log.warn?.(`VanduChat: speech scan failed: ${(err as Error).message}`);
    }
  }
}

// ---- The dispatch ------------------------------------------------------------------------------

function waitAtMost(p: Promise<unknown>, ms: number): Promise<void> {
  return new Promise<void>((resolve) => {
    const t = setTimeout(resolve, ms);
    p.then(
      () => {
        clearTimeout(t);
        resolve();
      },
      () => {
        clearTimeout(t);
        resolve();
      },
    );
  });
}

// The agent's turn through OpenClaw's reply machinery: reply blocks become AI messages (tables
// joined, abort notices, planning-loop bails and late tool warnings cleaned up, approval cards
// bridged), streaming text goes out through the two lanes, and at the end the turn's counts and
// truncation verdict leave as "dispatch_end".
async function dispatchTurn(turn: { ctx: AnyObj; cfg: AnyObj; msg: InboundMessage; log: Log; taskStart: number }) {
  const { ctx, cfg, msg, log, taskStart } = turn;
  const key = msg.sessionKey;
  const tid = msg.traceId;
  const ev = (event: string, data: AnyObj = {}) => writeChatEvent(event, key, { channel: CHANNEL_ID, trace_id: tid, ...data });

  let deliveries = 0;
  let skips = 0;
  let errors = 0;
  const dispatchStart = Date.now();
  let imageTool = false;
  let speechTool = false;
  let tableSeen = false;
  let pendingTable: string | undefined;
  let queue: Promise<void> = Promise.resolve();
  let lastActivity = "";
  let lastActivityAt = -Infinity;
  let dispatchError: unknown;

  const stream = createLane({
    throttleMs: STREAM_THROTTLE_MS,
    minInitial: STREAM_MIN_INITIAL_CHARS,
    post: (text, done) => {
      postStreamDeltaToRails(text, tid, key, done);
      ev("stream_delta_sent", { text_len: text.length });
    },
  });
  const reasoning = createLane({
    throttleMs: REASONING_THROTTLE_MS,
    minInitial: REASONING_MIN_INITIAL_CHARS,
    post: (text, done) => {
      postReasoningDeltaToRails(text, tid, key, done);
      ev("reasoning_delta_sent", { text_len: text.length });
    },
  });

  const enqueue = (fn: () => void | Promise<void>) => {
    queue = queue.then(fn).catch((err) => {
      log.warn?.(`VanduChat: event queue error: ${(err as Error)?.message ?? err}`);
    });
  };
  const drainQueue = async (ms: number) => {
    await waitAtMost(queue, ms);
    queue = Promise.resolve();
  };

  const flushTable = async (reason: string) => {
    if (pendingTable === undefined) return;
    const text = pendingTable;
    pendingTable = undefined;
    log.info?.(`Table buffer flush (${reason}) len=${text.length} tid=${tid}`);
    ev("table_buffer_flushed", { reason, len: text.length });
    const ok = await postToRailsAsync(text, key, undefined, tid);
    if (!ok) {
      log.error?.(`Table buffer post failed (tid=${tid})`);
      ev("msg_outbound_failed", { role: "ai", source: "table_buffer_flush" });
    }
  };

  const deliver = async (payload: AnyObj, info: AnyObj) => {
    const text = typeof payload?.text === "string" ? payload.text : typeof payload?.body === "string" ? payload.body : "";
    if (!text) return;
    if (info?.kind === "final") await drainQueue(FINAL_BLOCK_WAIT_MS);
    deliveries++;
    stream.cancel();
    reasoning.cancel();

    if (text.includes("Agent was aborted")) {
      log.info?.(`Abort notice replaced by ${ABORT_REPLACEMENT} (tid=${tid})`);
      ev("msg_outbound_suppressed", { role: "ai", reason: "agent_aborted" });
      postToRails(ABORT_REPLACEMENT, key, undefined, tid);
      return;
    }
    if (text.includes("Agent couldn't generate a response")) {
      log.warn?.(`Planning loop detected (tid=${tid}): ${text.slice(0, 80)}`);
      ev("planning_loop_detected", { original_text: text.slice(0, 200) });
      postToRails(PLANNING_LOOP_TEXT, key, undefined, tid);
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
      pendingTable = pendingTable === undefined ? text : mergeTableContinuation(pendingTable, text);
      ev("table_delivery_buffered", { buffer_len: pendingTable.length, delivery_len: text.length });
      return;
    }
    if (pendingTable !== undefined) {
      await flushTable("table_region_ended");
      tableSeen = false;
    }
    const ok = await postToRailsAsync(text, key, undefined, tid);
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
            log.info?.(`Typing cleanup — controller sealed (tid=${tid})`);
            ev("typing_cleanup");
          },
        },
        deliver,
        onSkip: (payload: AnyObj, info: AnyObj) => {
          skips++;
          log.info?.(`Delivery skipped (tid=${tid}) kind=${info?.kind} reason=${info?.reason} isError=${payload?.isError}`);
          ev("delivery_skipped", { kind: info?.kind, reason: info?.reason });
        },
        onError: (err: unknown, info: AnyObj) => {
          errors++;
          const message = String((err as Error)?.message ?? err);
          log.error?.(`Delivery error (tid=${tid}) kind=${info?.kind}: ${message}`);
          ev("delivery_error", { kind: info?.kind, error: message.slice(0, 200) });
        },
      },
      replyOptions: {
        disableBlockStreaming: false,
        onPartialReply: (p: AnyObj) =>
          enqueue(() => {
            const text = typeof p?.text === "string" ? p.text : "";
            if (p?.isReasoning) reasoning.push(text);
            else stream.push(text);
          }),
        onReasoningStream: (p: AnyObj) =>
          enqueue(() => {
            const text = typeof p?.text === "string" ? p.text : "";
            log.info?.(`Reasoning stream len=${text.length} (tid=${tid})`);
            reasoning.push(text);
          }),
        onReasoningEnd: () =>
          enqueue(() => {
            const sent = reasoning.sentText() !== "";
            reasoning.cancel();
            if (sent) {
              postReasoningEndToRails(tid, key);
              reasoning.reset();
              ev("reasoning_end");
            }
          }),
        onAssistantMessageStart: () =>
          enqueue(() => {
            if (stream.sentText() === "") return;
            postStreamResetToRails(tid, key);
            stream.reset();
            ev("stream_reset");
          }),
        onToolStart: (p: AnyObj) => {
          const name = typeof p?.name === "string" ? p.name : "";
          const lower = name.toLowerCase();
          if (lower === "image_generate") imageTool = true;
          if (lower === "tts") speechTool = true;
          const label = toolLabel(name);
          const now = Date.now();
          if (label === lastActivity && now - lastActivityAt < ACTIVITY_DEBOUNCE_MS) return;
          log.info?.(`Tool start (tid=${tid}): ${name} → ${label}`);
          lastActivity = label;
          lastActivityAt = now;
          postActivityToRails(label, key);
        },
      },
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
  const hadError = dispatchError !== undefined;
  const truncation: Truncation | undefined =
    verdict.truncated && verdict.usage ? { outputTokens: verdict.usage.output, maxTokens: verdict.cap } : undefined;
  log.info?.(
    `[DISPATCH SUMMARY tid=${tid}] deliveries=${deliveries} skips=${skips} errors=${errors} dispatch_error=${hadError} ` +
      `stream=${hadStream} reasoning=${hadReasoning} elapsed=${elapsedMs}ms queue_wait=${queueWaitMs}ms setup=${setupMs}ms ` +
      `dispatch_call=${dispatchCallMs}ms truncated=${verdict.truncated} input=${verdict.usage?.input ?? 0} ` +
      `output=${verdict.usage?.output ?? 0} max=${verdict.cap} model=${verdict.usage?.modelId ?? "unknown"}`,
  );
  const metrics: DispatchMetrics = { deliveryCount: deliveries, skipCount: skips, errorCount: errors, elapsedMs, hadError };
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
    provider: verdict.usage?.provider ?? null,
  });
  if (truncation && !hadError) {
    log.warn?.(`VanduChat: reply truncated at the output cap (tid=${tid})`);
    postToRails(TRUNCATION_NOTICE, key, undefined, tid);
  }
  if (deliveries === 0) {
    if (hadError) postToRails(FAILED_TURN_TEXT, key, undefined, tid);
    else log.info?.(`Silent turn: nothing delivered (tid=${tid})`);
  }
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

// "vd-", the time in milliseconds, "-" and up to six base-36 characters.
function newOutboundMessageId(): string {
  return `vd-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;
}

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
      const messageId = newOutboundMessageId();
      relayLog("info", `sendText: session=${sessionKey} len=${text.length} | ${JSON.stringify(text.slice(0, 60))}`);
      await postToRailsAsync(text, sessionKey, messageId);
      return { channel: CHANNEL_ID, messageId, chatId: sessionKey };
    },
    sendMedia: async ({ to, text, mediaUrl }: { to?: string; text?: string; mediaUrl?: string }) => {
      const sessionKey = to || CHANNEL_ID;
      const messageId = newOutboundMessageId();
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
