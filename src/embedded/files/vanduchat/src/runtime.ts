// The runtime OpenClaw hands to the plugin, and OpenClaw's home folder.

import { homedir } from "node:os";
import { join } from "node:path";

import { type AnyObj } from "./shared";

let pluginRuntime: AnyObj | undefined;

// Called once by the plugin's register(): the runtime OpenClaw hands to the plugin.
export function setPluginRuntime(rt: AnyObj | undefined): void {
  pluginRuntime = rt;
}

export function runtime(): AnyObj {
  if (!pluginRuntime) throw new Error("VanduChat runtime not initialized");
  return pluginRuntime;
}

export function openclawHome(): string {
  return join(homedir(), ".openclaw");
}
