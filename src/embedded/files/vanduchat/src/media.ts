// Media the tools left on disk, sent to the chat after the turn.

import { spawn } from "node:child_process";
import { existsSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";

import { findVanduCli } from "../client";
import { MEDIA_SLACK_MS } from "./reply";
import { openclawHome } from "./runtime";
import { type Log } from "./shared";

const IMAGE_FILE = /\.(png|jpe?g|webp|gif|avif)$/i;
const SPEECH_FILE = /\.(mp3|ogg|wav|m4a|webm|aac|flac|opus)$/i;

function newFiles(dir: string, pattern: RegExp, cutoff: number): { path: string; mtime: number }[] {
  const out: { path: string; mtime: number }[] = [];
  if (!existsSync(dir)) return out;
  for (const name of readdirSync(dir)) {
    if (!pattern.test(name)) continue;
    const path = join(dir, name);
    const st = statSync(path);
    if (st.isFile() && st.mtimeMs >= cutoff) out.push({ path, mtime: st.mtimeMs });
  }
  return out;
}

function startMediaChild(command: string, path: string, sessionKey: string, log: Log): void {
  try {
    const child = spawn(findVanduCli(), [command, path, "--session", sessionKey, "--silent"], { stdio: "ignore" });
    child.on("error", (err) => log.warn?.(`VanduChat: ${command} failed to start: ${err.message}`));
    child.unref();
  } catch (err) {
    log.warn?.(`VanduChat: ${command} failed to start: ${(err as Error).message}`);
  }
}

export function uploadLeftoverMedia(
  turn: { imageTool: boolean; speechTool: boolean; dispatchStart: number; sessionKey: string; traceId: string },
  log: Log,
): void {
  const cutoff = turn.dispatchStart - MEDIA_SLACK_MS;
  if (turn.imageTool) {
    try {
      const files = newFiles(join(openclawHome(), "media", "tool-image-generation"), IMAGE_FILE, cutoff);
      for (const f of files.sort((a, b) => a.mtime - b.mtime)) {
        log.info?.(`Post-dispatch image upload (tid=${turn.traceId}): ${f.path}`);
        startMediaChild("send-image", f.path, turn.sessionKey, log);
      }
    } catch (err) {
      log.warn?.(`VanduChat: image scan failed: ${(err as Error).message}`);
    }
  }
  if (turn.speechTool) {
    try {
      const root = "/tmp/openclaw";
      const files: { path: string; mtime: number }[] = [];
      if (existsSync(root)) {
        for (const name of readdirSync(root)) {
          if (!name.startsWith("tts")) continue;
          const dir = join(root, name);
          if (!statSync(dir).isDirectory()) continue;
          files.push(...newFiles(dir, SPEECH_FILE, cutoff));
        }
      }
      for (const f of files.sort((a, b) => a.mtime - b.mtime)) {
        log.info?.(`Post-dispatch voice upload (tid=${turn.traceId}): ${f.path}`);
        startMediaChild("send-voice", f.path, turn.sessionKey, log);
      }
    } catch (err) {
      log.warn?.(`VanduChat: speech scan failed: ${(err as Error).message}`);
    }
  }
}
