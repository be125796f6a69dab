#!/usr/bin/env node
// Command line of the Maps search. Usage:
//   node search.js "<query>" [--max N] [--lang xx] [--details] [--csv]
// Prints a JSON array of places (or CSV with --csv) on standard output.
'use strict';

const { searchPlaces } = require('./crawler');

function usage() {
  process.stderr.write('usage: node search.js "<query>" [--max N] [--lang xx] [--details] [--csv]\n');
  process.exit(2);
}

function parseArgs(argv) {
  const opts = { query: '', max: 20, lang: 'en', details: false, csv: false };
  const words = [];
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--max') opts.max = Number(argv[++i]);
    else if (a === '--lang') opts.lang = argv[++i] || 'en';
    else if (a === '--details') opts.details = true;
    else if (a === '--csv') opts.csv = true;
    else if (a.startsWith('--')) usage();
    else words.push(a);
  }
  opts.query = words.join(' ').trim();
  if (!opts.query || !(opts.max > 0)) usage();
  return opts;
}

function csvCell(v) {
  const s = v === null || v === undefined ? '' : String(v);
  return /[",\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
}

function toCSV(places) {
  const cols = ['name', 'rating', 'reviews', 'category', 'address', 'phone', 'website', 'lat', 'lng', 'url'];
  const rows = [cols.join(',')];
  for (const p of places) rows.push(cols.map((c) => csvCell(p[c])).join(','));
  return rows.join('\n') + '\n';
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const places = await searchPlaces(opts.query, opts);
  process.stdout.write(opts.csv ? toCSV(places) : JSON.stringify(places, null, 2) + '\n');
}

main().catch((err) => {
  process.stderr.write('[vandu-gmaps-search] ' + (err && err.stack ? err.stack : String(err)) + '\n');
  process.exit(1);
});
