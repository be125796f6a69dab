// Usage observation: a turn's token usage, output-cap truncation and skill use, read from
// OpenClaw's diagnostic events and session files.

import { appendFileSync, closeSync, existsSync, fstatSync, openSync, readSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";

import { openclawHome } from "./runtime";
import { type AnyObj, CONVERSATION_TAIL_BYTES, type Log, TRAJECTORY_TAIL_BYTES, TRUNCATION_RATIO } from "./shared";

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
