// Account start: the webhook server and the per-session queue of one account.

import { type Server, createServer } from "node:http";

import { resolveAccount } from "./account";
import { createSessionQueue } from "./session-queue";
import { type AnyObj, type Log, WEBHOOK_PORT } from "./shared";
import { runTurn } from "./turn";
import { ensureUsageSubscription } from "./usage";
import { createWebhookHandler, sendJSON } from "./webhook";

export async function startAccount(ctx: AnyObj): Promise<void> {
  const log: Log = ctx?.log ?? {};
  const account = resolveAccount(ctx?.cfg, ctx?.accountId);
  const abortSignal: AbortSignal | undefined = ctx?.abortSignal;
  const untilAborted = () =>
    new Promise<void>((resolve) => {
      if (!abortSignal || abortSignal.aborted) return resolve();
      abortSignal.addEventListener("abort", () => resolve(), { once: true });
    });

  if (!account.enabled) {
    log.info?.("VanduChat disabled");
    return untilAborted();
  }
  if (!account.webhookToken) {
    log.warn?.("VanduChat missing webhookToken");
    return untilAborted();
  }

  log.info?.(`Starting VanduChat on port ${WEBHOOK_PORT}`);
  await ensureUsageSubscription(log);

  const queue = createSessionQueue();
  const handler = createWebhookHandler({
    token: account.webhookToken,
    log,
    enqueue: queue.enqueueForSession,
    runTurn: (msg) => runTurn(msg, account, log),
  });
  const server: Server = createServer((req, res) => {
    handler(req, res).catch(() => {
      if (!res.headersSent) sendJSON(res, 500, { error: "Internal error" });
    });
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", (err: NodeJS.ErrnoException) => {
      if (err.code === "EADDRINUSE") log.warn?.(`Port ${WEBHOOK_PORT} in use`);
      reject(err);
    });
    server.listen(WEBHOOK_PORT, "127.0.0.1", () => {
      const addr = server.address();
      if (addr && typeof addr === "object") log.info?.(`VanduChat listening on http://${addr.address}:${addr.port}`);
      resolve();
    });
  });

  await untilAborted();
  log.info?.("VanduChat stopped");
  await new Promise<void>((resolve) => server.close(() => resolve()));
}
