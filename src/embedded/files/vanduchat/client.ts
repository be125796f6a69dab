// Relay client of the VanduChat plugin: every chat message and typed control event reaches the
// vandu service through a short `vandu chat-relay` child process. Each hand-over leaves lines in
// the relay log /tmp/chat-relay.log; the texts "Deliver AI → Rails", "Deliver Activity → Rails"
// and "Stream Delta → Rails" tell the gateway restart logic that a chat is in flight, so they
// stay exactly as written here.
import { spawn, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";

import { appendGuardedLine } from "./src/chat-events";

// The relay log's lines carry message previews: it is the user's alone (0600), and a link or a
// file of another account planted at its name in the shared /tmp is never written through.
const RELAY_LOG_DIR = "/tmp";
const RELAY_LOG_FILE = "chat-relay.log";
const CHILD_TIMEOUT_MS = 15_000;

const CLI_CANDIDATES = [
  "/home/openclaw/.local/bin/vandu",
  "/home/openclaw/.npm-global/bin/vandu",
  "/usr/local/bin/vandu",
];

// The first installed vandu of the fixed places, else the bare name for the search path.
export function findVanduCli(): string {
  for (const p of CLI_CANDIDATES) {
    try {
      if (existsSync(p)) return p;
    } catch {
      // not reachable: try the next place
    }
  }
  return "vandu";
}

// Fixed once when the module loads.
const VANDU_CLI = findVanduCli();

export function relayLog(level: "info" | "warn" | "error" | "debug", message: string): void {
  try {
    appendGuardedLine(RELAY_LOG_DIR, RELAY_LOG_FILE, `${new Date().toISOString()} [${level}] ${message}\n`);
  } catch {
    // the relay log is a trace only
  }
}

function tidPart(traceId?: string): string {
  return traceId ? ` tid=${traceId}` : "";
}

function messageArgs(sessionKey: string, messageId?: string, traceId?: string): string[] {
  const args = ["chat-relay", "--role", "ai", "--channel", "vanduchat", "--session", sessionKey, "--silent"];
  if (messageId) args.push("--message-id", messageId);
  if (traceId) args.push("--trace-id", traceId);
  return args;
}

function startLine(prefix: string, content: string, sessionKey: string, messageId?: string, traceId?: string): string {
  return (
    `${prefix}session=${sessionKey} len=${content.length} msgId=${messageId || "auto"}${tidPart(traceId)}` +
    ` | ${JSON.stringify(content.slice(0, 80))}`
  );
}

// Posts one AI message and waits for it (the event loop waits too). True when the child exits 0.
export function postToRails(content: string, sessionKey: string, messageId?: string, traceId?: string): boolean {
  relayLog("info", startLine("Deliver AI → Rails: ", content, sessionKey, messageId, traceId));
  const r = spawnSync(VANDU_CLI, messageArgs(sessionKey, messageId, traceId), {
    input: content,
    stdio: ["pipe", "ignore", "ignore"],
    timeout: CHILD_TIMEOUT_MS,
  });
  if (!r.error && r.status === 0) {
    relayLog("info", `Deliver AI → Rails: OK${tidPart(traceId)}`);
    return true;
  }
  const why = r.error ? r.error.message : `exit ${r.status}`;
  relayLog("error", `Deliver AI → Rails: FAILED${tidPart(traceId)} | ${why}`);
  return false;
}

// Posts one AI message without blocking; resolves once, true when the child exits 0.
export function postToRailsAsync(
  content: string,
  sessionKey: string,
  messageId?: string,
  traceId?: string,
): Promise<boolean> {
  relayLog("info", startLine("Deliver AI → Rails (async): ", content, sessionKey, messageId, traceId));
  return new Promise<boolean>((resolve) => {
    let done = false;
    const finish = (ok: boolean) => {
      if (done) return;
      done = true;
      relayLog("info", `Deliver AI → Rails (async): ${ok ? "OK" : "FAILED"}${tidPart(traceId)}`);
      resolve(ok);
    };
    let child;
    try {
      child = spawn(VANDU_CLI, messageArgs(sessionKey, messageId, traceId), {
        stdio: ["pipe", "ignore", "ignore"],
        timeout: CHILD_TIMEOUT_MS,
      });
    } catch (err) {
      relayLog("error", `Deliver AI → Rails (async): FAILED${tidPart(traceId)} | ${(err as Error).message}`);
      finish(false);
      return;
    }
    child.on("error", (err: Error) => {
      if (!done) relayLog("error", `Deliver AI → Rails (async): FAILED${tidPart(traceId)} | ${err.message}`);
      finish(false);
    });
    child.on("close", (code: number | null) => finish(code === 0));
    child.stdin?.on("error", () => {});
    child.stdin?.end(content);
  });
}

// Starts one typed-event child without waiting; a failure is only logged. `onComplete` runs once
// when the child ends or fails to start.
function startTyped(eventArgs: string[], sessionKey: string, failPrefix: string, onComplete?: () => void): void {
  const [event, ...rest] = eventArgs;
  const args = ["chat-relay", "--event-type", event, "--channel", "vanduchat", "--session", sessionKey, ...rest];
  let completed = false;
  const complete = () => {
    if (completed) return;
    completed = true;
    try {
      onComplete?.();
    } catch {
      // the caller's pacing must not break the relay
    }
  };
  let child;
  try {
    child = spawn(VANDU_CLI, args, { stdio: "ignore", timeout: CHILD_TIMEOUT_MS });
  } catch (err) {
    relayLog("error", `${failPrefix} | ${(err as Error).message}`);
    complete();
    return;
  }
  let failed = false;
  child.on("error", (err: Error) => {
    if (!failed && !completed) relayLog("error", `${failPrefix} | ${err.message}`);
    failed = true;
    complete();
  });
  child.on("close", (code: number | null) => {
    if (!failed && code !== 0) relayLog("error", `${failPrefix} | exit ${code}`);
    failed = true;
    complete();
  });
}

export function postActivityToRails(label: string, sessionKey: string): void {
  relayLog("info", `Deliver Activity → Rails: session=${sessionKey} label=${JSON.stringify(label)} (typed)`);
  startTyped(["agent_activity", "--label", label, "--silent"], sessionKey, "Deliver Activity → Rails: FAILED");
}

export function postStreamDeltaToRails(
  text: string,
  traceId: string,
  sessionKey: string,
  onComplete?: () => void,
): void {
  relayLog("info", `Stream Delta → Rails: tid=${traceId} len=${text.length} (typed)`);
  startTyped(
    ["stream_delta", "--trace-id", traceId, "--text", text, "--silent"],
    sessionKey,
    `Stream Delta → Rails: FAILED tid=${traceId}`,
    onComplete,
  );
}

export function postStreamResetToRails(traceId: string, sessionKey: string): void {
  relayLog("info", `Stream Reset → Rails: tid=${traceId} (typed)`);
  startTyped(["stream_reset", "--trace-id", traceId, "--silent"], sessionKey, `Stream Reset → Rails: FAILED tid=${traceId}`);
}

export function postReasoningDeltaToRails(
  text: string,
  traceId: string,
  sessionKey: string,
  onComplete?: () => void,
): void {
  relayLog("info", `Reasoning Delta → Rails: tid=${traceId} len=${text.length} (typed)`);
  startTyped(
    ["reasoning_delta", "--trace-id", traceId, "--text", text, "--silent"],
    sessionKey,
    `Reasoning Delta → Rails: FAILED tid=${traceId}`,
    onComplete,
  );
}

export function postReasoningEndToRails(traceId: string, sessionKey: string): void {
  relayLog("info", `Reasoning End → Rails: tid=${traceId} (typed)`);
  startTyped(["reasoning_end", "--trace-id", traceId, "--silent"], sessionKey, `Reasoning End → Rails: FAILED tid=${traceId}`);
}

export function postVoiceTranscribedToRails(text: string, msgId: string, sessionKey: string): void {
  relayLog("info", `Voice Transcribed → Rails: msgId=${msgId} len=${text.length} (typed)`);
  startTyped(
    ["voice_transcribed", "--target-message-id", msgId, "--text", text, "--silent"],
    sessionKey,
    `Voice Transcribed → Rails: FAILED msgId=${msgId}`,
  );
}

export interface Truncation {
  outputTokens: number;
  maxTokens: number;
}

export interface DispatchMetrics {
  deliveryCount: number;
  skipCount: number;
  errorCount: number;
  elapsedMs: number;
  hadError: boolean;
}

export function postDispatchEndToRails(
  traceId: string,
  sessionKey: string,
  truncation?: Truncation,
  metrics?: DispatchMetrics,
): void {
  relayLog(
    "info",
    `Dispatch End → Rails: tid=${traceId} truncated=${truncation ? "yes" : "no"} ` +
      `deliveries=${metrics ? metrics.deliveryCount : "?"} (typed)`,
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
      String(metrics.elapsedMs),
    );
    if (metrics.hadError) args.push("--had-error");
  }
  startTyped(args, sessionKey, `Dispatch End → Rails: FAILED tid=${traceId}`);
}
