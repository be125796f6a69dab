// Settings and types that every part of the web-chat plugin shares.

export const CHANNEL_ID = "vanduchat";
export const WEBHOOK_PORT = 42000;
export const DEFAULT_WEBHOOK_PATH = "/webhook/vanduchat";
export const MAX_BODY_CHARS = 1_048_576;
export const VOICE_STT_TIMEOUT_MS = 120_000;
export const VOICE_PLACEHOLDER = "[Voice message — transcription unavailable, ask the user to repeat]";
export const TRUNCATION_RATIO = 0.95;
export const TRAJECTORY_TAIL_BYTES = 256 * 1024;
export const CONVERSATION_TAIL_BYTES = 2 * 1024 * 1024;
export const FAILED_TURN_TEXT = "Something went wrong while processing your request. Please try again.";
export const TRUNCATION_NOTICE =
  "⚠️ I hit my per-turn output cap mid-reply, so the answer above is incomplete. " +
  "Reply **continue** and I'll pick up where I left off.";
// A project chat's session key: "p_" and a slug of lowercase letters and digits. The key names a
// workspace folder and an agent, so nothing else is let through.
export const PROJECT_KEY = /^p_[a-z0-9]*$/;

export type Log = { info?: (m: string) => void; warn?: (m: string) => void; error?: (m: string) => void };
export type AnyObj = Record<string, any>;
