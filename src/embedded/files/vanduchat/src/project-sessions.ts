// Project sessions: the instructions that keep a project chat in its own workspace.

export function projectInstructions(slug: string): string {
  const ws = `~/.openclaw/workspace-p_${slug}/`;
  return [
    `## Active project: p_${slug}`,
    "",
    `Your working folder for this chat is the project's workspace \`${ws}\`. ` +
      "Tool calls use plain relative file names (`MEMORY.md`, `src/app.js`), which resolve inside it.",
    "",
    "### HARD RULE — Write vs Edit + file paths",
    "- Never put `~` in a tool path; use relative names.",
    "- Write creates a new file. Edit changes a file you have already read in this turn.",
    "- The memory files `USER.md`, `MEMORY.md`, `projectbrief.md`, `activeContext.md`, `productContext.md`, " +
      "`progress.md`, `systemPatterns.md` and `techContext.md` are always read first and then edited — never overwritten.",
    "- Self-check before each Write: does the file exist already? Then read it and Edit instead.",
    "",
    "### HARD RULE — No planning-only turns",
    "- Every turn shows a tool call or visible text to the user.",
    "- If your previous turn was thinking only, this turn must act.",
    "",
    "### HARD RULE — Write memory BEFORE replying",
    "- When the user asks you to remember something, append it before replying: to `MEMORY.md` under " +
      "`## Facts` as a list line `- [YYYY-MM-DD] one-line description` (today's UTC date), or to `activeContext.md` " +
      "for what is being worked on right now.",
    "- Never delete earlier entries. Never claim something is saved without having made the edit.",
    "",
    "### Project file map (all in cwd)",
    "- `activeContext.md` — what is being worked on right now",
    "- `MEMORY.md` — facts and decisions of this project",
    "- `projectbrief.md` — what this project is",
    "- `USER.md` — a link to the user's shared profile",
    "",
    "### Where to write what — IMPORTANT scope rule",
    "- `USER.md` is shared by every project. It takes only facts about the person that hold everywhere: " +
      "name, pronouns, city, time zone, lasting preferences.",
    "- Everything else goes to this project's `MEMORY.md` (for example: the tech stack chosen here, a deadline, " +
      "a design decision, a customer's name).",
    "- Write to `USER.md` only when the user asks for a global preference.",
    "- Never write into another project's folder under `/home/openclaw/.openclaw/workspace-p_`.",
  ].join("\n");
}
