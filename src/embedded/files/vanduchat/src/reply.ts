// The turn's reply side: the timings, texts and tool labels used while a reply streams.

export const STREAM_THROTTLE_MS = 1000;
export const STREAM_MIN_INITIAL_CHARS = 30;
export const REASONING_THROTTLE_MS = 1000;
export const REASONING_MIN_INITIAL_CHARS = 20;
export const POST_SPACING_MS = 200;
export const ACTIVITY_DEBOUNCE_MS = 2000;
export const FINAL_BLOCK_WAIT_MS = 2000;
export const END_OF_TURN_WAIT_MS = 5000;
export const MEDIA_SLACK_MS = 5000;
export const APPROVAL_WAIT = "1500s";
export const MAX_BRIDGED_APPROVALS = 256;

export const ABORT_REPLACEMENT = "HEARTBEAT_OK";
export const PLANNING_LOOP_TEXT =
  "I planned the work in detail but stopped before writing the files. Reply **`go`** to continue from where " +
  'I left off, or rephrase your request (e.g. "start by writing just the database schema") to nudge me toward ' +
  "a smaller first step.";

export const TOOL_LABELS: Record<string, string> = {
  exec: "Running command...",
  bash: "Running command...",
  bash_exec: "Running command...",
  read: "Reading file...",
  file_read: "Reading file...",
  write: "Writing code...",
  file_write: "Writing code...",
  edit: "Editing file...",
  apply_patch: "Applying changes...",
  grep: "Searching...",
  search: "Searching...",
  glob: "Searching files...",
  list_dir: "Exploring...",
  web_fetch: "Browsing the web...",
  web_search: "Browsing the web...",
  process: "Running process...",
  memory_search: "Searching memory...",
  memory_get: "Reading memory...",
  task: "Working on subtask...",
  image: "Analyzing image...",
  sessions_spawn: "Spawning sub-agent...",
  subagents: "Managing sub-agents...",
};

export function toolLabel(name: string): string {
  return TOOL_LABELS[name.toLowerCase()] ?? TOOL_LABELS[name] ?? "Working...";
}

// A late warning of a failed tool call ("⚠️ 📝 Edit: in src/app.js failed"), which OpenClaw sends
// after the reply although the agent usually recovered from it.
const TOOL_FAILURE_WARNING = /^⚠️\s*📝?\s*(Edit|Write|Read|Run|Run shell command|exec):\s+(in\s+)?\S+/u;

export function isLateToolFailureWarning(text: string): boolean {
  const t = text.trim();
  return TOOL_FAILURE_WARNING.test(t) && t.endsWith("failed");
}
