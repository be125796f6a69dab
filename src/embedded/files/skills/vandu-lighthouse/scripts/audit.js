#!/usr/bin/env node
// Audits one URL with Lighthouse in a headless Chromium and writes three files into the output folder: Lighthouse's JSON result, its HTML report and an A4
// PDF of that report. Prints one line of JSON with the scores and the file paths. The browser is
// the one `vandu browser ensure -q` reports (its path on standard output), driven through
// puppeteer-core, so npm never downloads a browser of its own. Usage:
//   node audit.js <url> [--out <dir>] [--json] [--preset desktop|mobile]
// A private page is audited signed in when $VANDU_LIGHTHOUSE_SIGNIN_URL holds a sign-in URL that
// leads to it (`vandu lighthouse` mints one for a page of the instance's own domain): it is opened
// in the audit's browser first, whose session the audit then shares, and never printed. An audit
// that ends on a sign-in page (the path /login or below) fails, naming that page, instead of
// scoring it.
// Reports go only into a folder of this user: without --out a new private folder per run
// ($TMPDIR/vandu-lighthouse-XXXXXX, mode 0700); an --out folder, or the link naming it, that belongs
// to another user is refused. Each report is written as a new file, never through a link and
// never over a file that is there.
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const USAGE = 'usage: node audit.js <url> [--out <dir>] [--json] [--preset desktop|mobile]';

function parseArgs(argv) {
  const opts = { url: '', out: '', preset: 'mobile', json: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--out') opts.out = argv[++i];
    else if (a === '--preset') opts.preset = argv[++i];
    else if (a === '--json') opts.json = true;
    else if (!opts.url && !a.startsWith('--')) opts.url = a;
  }
  return opts;
}

// The folder the reports go into, made when missing (0700): `out`, which must belong to this user
// (the link naming it too), or, when empty, a new private folder vandu-lighthouse-XXXXXX in the
// temporary folder ($TMPDIR, else /tmp).
function prepareOutDir(out) {
  if (!out) return fs.mkdtempSync(path.join(os.tmpdir(), 'vandu-lighthouse-'));
  fs.mkdirSync(out, { recursive: true, mode: 0o700 });
  const uid = process.getuid();
  const link = fs.lstatSync(out);
  const target = fs.statSync(out);
  const owner = link.uid !== uid ? link.uid : target.uid;
  if (owner !== uid) {
    throw new Error('output folder ' + out + ' belongs to another user (uid ' + owner + '): choose a folder of your own with --out');
  }
  if (!target.isDirectory()) throw new Error('output folder ' + out + ' is not a folder');
  return out;
}

// Writes `data` to `file` as a new file: an existing file or a link of that name is an error
// (EEXIST, ELOOP), never followed or overwritten.
function writeNewFile(file, data) {
  const c = fs.constants;
  const fd = fs.openSync(file, c.O_WRONLY | c.O_CREAT | c.O_EXCL | c.O_NOFOLLOW, 0o666);
  try {
    fs.writeFileSync(fd, data);
  } finally {
    fs.closeSync(fd);
  }
}

// A URL without an http:// or https:// scheme (any case) is audited over HTTPS.
function normalizeURL(url) {
  return /^https?:\/\//i.test(url) ? url : 'https://' + url;
}

// report-<host with port>-<UTC time to the second>, "site" for a URL that cannot be parsed.
function reportBase(url, now) {
  let host = 'site';
  try {
    host = new URL(url).host.replace(/[^A-Za-z0-9.-]/g, '_');
  } catch (_) {
    host = 'site';
  }
  const stamp = now.toISOString().replace(/[:.]/g, '-').replace('T', '_').slice(0, 19);
  return 'report-' + host + '-' + stamp;
}

// Whether `url` is a sign-in page: the path "/login" or a path below it.
function isSignInPage(url) {
  try {
    const p = new URL(url).pathname;
    return p === '/login' || p.startsWith('/login/');
  } catch (_) {
    return false;
  }
}

// Opens the sign-in URL in a page of the browser, so that the audit's page shares its session. A
// failure names the audited page's origin; the sign-in URL (it carries the ticket) never shows.
async function signIn(browser, signInURL, url) {
  const page = await browser.newPage();
  try {
    await page.goto(signInURL, { waitUntil: 'load', timeout: 60 * 1000 });
  } catch (e) {
    const text = String((e && e.message) || e).split(signInURL).join(url);
    let origin = url;
    try {
      origin = new URL(url).origin;
    } catch (_) {
      origin = url;
    }
    throw new Error('could not sign in to ' + origin + ': ' + text);
  } finally {
    await page.close().catch(() => {});
  }
}

function score(lhr, id) {
  const c = lhr.categories && lhr.categories[id];
  return c && typeof c.score === 'number' ? Math.round(c.score * 100) : null;
}

function display(lhr, id) {
  const a = lhr.audits && lhr.audits[id];
  return a && a.displayValue !== undefined ? a.displayValue : null;
}

function settingsFor(preset) {
  const formFactor = preset === 'desktop' ? 'desktop' : 'mobile';
  const settings = {
    output: ['json', 'html'],
    logLevel: 'error',
    onlyCategories: ['performance', 'accessibility', 'best-practices', 'seo'],
    formFactor,
  };
  if (formFactor === 'desktop') {
    settings.screenEmulation = { mobile: false, width: 1350, height: 940, deviceScaleFactor: 1, disabled: false };
  }
  return settings;
}

// The vandu executable: $VANDU_BIN, else ~/.local/bin/vandu when present, else the search path.
function vanduBin() {
  if (process.env.VANDU_BIN) return process.env.VANDU_BIN;
  const local = path.join(os.homedir(), '.local', 'bin', 'vandu');
  return fs.existsSync(local) ? local : 'vandu';
}

// The browser vandu manages: a system Chromium, or the build it downloads once.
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
  // Read once and kept from the browser's environment.
  const signInURL = process.env.VANDU_LIGHTHOUSE_SIGNIN_URL || '';
  delete process.env.VANDU_LIGHTHOUSE_SIGNIN_URL;
  if (!opts.url) {
    process.stderr.write(USAGE + '\n');
    process.exit(64);
  }
  const url = normalizeURL(opts.url);
  opts.out = prepareOutDir(opts.out);

  let puppeteer;
  try {
    puppeteer = require('puppeteer-core');
  } catch (e) {
    throw new Error('puppeteer-core is not installed: run `npm install` in ' + path.dirname(__dirname));
  }
  const { default: lighthouse } = await import('lighthouse');

  let browser = null;
  try {
    browser = await puppeteer.launch({
      executablePath: chromiumPath(),
      headless: true,
      args: ['--no-sandbox', '--disable-setuid-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
    });
    if (signInURL) await signIn(browser, signInURL, url);
    const port = Number(new URL(browser.wsEndpoint()).port);
    const settings = settingsFor(opts.preset);
    const flags = Object.assign({ port }, settings);
    const result = await lighthouse(url, flags);
    if (!result || !result.lhr) throw new Error('Lighthouse returned no result');
    const lhr = result.lhr;
    const landed = lhr.finalDisplayedUrl || lhr.mainDocumentUrl || url;
    if (isSignInPage(landed) && !isSignInPage(url)) {
      throw new Error('the audit ended on the sign-in page ' + landed + ', not ' + url + ' (the page is private)');
    }
    const [jsonReport, htmlReport] = Array.isArray(result.report) ? result.report : [result.report, ''];

    const base = path.join(opts.out, reportBase(url, new Date()));
    const files = { json: base + '.json', html: base + '.html', pdf: base + '.pdf' };
    writeNewFile(files.json, jsonReport);
    writeNewFile(files.html, htmlReport);

    // The report draws its gauges with scripts: let them finish before printing.
    const page = await browser.newPage();
    await page.goto('file://' + path.resolve(files.html), { waitUntil: 'networkidle0' });
    await new Promise((resolve) => setTimeout(resolve, 800));
    const pdf = await page.pdf({
      format: 'A4',
      printBackground: true,
      margin: { top: '12mm', bottom: '12mm', left: '10mm', right: '10mm' },
    });
    await page.close();
    writeNewFile(files.pdf, pdf);

    const summary = {
      url: lhr.finalDisplayedUrl || url,
      fetchedAt: lhr.fetchTime,
      formFactor: settings.formFactor,
      scores: {
        performance: score(lhr, 'performance'),
        accessibility: score(lhr, 'accessibility'),
        bestPractices: score(lhr, 'best-practices'),
        seo: score(lhr, 'seo'),
      },
      metrics: {
        firstContentfulPaint: display(lhr, 'first-contentful-paint'),
        largestContentfulPaint: display(lhr, 'largest-contentful-paint'),
        totalBlockingTime: display(lhr, 'total-blocking-time'),
        cumulativeLayoutShift: display(lhr, 'cumulative-layout-shift'),
        speedIndex: display(lhr, 'speed-index'),
      },
      files,
    };
    process.stdout.write(JSON.stringify(summary) + '\n');
  } finally {
    if (browser) await browser.close().catch(() => {});
  }
}

if (require.main === module) {
  main().catch((err) => {
    process.stderr.write('[vandu-lighthouse] ' + ((err && err.stack) || err) + '\n');
    const msg = String((err && err.message) || err);
    if (/libnss3|shared object file|failed to launch the browser/i.test(msg)) {
      process.stderr.write('[vandu-lighthouse] Chrome could not launch. Install its system libs:\n');
      process.stderr.write('  sudo apt-get install -y libnss3 libnspr4 libasound2t64\n');
    }
    process.exit(1);
  });
} else {
  // Loaded as a module (by a test): the helpers only, no audit.
  module.exports = { prepareOutDir, writeNewFile };
}
