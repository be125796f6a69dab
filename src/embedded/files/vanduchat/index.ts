// VanduChat: the vandu service's web chat as an OpenClaw channel plugin. The service posts each
// message a user types in the browser to the local webhook on 127.0.0.1:42000 (through the
// instance's Caddy route "/vanduchat*"); the plugin checks the bearer token, answers at once and
// hands the message to OpenClaw's reply machinery, one turn at a time per chat session. Replies
// and the turn's control events leave through `vandu chat-relay` (client.ts).

// The relay client, for the gateway's own scripts and the plugin's tests.
export * as relayClient from "./client";
export { CHANNEL_ID, DEFAULT_WEBHOOK_PATH, MAX_BODY_CHARS, TRUNCATION_RATIO, VOICE_PLACEHOLDER, VOICE_STT_TIMEOUT_MS, WEBHOOK_PORT } from "./src/shared";
export { type VanduChatAccount, resolveAccount } from "./src/account";
export { writeChatEvent } from "./src/chat-events";
export { type InboundMessage, type TurnRunner, type WebhookOptions, audioExtensionFor, constantTimeEqual, createWebhookHandler, newTraceId, tokenFromAuthorization } from "./src/webhook";
export { createSessionQueue } from "./src/session-queue";
export { transcribeVoiceMessage } from "./src/voice";
export { projectInstructions } from "./src/project-sessions";
export { type LastCallUsage, MEMORY_FILES, ensureUsageSubscription, memoryFileOf, readFileSyncTail, readLastCallUsageFromTrajectory, rememberSessionId, resolveModelMaxTokens, scanSessionLogForSkillUsage, sessionIdFor, skillLocation, turnUsage } from "./src/usage";
export { ABORT_REPLACEMENT, ACTIVITY_DEBOUNCE_MS, END_OF_TURN_WAIT_MS, FINAL_BLOCK_WAIT_MS, MEDIA_SLACK_MS, PLANNING_LOOP_TEXT, POST_SPACING_MS, REASONING_MIN_INITIAL_CHARS, REASONING_THROTTLE_MS, STREAM_MIN_INITIAL_CHARS, STREAM_THROTTLE_MS, TOOL_LABELS, isLateToolFailureWarning, toolLabel } from "./src/reply";
export { type Lane, createLane } from "./src/lanes";
export { type ExecApprovalCard, decisionForExit, injectExecDecision, markApprovalBridged, parseExecApprovalCard, startExecApprovalBridge } from "./src/approvals";
export { uploadLeftoverMedia } from "./src/media";
export { startAccount } from "./src/account-start";
export { mediaKindOf, vanduchatChannel } from "./src/channel";
export { default } from "./src/channel";
