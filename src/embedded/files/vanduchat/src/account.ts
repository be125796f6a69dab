// The channel's account: its settings under channels.vanduchat of OpenClaw's configuration.

import { type AnyObj, DEFAULT_WEBHOOK_PATH } from "./shared";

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
