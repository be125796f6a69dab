// The channel: the object OpenClaw loads and the plugin's register().

import { spawn } from "node:child_process";

import { findVanduCli, postToRailsAsync, relayLog } from "../client";
import { type VanduChatAccount, resolveAccount } from "./account";
import { startAccount } from "./account-start";
import { setPluginRuntime } from "./runtime";
import { type AnyObj, CHANNEL_ID } from "./shared";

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
    setPluginRuntime(api.runtime);
    api.registerChannel({ plugin: vanduchatChannel });
  },
};

export default plugin;
