// The webhook the service posts each browser message to: the token check, the body limit and
// the hand-off to the session's queue.

import { randomBytes } from "node:crypto";
import { type IncomingMessage, type ServerResponse } from "node:http";

import { postVoiceTranscribedToRails } from "../client";
import { writeChatEvent } from "./chat-events";
import { type AnyObj, CHANNEL_ID, type Log, MAX_BODY_CHARS, PROJECT_KEY } from "./shared";
import { transcribeVoiceMessage } from "./voice";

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

export function sendJSON(res: ServerResponse, status: number, body: AnyObj, after?: () => void): void {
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
