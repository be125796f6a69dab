// Joining of Markdown tables that OpenClaw splits across reply blocks: the plugin buffers the
// blocks of a table region and posts the table as one message.

const TABLE_SEPARATOR = /\|\s*:?-+:?\s*(?:\|\s*:?-+:?\s*)+\|/;

// The text holds a GFM alignment row of at least two cells.
export function containsTableSeparator(text: string): boolean {
  return TABLE_SEPARATOR.test(text);
}

// The text could be part of a table.
export function looksLikeTableContent(text: string): boolean {
  return text.includes("|");
}

// Joins a buffered table text and the next block: directly when the cut fell inside a row (the
// buffer does not end with a bar and the block does not begin with one), else with one newline.
export function mergeTableContinuation(prev: string, next: string): string {
  const a = prev.replace(/\s+$/, "");
  const b = next.replace(/^\s+/, "");
  const prevEndsRow = /\|[ \t]*$/.test(a);
  const nextStartsRow = b.startsWith("|");
  if (!prevEndsRow && !nextStartsRow) return a + b;
  return `${a}\n${b}`;
}
