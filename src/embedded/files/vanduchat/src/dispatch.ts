// The dispatch: OpenClaw's reply events turned into posts to the relay.

import { type DispatchMetrics, type Truncation, postActivityToRails, postDispatchEndToRails, postReasoningDeltaToRails, postReasoningEndToRails, postStreamDeltaToRails, postStreamResetToRails, postToRails, postToRailsAsync } from "../client";
import { containsTableSeparator, looksLikeTableContent, mergeTableContinuation } from "../table-merge";
import { markApprovalBridged, parseExecApprovalCard, startExecApprovalBridge } from "./approvals";
import { writeChatEvent } from "./chat-events";
import { createLane } from "./lanes";
import { uploadLeftoverMedia } from "./media";
import { ABORT_REPLACEMENT, ACTIVITY_DEBOUNCE_MS, END_OF_TURN_WAIT_MS, FINAL_BLOCK_WAIT_MS, PLANNING_LOOP_TEXT, REASONING_MIN_INITIAL_CHARS, REASONING_THROTTLE_MS, STREAM_MIN_INITIAL_CHARS, STREAM_THROTTLE_MS, isLateToolFailureWarning, toolLabel } from "./reply";
import { runtime } from "./runtime";
import { type AnyObj, CHANNEL_ID, FAILED_TURN_TEXT, type Log, TRUNCATION_NOTICE } from "./shared";
import { scanSessionLogForSkillUsage, turnUsage } from "./usage";
import { type InboundMessage } from "./webhook";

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
export async function dispatchTurn(turn: { ctx: AnyObj; cfg: AnyObj; msg: InboundMessage; log: Log; taskStart: number }) {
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
