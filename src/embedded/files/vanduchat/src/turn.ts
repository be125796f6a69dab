// The turn: one inbound message run through OpenClaw's reply machinery.

import { mkdirSync } from "node:fs";
import { join } from "node:path";

import { postToRails } from "../client";
import { type VanduChatAccount } from "./account";
import { writeChatEvent } from "./chat-events";
import { dispatchTurn } from "./dispatch";
import { projectInstructions } from "./project-sessions";
import { openclawHome, runtime } from "./runtime";
import { type AnyObj, CHANNEL_ID, FAILED_TURN_TEXT, type Log, VOICE_PLACEHOLDER } from "./shared";
import { type InboundMessage } from "./webhook";

export async function runTurn(msg: InboundMessage, account: VanduChatAccount, log: Log): Promise<void> {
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
