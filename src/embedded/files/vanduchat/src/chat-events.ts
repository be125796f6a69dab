// The chat event log: one JSON line per event in /tmp/openclaw/chat-events-<date>.log.
//
// /tmp is writable by every local account, so another one could plant a symbolic link (or a
// folder of its own) at these names ahead of us and have the plugin append to a file of its
// choosing. The same guard as vandu's own writers of the folder: the folder must be a real folder
// of this user or root, and the file is opened without following a link, must be a regular file
// of this user or root, and is made 0600.

import { closeSync, constants, fchmodSync, fstatSync, lstatSync, mkdirSync, openSync, writeSync } from "node:fs";
import { join } from "node:path";

import { type AnyObj } from "./shared";

export const CHAT_EVENT_DIR = "/tmp/openclaw";

function ownedByUsOrRoot(uid: number): boolean {
  return uid === 0 || uid === process.getuid?.();
}

// Appends `line` to `file` in `dir` with one write, or throws saying why it refused.
export function appendGuardedLine(dir: string, file: string, line: string): void {
  mkdirSync(dir, { recursive: true, mode: 0o755 });
  const folder = lstatSync(dir);
  if (folder.isSymbolicLink()) throw new Error(`open ${join(dir, file)}: folder ${dir} is a symbolic link`);
  if (!folder.isDirectory()) throw new Error(`open ${join(dir, file)}: ${dir} is not a folder`);
  if (!ownedByUsOrRoot(folder.uid)) {
    throw new Error(`open ${join(dir, file)}: folder ${dir} belongs to another user (uid ${folder.uid})`);
  }
  // O_NONBLOCK keeps a FIFO planted at the name from blocking the open.
  const flags = constants.O_WRONLY | constants.O_APPEND | constants.O_CREAT | constants.O_NOFOLLOW | constants.O_NONBLOCK;
  const fd = openSync(join(dir, file), flags, 0o600);
  try {
    const st = fstatSync(fd);
    if (!st.isFile()) throw new Error(`open ${join(dir, file)}: not a regular file`);
    if (!ownedByUsOrRoot(st.uid)) throw new Error(`open ${join(dir, file)}: file belongs to another user (uid ${st.uid})`);
    // A file an older release made readable by every account is tightened.
    if (st.uid === process.getuid?.() && (st.mode & 0o077) !== 0) fchmodSync(fd, 0o600);
    writeSync(fd, line);
  } finally {
    closeSync(fd);
  }
}

export function writeChatEvent(event: string, session: string, data: AnyObj): void {
  try {
    const iso = new Date().toISOString();
    const line = JSON.stringify({ ts: iso, event, session, level: "info", data });
    appendGuardedLine(CHAT_EVENT_DIR, `chat-events-${iso.slice(0, 10)}.log`, line + "\n");
  } catch {
    // chat events are a trace only
  }
}
