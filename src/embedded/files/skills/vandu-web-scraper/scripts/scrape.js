#!/usr/bin/env node
// Loads one page in a headless Chromium and prints what it shows as one JSON object.
// The browser comes from `vandu browser ensure -q` (its path on standard output), so npm never
// downloads one. Usage:
//   node scrape.js <url> [--text] [--links] [--html] [--selector <css>] [--wait <ms>]
//                        [--scroll <screens>] [--timeout <seconds>]
'use strict';

const { execFileSync } = require('child_process');
const os = require('os');
const path = require('path');
const fs = require('fs');

function usage() {
  process.stderr.write('usage: node scrape.js <url> [--text] [--links] [--html] [--selector <css>] ' +
    '[--wait <ms>] [--scroll <screens>] [--timeout <seconds>]\n');
  process.exit(2);
}

function parseArgs(argv) {
  const opts = { url: '', text: false, links: false, html: false, selector: '', wait: 1000, scroll: 0, timeout: 30 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) usage();
      return argv[++i];
    };
    if (a === '--text') opts.text = true;
    else if (a === '--links') opts.links = true;
    else if (a === '--html') opts.html = true;
    else if (a === '--selector') opts.selector = next();
    else if (a === '--wait') opts.wait = Number(next()) || 0;
    else if (a === '--scroll') opts.scroll = Number(next()) || 0;
    else if (a === '--timeout') opts.timeout = Number(next()) || 30;
    else if (a.startsWith('--')) usage();
    else if (!opts.url) opts.url = a;
    else usage();
  }
  if (!opts.url) usage();
  if (!/^https?:\/\//i.test(opts.url)) opts.url = 'https://' + opts.url;
  if (!opts.text && !opts.links && !opts.html && !opts.selector) opts.text = true;
  return opts;
}

// The vandu executable: $VANDU_BIN, else ~/.local/bin/vandu when present, else the search path.
function vanduBin() {
  if (process.env.VANDU_BIN) return process.env.VANDU_BIN;
  const local = path.join(os.homedir(), '.local', 'bin', 'vandu');
  return fs.existsSync(local) ? local : 'vandu';
}

function chromiumPath() {
  const out = execFileSync(vanduBin(), ['browser', 'ensure', '-q'], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'inherit'],
    timeout: 6 * 60 * 1000,
  });
  const bin = out.trim().split('\n').pop();
  if (!bin) throw new Error('vandu browser ensure printed no browser path');
  return bin;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  let puppeteer;
  try {
    puppeteer = require('puppeteer-core');
  } catch (e) {
    throw new Error('puppeteer-core is not installed: run `npm install` in ' + path.dirname(__dirname));
  }
  const browser = await puppeteer.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--no-sandbox', '--disable-setuid-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
  });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1366, height: 900 });
    await page.goto(opts.url, { waitUntil: 'networkidle2', timeout: opts.timeout * 1000 });
    for (let i = 0; i < opts.scroll; i++) {
      await page.evaluate(() => window.scrollBy(0, window.innerHeight));
      await new Promise((r) => setTimeout(r, 700));
    }
    if (opts.wait > 0) await new Promise((r) => setTimeout(r, opts.wait));
    const result = { url: page.url(), title: await page.title() };
    if (opts.text) result.text = await page.evaluate(() => (document.body ? document.body.innerText : ''));
    if (opts.links) {
      result.links = await page.evaluate(() =>
        Array.from(document.querySelectorAll('a[href]')).map((a) => ({ text: a.innerText.trim(), href: a.href })));
    }
    if (opts.html) result.html = await page.content();
    if (opts.selector) {
      result.matches = await page.$$eval(opts.selector, (els) => els.map((el) => el.innerText.trim()));
    }
    process.stdout.write(JSON.stringify(result) + '\n');
  } finally {
    await browser.close();
  }
}

main().catch((err) => {
  process.stderr.write('[vandu-web-scraper] ' + (err && err.stack ? err.stack : String(err)) + '\n');
  process.exit(1);
});
