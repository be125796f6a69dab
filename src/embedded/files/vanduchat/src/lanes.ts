// Lanes: throttled posting of cumulative streaming text.

import { POST_SPACING_MS } from "./reply";

export interface Lane {
  push(text: string): void;
  // Timer gone, nothing in flight or waiting (a post already started still ends on its own).
  cancel(): void;
  // cancel() and the bubble closed: the next text opens a new one.
  reset(): void;
  sentText(): string;
}

// One lane: at most one post per `throttleMs`, the first post of a bubble only from `minInitial`
// characters, regressive and repeated texts skipped, one post in flight and one text waiting
// behind it, and a post never starting sooner than POST_SPACING_MS after the previous one.
export function createLane(opts: {
  throttleMs: number;
  minInitial: number;
  post: (text: string, done: () => void) => void;
}): Lane {
  let lastText = "";
  let lastSendAt = -Infinity;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let inFlight = false;
  let waiting: string | undefined;
  let generation = 0;

  const cancelTimer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  const flush = (text: string) => {
    if (text === lastText) return;
    if (inFlight) {
      waiting = text;
      return;
    }
    inFlight = true;
    lastText = text;
    const startedAt = Date.now();
    lastSendAt = startedAt;
    const gen = generation;
    opts.post(text, () => {
      const release = () => {
        if (gen !== generation) return;
        inFlight = false;
        const next = waiting;
        waiting = undefined;
        if (next !== undefined) flush(next);
      };
      const wait = startedAt + POST_SPACING_MS - Date.now();
      if (wait > 0) setTimeout(release, wait);
      else release();
    });
  };
  const cancel = () => {
    cancelTimer();
    generation++;
    inFlight = false;
    waiting = undefined;
  };
  return {
    push(text: string) {
      if (!text) return;
      if (text.length < lastText.length) return;
      if (!lastText && text.length < opts.minInitial) return;
      const since = Date.now() - lastSendAt;
      cancelTimer();
      if (since >= opts.throttleMs) {
        flush(text);
        return;
      }
      timer = setTimeout(() => {
        timer = undefined;
        flush(text);
      }, opts.throttleMs - since);
    },
    cancel,
    reset() {
      cancel();
      lastText = "";
    },
    sentText: () => lastText,
  };
}
