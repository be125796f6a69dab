// Voice messages: the recording transcribed before its turn.

import { execFile } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { findVanduCli } from "../client";
import { type Log, VOICE_STT_TIMEOUT_MS } from "./shared";
import { audioExtensionFor } from "./webhook";

function runCli(args: string[], timeoutMs: number): Promise<string> {
  return new Promise((resolve, reject) => {
    const child = execFile(findVanduCli(), args, { timeout: timeoutMs, maxBuffer: 16 * 1024 * 1024 }, (err, stdout, stderr) => {
      if (err) {
        reject(new Error(`${err.message} (stderr: ${String(stderr ?? "").slice(0, 200)})`));
        return;
      }
      resolve(String(stdout));
    });
    // Nothing to say on its standard input.
    child.stdin?.on("error", () => {});
    child.stdin?.end();
  });
}

export async function transcribeVoiceMessage(audioUrl: string, traceId: string, log: Log = {}): Promise<string> {
  let dir = "";
  try {
    const res = await fetch(audioUrl, { credentials: "omit", redirect: "follow" });
    if (res.status < 200 || res.status > 299) {
      log.warn?.(`VanduChat voice tid=${traceId}: audio download failed (status ${res.status})`);
      return "";
    }
    const bytes = Buffer.from(await res.arrayBuffer());
    if (bytes.length === 0) {
      log.warn?.(`VanduChat voice tid=${traceId}: empty audio download`);
      return "";
    }
    const ext = audioExtensionFor(res.headers.get("content-type"));
    dir = await mkdtemp(join(tmpdir(), "vandu-voice-"));
    const file = join(dir, `audio.${ext}`);
    await writeFile(file, bytes);
    const out = await runCli(["-o", "json", "stt", file], VOICE_STT_TIMEOUT_MS);
    const parsed = JSON.parse(out);
    return typeof parsed?.text === "string" ? parsed.text.trim() : "";
  } catch (err) {
    log.warn?.(`Voice transcription failed (tid=${traceId}): ${(err as Error).message}`);
    return "";
  } finally {
    if (dir) await rm(dir, { recursive: true, force: true }).catch(() => {});
  }
}
