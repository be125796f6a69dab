// The per-session queue: one turn at a time per chat session.

export function createSessionQueue() {
  const tails = new Map<string, Promise<void>>();
  const enqueueForSession = (sessionKey: string, task: () => Promise<void>): Promise<void> => {
    const prev = tails.get(sessionKey) ?? Promise.resolve();
    const next = prev.then(task).catch(() => {});
    tails.set(sessionKey, next);
    void next.then(() => {
      if (tails.get(sessionKey) === next) tails.delete(sessionKey);
    });
    return next;
  };
  return { enqueueForSession, size: () => tails.size };
}
