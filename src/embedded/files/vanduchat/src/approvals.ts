// Exec-approval cards: OpenClaw's approval prompts bridged to the web chat.

import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { homedir } from "node:os";
import { join } from "node:path";

import { findVanduCli } from "../client";
import { APPROVAL_WAIT, MAX_BRIDGED_APPROVALS } from "./reply";
import { openclawHome } from "./runtime";
import { CHANNEL_ID, DEFAULT_WEBHOOK_PATH, type Log, WEBHOOK_PORT } from "./shared";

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
