'use strict';
// The dashboard server as the instance runs it: api-server.js under Node with its npm packages,
// against PostgreSQL, listening on 127.0.0.1:3081 with its files under /home/openclaw (a private
// mount and network namespace made by the C++ side, which also set the environment):
//   PGHOST, PGUSER, PGDATABASE   the scratch database holding schema.sql
//   TOKEN_PREFIX                 the build's per-app token prefix
//   VANDU_CLI                    the built vandu, for `app ai diagnose` against this server
//   CADDY                        Debian's caddy, run once as the local front on :3080 with the
//                                Caddyfile the C++ side wrote (private apps "notes" on 3082 and
//                                "memo" on 3083; memo is the app template as rendered under
//                                ~/apps/memo, with an API route /api/items, its AI token in the
//                                page, an error log, uploads and a JSON file, started here with
//                                its own server.js; "secret" on 3084, whose route has no crawler
//                                pair)
//   FRONT_PORT                   a second Caddy on that port stands for the service's front
//                                proxy: it relays to the local front from 192.0.2.1, the address
//                                ~/.vandu/trusted-proxy names
// Requests "from elsewhere" carry X-Forwarded-For as the local Caddy front adds it; requests
// through the front itself come from the addresses 203.0.113.9, 198.51.100.7 (and others of
// those ranges, and 2001:db8:1::1 to ::50), which the C++ side put on the namespace's loopback
// device, so the front sees real remote peers. The instance is box.example.test, with the custom
// domain shop.example.test (and its "www." name).

const { test, before, after, mock } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const zlib = require('node:zlib');
const path = require('node:path');
const { deadlineIn, pollUntilDeadline, scaledMs, waitFor } = require('../support/bench.cjs');

const HOME = '/home/openclaw';
const BASE = 'http://127.0.0.1:3081';
const PREFIX = process.env.TOKEN_PREFIX;
const TTL = 30 * 24 * 60 * 60 * 1000;
const { Pool } = require(path.join(HOME, 'node_modules/pg'));
const db = new Pool();

let server;
let serverLog = '';
let upstream;
let upstreamURL;
const upstreamCalls = [];
let caddy;
let frontCaddy;
let notesApp;
let memoApp;
let secretApp;
const notesCalls = [];
const secretCalls = [];
const NOTES_TOKEN = PREFIX + 'notes-private';
const MEMO_TOKEN = PREFIX + 'memo-private';
// The image notes' front page names for its preview card (beside an image that holds the token).
let notesCover = 'cover.jpg';
const notesPage = () => '<!doctype html><html><head><title>Notes</title><meta property="og:title" content="My notes">\n' +
  `  <meta property="og:image" content="/apps/notes/token.png"><meta name="twitter:image" content="${notesCover}">\n` +
  `  <meta name="vandu-ai-token" content="${NOTES_TOKEN}">\n` +
  `  <script>window.k = '${NOTES_TOKEN}';</script></head><body>hello</body></html>`;
// When notes' page "/tagged" last changed.
const NOTES_TAGGED_AT = 'Wed, 01 Jul 2026 10:00:00 GMT';
const JPEG = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 0x4a, 0x46, 0x49, 0x46, 0, 1]);

function write(rel, content, mode) {
  const file = path.join(HOME, rel);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content, mode ? { mode } : undefined);
}

async function req(method, p, opts = {}) {
  const headers = Object.assign({}, opts.headers);
  if (opts.remote) headers['X-Forwarded-For'] = '203.0.113.9';
  if (opts.cookie) headers.Cookie = 'vandu_session=' + opts.cookie;
  let body = opts.body;
  if (body !== undefined && typeof body !== 'string' && !(body instanceof FormData)) {
    body = JSON.stringify(body);
    headers['Content-Type'] = 'application/json';
  }
  const r = await fetch(BASE + p, { method, headers, body, redirect: 'manual' });
  const text = await r.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch (_) {
    json = undefined;
  }
  return { status: r.status, headers: r.headers, text, json };
}

// A request whose path goes out exactly as written (fetch would normalise "%2E%2E").
function rawReq(method, p, headers = {}) {
  return new Promise((resolve, reject) => {
    const r = http.request({ host: '127.0.0.1', port: 3081, method, path: p, headers }, (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    r.on('error', reject);
    r.end();
  });
}

// A request with the given Host header (fetch would not send it) and optional JSON body.
function asHost(method, p, host, opts = {}) {
  return new Promise((resolve, reject) => {
    const headers = Object.assign({ Host: host }, opts.headers);
    const body = opts.body === undefined ? undefined : JSON.stringify(opts.body);
    if (body !== undefined) Object.assign(headers, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
    const r = http.request({ host: '127.0.0.1', port: 3081, method, path: p, headers, agent: false }, (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    r.on('error', reject);
    r.end(body);
  });
}

// A request to the dashboard's link-preview listener, as the front's crawler blocks send it.
const PREVIEW_SOCKET = path.join(HOME, '.vandu/run/dashboard-preview.sock');
function previewReq(method, p) {
  return new Promise((resolve, reject) => {
    const r = http.request({ socketPath: PREVIEW_SOCKET, method, path: p, headers: { 'User-Agent': 'Slackbot' } }, (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    r.on('error', reject);
    r.end();
  });
}

// A request through the local front (Caddy on :3080) from one of the namespace's remote
// addresses; the path goes out exactly as written. With `port` another front (the service's).
function front(method, p, opts = {}) {
  const from = opts.from || '203.0.113.9';
  const port = opts.port || 3080;
  return new Promise((resolve, reject) => {
    const headers = Object.assign({}, opts.headers);
    let body = opts.body;
    if (body !== undefined && typeof body !== 'string') {
      body = JSON.stringify(body);
      headers['Content-Type'] = 'application/json';
    }
    if (body !== undefined) headers['Content-Length'] = Buffer.byteLength(body);
    const r = http.request({ host: from, port, localAddress: from, method, path: p, headers, agent: false }, (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => {
        let json;
        try {
          json = JSON.parse(text);
        } catch (_) {
          json = undefined;
        }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    r.on('error', reject);
    r.end(body);
  });
}

// Waits for `needle` in the server's log (after offset `from`) until the time `deadline`, by
// default ten seconds on an idle machine from now, scaled.
async function waitForLog(needle, from = 0, deadline = deadlineIn(10000)) {
  if (!(await pollUntilDeadline(() => serverLog.indexOf(needle, from) >= 0, deadline))) {
    throw new Error(`no "${needle}" in the server log:\n${serverLog}`);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sha256 = (s) => crypto.createHash('sha256').update(s).digest('hex');
const stored = (token) => 'sha256:' + sha256(token);

before(async () => {
  upstream = http.createServer((q, s) => {
    let body = '';
    q.on('data', (c) => (body += c));
    q.on('end', () => {
      upstreamCalls.push({ path: q.url, auth: q.headers.authorization, cookie: q.headers.cookie, body });
      s.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
      s.end(JSON.stringify({ ok: true, path: q.url }));
    });
  });
  await new Promise((r) => upstream.listen(0, '127.0.0.1', r));
  upstreamURL = `http://127.0.0.1:${upstream.address().port}`;

  // The owner still has the default password; the first-run set-up is open.
  await db.query("INSERT INTO settings (id, username, password_hash, is_default_password) VALUES (1, 'vandu', $1, true)", [sha256('vandu')]);
  write('.vandu/apps/apub/ai.json', JSON.stringify({ token: PREFIX + 'public-one', public: true, rate_limit_per_hour: 20 }));
  write('.vandu/apps/priv/ai.json', JSON.stringify({ token: PREFIX + 'private-one', public: false }));
  write('.vandu/apps/zbad/ai.json', JSON.stringify({ token: 'nope_' + 'x', public: true }));
  write('.vandu/home/pinned-apps.json', JSON.stringify({
    bundles: [
      { slug: 'kit-a', name: 'Kit A', apps: [{ slug: 'a1' }], examples: ['x'] },
      { slug: 'kit-b', name: 'Kit B', apps: [{ slug: 'b1', name: 'B one' }] },
    ],
  }));
  write('.vandu/bundles/kit-b/.install-mode.json', '{}');
  write('.vandu/bundles/kit-b/data/book.txt', 'Chapter 1\n');
  write('.vandu/bundles/kit-b/data/hives.json', JSON.stringify([
    { id: 'h-1', name: 'one', created_at: '2026-01-01T00:00:00Z' },
    { id: 'h-2', name: 'two' },
    { id: 'H-3', name: 'upper' },
  ]));
  write('.vandu/home/user-apps.json', JSON.stringify([{ slug: 'notes', order: 0 }]));
  write('.vandu/sso-shortlinks/goodlink1', JSON.stringify({ t: 'good', return: '/apps/notes/', exp: 0 }));
  write('.vandu/sso-shortlinks/badtoken1', JSON.stringify({ t: 'bad token!', return: '/' }));
  // The private app behind the front: its unit records its port, its page carries its AI token.
  write('.vandu/apps/notes/ai.json', JSON.stringify({ token: NOTES_TOKEN, public: false }));
  write('.config/systemd/user/notes.service', '[Service]\nEnvironment=PORT=3082\n');
  notesApp = http.createServer((q, s) => {
    notesCalls.push({ method: q.method, url: q.url, cookie: q.headers.cookie });
    q.resume();
    if (q.url.startsWith('/api/')) {
      s.writeHead(200, { 'Content-Type': 'application/json' });
      return s.end(JSON.stringify({ secret: 'private data' }));
    }
    if (q.url === '/blob' || q.url === '/token.png') {
      s.writeHead(200, { 'Content-Type': q.url === '/blob' ? 'application/octet-stream' : 'image/png' });
      return s.end(Buffer.concat([Buffer.from([0, 1, 2]), Buffer.from(NOTES_TOKEN)]));
    }
    if (q.url.endsWith('.jpg')) {
      s.writeHead(200, { 'Content-Type': 'image/jpeg' });
      return s.end(JPEG);
    }
    // "/status<n>": a page the app answers with that status (an error page, a redirect …).
    const status = /^\/status(\d{3})$/.exec(q.url);
    if (status) {
      s.writeHead(Number(status[1]), { 'Content-Type': 'text/html; charset=utf-8', Location: '/apps/notes/elsewhere' });
      return s.end('<!doctype html><title>oops</title>owner-only error page ' + q.url);
    }
    // Pages with the token in their text in UTF-16 (its charset declared, only a byte-order mark,
    // or neither), and one in Shift_JIS.
    if (q.url === '/utf16le' || q.url === '/bom16' || q.url === '/bom16be' || q.url === '/undeclared16') {
      const text = Buffer.from('<!doctype html><title>wide</title>wide page, token ' + NOTES_TOKEN, 'utf16le');
      if (q.url === '/bom16be') text.swap16();
      const mark = { '/bom16': [0xff, 0xfe], '/bom16be': [0xfe, 0xff] }[q.url] || [];
      s.writeHead(200, { 'Content-Type': q.url === '/utf16le' ? 'text/html; charset=utf-16le' : 'text/html' });
      return s.end(Buffer.concat([Buffer.from(mark), text]));
    }
    // Pages that carry the token where its bytes are not found as written: compressed (with a
    // Content-Encoding, or gzip and zlib bytes without one), or cut by an ISO-2022 shift that a
    // decoder drops, behind a charset label padded inside its quotes or beside another charset.
    const cut = NOTES_TOKEN.slice(0, 5) + '\x1b(B' + NOTES_TOKEN.slice(5);
    const packed = {
      '/gzip': ['gzip', zlib.gzipSync], '/deflate': ['deflate', zlib.deflateSync], '/br': ['br', zlib.brotliCompressSync],
      '/gzipbare': [null, zlib.gzipSync], '/zlibbare': [null, zlib.deflateSync],
    }[q.url];
    if (packed) {
      const headers = { 'Content-Type': 'text/html; charset=utf-8' };
      if (packed[0]) headers['Content-Encoding'] = packed[0];
      s.writeHead(200, headers);
      return s.end(packed[1](Buffer.from('<!doctype html><title>packed</title>token ' + NOTES_TOKEN)));
    }
    // Compressed unless asked for the page as it is.
    if (q.url === '/negotiated') {
      const identity = q.headers['accept-encoding'] === 'identity';
      s.writeHead(200, Object.assign({ 'Content-Type': 'text/html; charset=utf-8' }, identity ? {} : { 'Content-Encoding': 'gzip' }));
      const page = Buffer.from('<!doctype html><title>negotiated</title>plain page, token ' + NOTES_TOKEN);
      return s.end(identity ? page : zlib.gzipSync(page));
    }
    const labelled = {
      '/padded': ['text/html; charset=" iso-2022-jp"', ''],
      '/paddedtab': ['text/html; charset="\tutf-7"', ''],
      '/paddedibm': ["text/html; charset=' IBM037'", ''],
      '/paddedmeta': ['text/html', '<meta charset=" utf-7">'],
      '/twocharsets': ['text/html; charset=utf-8', '<meta charset="iso-2022-jp">'],
    }[q.url];
    if (labelled) {
      s.writeHead(200, { 'Content-Type': labelled[0] });
      return s.end(Buffer.from(`<!doctype html>${labelled[1]}<title>shifted</title>token ${cut}`, 'latin1'));
    }
    if (q.url === '/sjis') {
      s.writeHead(200, { 'Content-Type': 'text/html; charset=Shift_JIS' });
      return s.end(Buffer.concat([Buffer.from([0x82, 0xa0, 0x82, 0xa2]), Buffer.from(' page, token ' + NOTES_TOKEN)]));
    }
    // A page with validators, for a crawler's conditional requests.
    if (q.url === '/tagged') {
      s.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', ETag: '"v7"', 'Last-Modified': NOTES_TAGGED_AT });
      return s.end('<!doctype html><title>tagged</title>tagged page');
    }
    s.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    s.end(q.url === '/' ? notesPage() : 'app says hi ' + q.url);
  });
  await new Promise((r) => notesApp.listen(3082, '127.0.0.1', r));
  // The app without a crawler pair: every path is a page of its own.
  write('.config/systemd/user/secret.service', '[Service]\nEnvironment=PORT=3084\n');
  secretApp = http.createServer((q, s) => {
    secretCalls.push(q.url);
    q.resume();
    s.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    s.end('<!doctype html><title>secret</title>owner-only secret page ' + q.url);
  });
  await new Promise((r) => secretApp.listen(3084, '127.0.0.1', r));
  write('.vandu/apps/memo/ai.json', JSON.stringify({ token: MEMO_TOKEN, public: false }));
  write('.config/systemd/user/memo.service', '[Service]\nEnvironment=PORT=3083\n');
  memoApp = spawn(process.execPath, [path.join(HOME, 'apps/memo/server.js')], {
    env: Object.assign({}, process.env, { PORT: '3083' }),
    stdio: 'ignore',
  });

  // The server must be up by `startBy` (ten seconds on an idle machine, scaled). Session "b"
  // expires two seconds after that, so the server's start finds it valid and it expires during
  // the run; "c" has expired already.
  const now = Date.now();
  const startBy = deadlineIn(10000);
  await db.query('INSERT INTO sessions (token, username, created_at) VALUES ($1, $2, $3), ($4, $2, $5), ($6, $2, $7)', [
    'a'.repeat(64), 'vandu', now,
    'b'.repeat(64), startBy + 2000 - TTL,
    'c'.repeat(64), now - TTL - 1,
  ]);
  server = spawn(process.execPath, [path.join(HOME, 'api-server.js')], {
    env: Object.assign({}, process.env, { VANDU_IDP_BASE: upstreamURL, VANDU_BIN: path.join(HOME, 'fake-vandu') }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  server.stdout.on('data', (c) => (serverLog += c));
  server.stderr.on('data', (c) => (serverLog += c));
  await waitForLog('Vandu API server running on port 3081', 0, startBy);

  caddy = spawn(process.env.CADDY, ['run', '--adapter', 'caddyfile', '--config', path.join(HOME, 'Caddyfile')], {
    env: Object.assign({}, process.env, { XDG_DATA_HOME: '/tmp/caddy-data', XDG_CONFIG_HOME: '/tmp/caddy-config' }),
    stdio: 'ignore',
  });
  frontCaddy = spawn(process.env.CADDY, ['run', '--adapter', 'caddyfile', '--config', path.join(HOME, 'Caddyfile-front')], {
    env: Object.assign({}, process.env, { XDG_DATA_HOME: '/tmp/front-data', XDG_CONFIG_HOME: '/tmp/front-config' }),
    stdio: 'ignore',
  });
  for (const port of [3080, Number(process.env.FRONT_PORT), 3083]) {
    const answers = () => fetch(`http://127.0.0.1:${port}/api/health`).then(() => true, () => false);
    await waitFor(answers, `something to come up on ${port}`, 10000, 50);
  }
});

after(async () => {
  if (frontCaddy) frontCaddy.kill();
  if (caddy) caddy.kill();
  if (notesApp) notesApp.close();
  if (secretApp) secretApp.close();
  if (memoApp) memoApp.kill();
  if (server) server.kill();
  if (upstream) upstream.close();
  await db.end();
});

// ---- Pure rules ---------------------------------------------------------------------------------

const srv = require(path.join(HOME, 'api-server.js'));

test('return paths', () => {
  const cases = [
    ['//evil', null], ['/\\x', null], ['/api/x', null], ['/login/?a', null], ['/' + 'a'.repeat(512), null],
    ['/', null], ['', null], ['apps', null], ['/_sso/s/x', null], ['/a\nb', null],
    ['/apps/notes/?q=1', '/apps/notes/?q=1'], ['  /todo/  ', '/todo/'],
    // Browsers drop tabs and line breaks inside an address: each would be "//evil".
    ['/\t/evil', null], ['/\r/evil', null], ['/x\u0000', null], ['/x\u007f', null], ['/\u000b/evil', null],
    ['/%09/evil', '/%09/evil'],
  ];
  // The login page carries its own copy of the rule, run here as the page runs it.
  const page = fs.readFileSync(path.join(HOME, 'www/login/index.html'), 'utf8');
  const copy = /var DENY = [^\n]*\n\s*function sanitizeReturnPath\(v\) \{[\s\S]*?\n    \}\n/.exec(page);
  assert.ok(copy, 'the login page has sanitizeReturnPath');
  const pageRule = new Function('location', copy[0] + 'return sanitizeReturnPath;')({ origin: 'https://box.example' });
  for (const [input, want] of cases) {
    assert.equal(srv.sanitizeReturnPath(input), want, JSON.stringify(input));
    assert.equal(pageRule(input), want, 'login page: ' + JSON.stringify(input));
  }
});

test('client address: only the trusted chain counts', () => {
  const reqOf = (peer, xff) => ({ socket: { remoteAddress: peer }, headers: xff === undefined ? {} : { 'x-forwarded-for': xff } });
  const cases = [
    ['127.0.0.1', undefined, '127.0.0.1'],
    ['127.0.0.1', '203.0.113.9', '203.0.113.9'],
    // A hop the client wrote in front of the proxy's never counts.
    ['127.0.0.1', '127.0.0.1, 203.0.113.9', '203.0.113.9'],
    ['127.0.0.1', '10.1.1.1,203.0.113.9', '203.0.113.9'],
    // Loopback hops are the front's own: the first address beyond them is the client.
    ['127.0.0.1', '203.0.113.9, 127.0.0.1', '203.0.113.9'],
    ['::ffff:127.0.0.1', '', '::ffff:127.0.0.1'],
    // Only a trusted peer's header is read at all.
    ['192.0.2.99', '127.0.0.1', '192.0.2.99'],
    // The service's front (~/.vandu/trusted-proxy) is a trusted hop, relayed or as the peer.
    ['127.0.0.1', '203.0.113.9, 192.0.2.1', '203.0.113.9'],
    ['::ffff:192.0.2.1', '203.0.113.9', '203.0.113.9'],
    ['127.0.0.1', '192.0.2.1', '192.0.2.1'],
    // Both entries of the file are single-address ranges (/32 and /128).
    ['2001:db8:3::7', '203.0.113.9', '203.0.113.9'],
    ['127.0.0.1', '203.0.113.9, 2001:db8:3::7', '203.0.113.9'],
    ['2001:db8:3::8', '203.0.113.9', '2001:db8:3::8'],
  ];
  for (const [peer, xff, want] of cases) assert.equal(srv.clientAddress(reqOf(peer, xff)), want, `${peer} / ${xff}`);
});

test('momentum levels and points', () => {
  const today = '2026-12-14';
  const yesterday = '2026-12-13';
  // Third completion of a day earns 35; on a streak of 3 or more 15 more.
  let s = srv.momentumStep({ xp: 0, level: 0, streak: 0, today_done: 2, today_date: today, last_done_date: today }, today, yesterday);
  assert.equal(s.gain, 35);
  s = srv.momentumStep({ xp: 0, level: 0, streak: 3, today_done: 2, today_date: today, last_done_date: today }, today, yesterday);
  assert.equal(s.gain, 50);
  // A new day after yesterday grows the streak; after a gap it falls to 0.
  s = srv.momentumStep({ xp: 0, level: 0, streak: 2, today_done: 5, today_date: yesterday, last_done_date: yesterday }, today, yesterday);
  assert.deepEqual([s.streak, s.todayDone, s.gain], [3, 1, 40]);
  s = srv.momentumStep({ xp: 0, level: 0, streak: 7, today_done: 5, today_date: '2026-12-01', last_done_date: '2026-12-01' }, today, yesterday);
  assert.deepEqual([s.streak, s.todayDone], [0, 1]);
  // 90 + 25 reaches level 1; passing two thresholds at once still rises one level.
  s = srv.momentumStep({ xp: 90, level: 0, streak: 0, today_done: 0, today_date: today }, today, yesterday);
  assert.deepEqual([s.xp, s.level, s.leveledUp], [115, 1, true]);
  s = srv.momentumStep({ xp: 5000, level: 0, streak: 0, today_done: 0, today_date: today }, today, yesterday);
  assert.equal(s.level, 1);
  s = srv.momentumStep({ xp: 99999, level: 9, streak: 0, today_done: 0, today_date: today }, today, yesterday);
  assert.equal(s.level, 9);
});

test('the apps with a crawler pair, read from the Caddyfile as Caddy reads it', () => {
  const sock = 'unix/{$HOME}/.vandu/run/dashboard-preview.sock';
  const pair = (n, { paths = `/apps/${n} /apps/${n}/*`, upstream = sock, lead = '' } = {}) =>
    `${lead}@${n}_bot {\n${lead}    method GET HEAD\n${lead}    path ${paths}\n${lead}    header_regexp User-Agent (?i)bot\n${lead}}\n` +
    `${lead}handle @${n}_bot {\n${lead}    reverse_proxy ${upstream}\n${lead}}\n`;
  const site = (body) => `{\n    admin off\n}\n:3080 {\n${body}    handle {\n        reverse_proxy 127.0.0.1:3081\n    }\n}\n`;
  const cases = [
    ['the pairs as vandu writes them', site(pair('notes') + pair('memo')), ['memo', 'notes']],
    ['a byte-order mark first', '\ufeff' + site(pair('notes')), ['notes']],
    ['a pair commented out', site(pair('notes', { lead: '# ' })), []],
    ['a comment ending in a backslash', site('    # old pair \\\n' + pair('notes')), ['notes']],
    ['quoted braces around the handle', site(pair('notes').replace('handle @notes_bot {', 'handle @notes_bot "{"')), ['notes']],
    ['a quoted brace that opens a block', site('    respond x "{"\n    }\n' + pair('notes')), ['notes']],
    ['the handle sends crawlers elsewhere', site(pair('notes', { upstream: '127.0.0.1:3082' })), []],
    ['the matcher names another app', site(pair('notes', { paths: '/apps/memo/*' })), ['memo']],
    ['the matcher names no app path', site(pair('notes', { paths: '/elsewhere/*' })), []],
    ['a path only negated', site('    @n_bot {\n        not path /apps/notes/*\n    }\n    handle @n_bot {\n' +
      `        reverse_proxy ${sock}\n    }\n`), []],
    ['a one-line matcher, a continued line', site('    @x path /apps/memo \\\n        /apps/memo/*\n    handle @x {\n' +
      `        reverse_proxy ${sock}\n    }\n`), ['memo']],
    ['a matcher with no handle', site('    @notes_bot path /apps/notes /apps/notes/*\n'), []],
  ];
  for (const [what, text, want] of cases) assert.deepEqual([...srv.previewPairApps(text)].sort(), want, what);
});

test('food streak', () => {
  const now = new Date(2026, 11, 14, 12, 0, 0);
  assert.equal(srv.foodStreak(['2026-12-14', '2026-12-13', '2026-12-11'], now), 2);
  assert.equal(srv.foodStreak(['2026-12-13'], now), 0);
  assert.equal(srv.foodStreak([], now), 0);
});

test('rate bucket', () => {
  // On a clock that stands still: the buckets refill with time, however slowly the calls come.
  mock.timers.enable({ apis: ['Date'], now: Date.now() });
  try {
    for (let i = 0; i < 20; i++) assert.equal(srv.aiRateLimitOk('t', 20).ok, true);
    assert.deepEqual(srv.aiRateLimitOk('t', 20), { ok: false, retryAfter: 180 });
    // A bucket that has refilled completely is dropped; one still refilling stays.
    srv.aiRateLimitOk('ip:idle|x', 20);
    srv.rateBuckets.get('ip:idle|x').refilledAt -= 3 * 60 * 1000;  // 1 of 20 used, refilled after 180 s
    srv.aiRateLimitOk('ip:busy|x', 20);
    srv.sweepRateBuckets();
    assert.equal(srv.rateBuckets.has('ip:idle|x'), false);
    assert.equal(srv.rateBuckets.has('ip:busy|x'), true);
    assert.equal(srv.rateBuckets.has('t'), true);
  } finally {
    mock.timers.reset();
  }
});

// ---- Sign-in ------------------------------------------------------------------------------------

test('start: expired and kept sessions', async () => {
  assert.match(serverLog, /Loaded 2 valid sessions from database \(sso=false\)/);
  // Rows of the older form (the token itself) are rewritten to the token's hash.
  const r = await db.query('SELECT token FROM sessions');
  assert.deepEqual(r.rows.map((x) => x.token).sort(), [stored('a'.repeat(64)), stored('b'.repeat(64))].sort());
});

test('the default password opens no session from elsewhere', async () => {
  const creds = { username: 'vandu', password: 'vandu' };
  for (const headers of [{}, { 'X-Forwarded-For': '127.0.0.1' }]) {
    const r = await front('POST', '/api/auth/login', { headers, body: creds });
    assert.equal(r.status, 403, JSON.stringify(headers));
    assert.equal(r.json.needsSetup, true);
    assert.equal(r.headers['set-cookie'], undefined);
  }
  const local = await req('POST', '/api/auth/login', { body: creds });
  assert.equal(local.status, 200);
  assert.equal(local.json.isDefaultPassword, true);
  await req('POST', '/api/auth/logout', { cookie: /vandu_session=([0-9a-f]{64})/.exec(local.headers.get('set-cookie'))[1] });
});

test('set-up reports success only once the code file is gone', async () => {
  const codeFile = path.join(HOME, '.vandu/dashboard-setup-code');
  const code = fs.readFileSync(codeFile, 'utf8');
  // A code that cannot be removed (a folder holding a file stands at its name).
  fs.rmSync(codeFile);
  fs.mkdirSync(codeFile);
  fs.writeFileSync(path.join(codeFile, 'x'), '');
  try {
    const r = await req('POST', '/api/auth/setup', { body: { username: 'owner', password: 'secret1' } });
    assert.equal(r.status, 500);
    assert.match(r.json.error, /^Could not remove the set-up code/);
    assert.equal(r.headers.get('set-cookie'), null);
  } finally {
    fs.rmSync(codeFile, { recursive: true });
    fs.writeFileSync(codeFile, code, { mode: 0o600 });
    await db.query("UPDATE settings SET username = 'vandu', password_hash = $1, is_default_password = true", [sha256('vandu')]);
  }
});

test('first-run set-up needs a local request or the one-time code', async () => {
  const codeFile = path.join(HOME, '.vandu/dashboard-setup-code');
  assert.equal(fs.statSync(codeFile).mode & 0o777, 0o600);
  const code = fs.readFileSync(codeFile, 'utf8').trim();
  let r = await req('POST', '/api/auth/setup', { remote: true, body: { username: 'owner', password: 'secret1' } });
  assert.equal(r.status, 403);
  r = await req('POST', '/api/auth/setup', { remote: true, body: { username: 'owner', password: 'secret1', code: 'wrong' } });
  assert.equal(r.status, 403);
  r = await req('POST', '/api/auth/setup', { body: { username: 'owner', password: 'abc' } });
  assert.deepEqual([r.status, r.json], [400, { error: 'Password must be at least 4 characters' }]);
  r = await req('POST', '/api/auth/setup', { remote: true, body: { username: 'owner', password: 'secret1', code } });
  assert.deepEqual(r.json, { ok: true, username: 'owner' });
  assert.match(r.headers.get('set-cookie'), /vandu_session=[0-9a-f]{64}; Max-Age=2592000; Path=\/; Expires=.*; HttpOnly; SameSite=Lax/);
  assert.equal(fs.existsSync(codeFile), false);
  r = await req('POST', '/api/auth/setup', { body: { username: 'x2', password: 'secret2' } });
  assert.deepEqual([r.status, r.json], [400, { error: 'Account already exists. Please log in.' }]);
});

test('legacy hash sign-in upgrades the stored hash; Secure behind https', async () => {
  await db.query('UPDATE settings SET password_hash = $1 WHERE id = 1', [sha256('hunter22')]);
  let r = await req('POST', '/api/auth/login', { body: { username: 'owner', password: 'wrong' } });
  assert.deepEqual([r.status, r.json], [401, { error: 'Invalid credentials' }]);
  r = await req('POST', '/api/auth/login', { headers: { 'X-Forwarded-Proto': 'https' }, body: { username: 'owner', password: 'hunter22', return: '/apps/notes/' } });
  assert.deepEqual(r.json, { ok: true, username: 'owner', isDefaultPassword: false, redirect: '/apps/notes/' });
  assert.match(r.headers.get('set-cookie'), /; Secure/);
  const stored = (await db.query('SELECT password_hash FROM settings')).rows[0].password_hash;
  assert.match(stored, /^scrypt\$/);
  r = await req('POST', '/api/auth/login', { body: { username: 'owner', password: 'hunter22', return: '//evil' } });
  assert.equal(r.json.redirect, '/');
  assert.doesNotMatch(r.headers.get('set-cookie'), /Secure/);
});

test('the gate', async () => {
  let r = await req('GET', '/todo/');
  assert.deepEqual([r.status, r.headers.get('location')], [302, '/login/?return=%2Ftodo%2F']);
  r = await req('POST', '/somewhere');
  assert.deepEqual([r.status, r.headers.get('location')], [302, '/login/']);
  r = await req('GET', '/api/user-apps');
  assert.deepEqual([r.status, r.json], [401, { error: 'Unauthorized' }]);
  r = await req('GET', '/api/user-apps', { cookie: 'a'.repeat(64) });
  assert.deepEqual(r.json, [{ slug: 'notes', order: 0 }]);
  r = await req('GET', '/assets/icon.svg');
  assert.equal(r.status, 200);
  r = await req('GET', '/login/');
  assert.match(r.text, /<title>Login — my vandu<\/title>/);
});

test('forward-auth checks', async () => {
  let r = await req('GET', '/api/auth/verify', { headers: { 'X-Forwarded-Uri': '/apps/notes/list' } });
  assert.deepEqual([r.status, r.headers.get('location')], [302, '/login/?return=%2Fapps%2Fnotes%2Flist']);
  r = await req('GET', '/api/auth/verify');
  assert.deepEqual([r.status, r.headers.get('location')], [302, '/login/']);
  r = await req('GET', '/api/auth/verify', { cookie: 'a'.repeat(64) });
  assert.deepEqual([r.status, r.text], [204, '']);
  r = await req('GET', '/api/auth/verify-sso', { cookie: 'a'.repeat(64) });
  assert.deepEqual([r.status, r.headers.get('x-vandu-sso-user')], [204, 'vandu']);
  r = await req('POST', '/_sso/consume');
  assert.equal(r.status, 404);
});

test('a session 30 days old is refused and removed', async () => {
  const token = 'b'.repeat(64);
  const row = (await db.query('SELECT created_at FROM sessions WHERE token = $1', [stored(token)])).rows[0];
  await sleep(Math.max(0, Number(row.created_at) + TTL + 1 - Date.now()));
  const r = await req('GET', '/api/auth/verify', { cookie: token });
  assert.equal(r.status, 302);
  // The server deletes the row after it answered.
  const gone = async () => (await db.query('SELECT 1 FROM sessions WHERE token = $1', [stored(token)])).rowCount === 0;
  await waitFor(gone, 'the expired session\'s row to be deleted', 5000);
});

test('single sign-on: consume, refresh, short links, 410', async () => {
  let r = await req('GET', '/_sso/consume?t=expired&return=%2Fapps%2Fx%2F');
  assert.equal(r.status, 302);
  assert.equal(r.headers.get('location'), `${upstreamURL}/dashboard/refresh?host=127.0.0.1&return=%2Fapps%2Fx%2F`);
  r = await req('GET', '/_sso/consume?t=replay');
  assert.equal(r.headers.get('location'), `${upstreamURL}/dashboard/refresh?host=127.0.0.1`);
  r = await req('GET', '/_sso/consume?t=bad');
  assert.deepEqual([r.status, r.text], [401, 'invalid ticket']);
  r = await req('GET', '/_sso/consume?t=');
  assert.deepEqual([r.status, r.text], [400, 'missing ticket']);
  r = await req('GET', '/_sso/consume?t=a%20b');
  assert.deepEqual([r.status, r.text], [400, 'malformed ticket']);
  r = await req('GET', '/_sso/consume?t=good&return=%2Fapps%2Fnotes%2F');
  assert.deepEqual([r.status, r.headers.get('location')], [302, '/apps/notes/']);
  const cookies = r.headers.getSetCookie();
  assert.ok(cookies.some((c) => c.startsWith('vandu_visited=1; Max-Age=31536000')));
  const session = /vandu_session=([0-9a-f]{64})/.exec(cookies.join('\n'))[1];
  r = await req('GET', '/api/auth/verify-sso', { cookie: session });
  assert.equal(r.headers.get('x-vandu-sso-user'), 'sso-person');

  r = await req('GET', '/_sso/s/short12');
  assert.deepEqual([r.status, r.text], [400, 'malformed link']);
  r = await req('GET', '/_sso/s/missing1');
  assert.deepEqual([r.status, r.text], [404, 'This sign-in link has expired. Ask vandu for a fresh one.']);
  r = await req('GET', '/_sso/s/badtoken1');
  assert.deepEqual([r.status, r.text], [500, 'sign-in link unreadable']);
  r = await req('GET', '/_sso/s/goodlink1');
  assert.equal(r.headers.get('location'), '/_sso/consume?t=good&return=%2Fapps%2Fnotes%2F');

  write('.vandu/sso-secret', 'x');
  try {
    r = await req('POST', '/api/auth/login', { body: { username: 'owner', password: 'hunter22' } });
    assert.equal(r.status, 410);
    assert.match(r.json.error, /^Local login disabled; sign in via SSO at 127\.0\.0\.1\.$/);
    await db.query('UPDATE settings SET is_default_password = true');
    r = await req('GET', '/api/auth/check?return=%2Fapps%2Fa%2F');
    assert.equal(r.json.isDefaultPassword, false);
    assert.equal(r.json.ssoLoginUrl, `${upstreamURL}/auth/dashboard?d=127.0.0.1&return=%2Fapps%2Fa%2F`);
  } finally {
    fs.rmSync(path.join(HOME, '.vandu/sso-secret'));
    await db.query('UPDATE settings SET is_default_password = false');
  }
});

test('health', async () => {
  const r = await req('GET', '/api/health');
  assert.deepEqual(r.json, { status: 'ok', db: 'connected' });
});

// ---- AI proxy -----------------------------------------------------------------------------------

const bearer = (t) => ({ Authorization: 'Bearer ' + t });

test('AI proxy: configuration and token forms', async () => {
  for (const app of ['nope', 'zbad']) {
    const r = await req('POST', `/api/_vandu/${app}/chat`, { body: {} });
    assert.deepEqual([r.status, r.json], [404, { error: 'app_ai_not_configured', message: `No AI token configured for app "${app}"` }]);
  }
  let r = await req('POST', '/api/_vandu/apub/chat', { headers: { Authorization: PREFIX + 'public-one' }, body: {} });
  assert.deepEqual([r.status, r.json], [401, { error: 'invalid_token' }]);
  r = await req('POST', '/api/_vandu/apub/chat', { headers: bearer(PREFIX + 'other'), body: {} });
  assert.deepEqual([r.status, r.json], [401, { error: 'invalid_token' }]);
});

test('AI proxy: private token needs a session or a local caller', async () => {
  const t = PREFIX + 'private-one';
  let r = await req('POST', '/api/_vandu/priv/chat', { remote: true, headers: bearer(t), body: { messages: [] } });
  assert.deepEqual([r.status, r.json], [401, { error: 'Unauthorized' }]);
  upstreamCalls.length = 0;
  r = await req('POST', '/api/_vandu/priv/chat', { remote: true, cookie: 'a'.repeat(64), headers: bearer(t), body: { messages: [1] } });
  assert.equal(r.status, 200);
  assert.deepEqual(upstreamCalls[0], { path: '/api/v1/ai/chat/completions', auth: 'Bearer ' + t, cookie: undefined, body: '{"messages":[1]}' });
  r = await req('POST', '/api/_vandu/priv/tts', { headers: bearer(t), body: {} });
  assert.deepEqual([r.status, r.json.path, r.headers.get('cache-control')], [200, '/api/v1/ai/audio/speech', 'no-store']);
});

test('AI proxy: a public token allows 20 calls per client, then 429', async () => {
  const t = PREFIX + 'public-one';
  for (let i = 0; i < 20; i++) {
    const r = await req('POST', '/api/_vandu/apub/image', { remote: true, headers: bearer(t), body: {} });
    assert.equal(r.status, 200, `call ${i + 1}`);
  }
  const r = await req('POST', '/api/_vandu/apub/image', { remote: true, headers: bearer(t), body: {} });
  assert.deepEqual([r.status, r.json.error], [429, 'rate_limited']);
  // One call comes back every 180 s: the wait left is at most that, less the time the calls took.
  const retry = r.json.retry_after;
  assert.ok(Number.isInteger(retry) && retry >= 1 && retry <= 180, `retry_after ${retry}`);
  assert.equal(r.headers.get('retry-after'), String(retry));
  // Another visitor has a bucket of their own.
  const other = await req('POST', '/api/_vandu/apub/image', { headers: Object.assign(bearer(t), { 'X-Forwarded-For': '198.51.100.7' }), body: {} });
  assert.equal(other.status, 200);
});

test('AI proxy: transcription forwards the upload as a new form', async () => {
  upstreamCalls.length = 0;
  const form = new FormData();
  form.append('model', 'vandu-ai-transcribe');
  form.append('file', new Blob(['RIFFdata'], { type: 'audio/wav' }), 'clip.wav');
  const r = await req('POST', '/api/_vandu/priv/transcribe', { headers: bearer(PREFIX + 'private-one'), body: form });
  assert.equal(r.status, 200);
  const body = upstreamCalls[0].body;
  assert.match(body, /name="file"; filename="clip.wav"\r\nContent-Type: audio\/wav\r\n\r\nRIFFdata/);
  assert.match(body, /name="model"\r\n\r\nvandu-ai-transcribe/);
});

test('AI proxy: a JSON body passes as sent; a malformed or oversized one is refused before any upstream call', async () => {
  const t = bearer(PREFIX + 'private-one');
  const json = { 'Content-Type': 'application/json' };
  upstreamCalls.length = 0;
  let r = await req('POST', '/api/_vandu/priv/chat', { headers: Object.assign({}, t, json), body: '{ "messages": [ 1 ] }' });
  assert.equal(r.status, 200);
  r = await req('POST', '/api/_vandu/priv/image', { headers: Object.assign({}, t, json), body: '' });
  assert.equal(r.status, 200);
  assert.deepEqual(upstreamCalls.map((c) => c.body), ['{ "messages": [ 1 ] }', '{}']);
  for (const [body, status] of [['{"messages": [', 400], ['"text"', 400], ['x'.repeat(5 * 1024 * 1024 + 1), 413]]) {
    r = await req('POST', '/api/_vandu/priv/chat', { headers: Object.assign({}, t, json), body });
    assert.equal(r.status, status, body.slice(0, 20));
    assert.equal(typeof r.json.error, 'string');
  }
  // The checks come after the body, as before: a bad token with a bad body meets the body check.
  r = await req('POST', '/api/_vandu/priv/chat', { headers: Object.assign(bearer('nope'), json), body: '{' });
  assert.equal(r.status, 400);
  assert.equal(upstreamCalls.length, 2);
  // A session cookie among others is read without the cookie parser.
  r = await req('POST', '/api/_vandu/priv/chat', { remote: true, headers: Object.assign({ Cookie: `a=1; vandu_session=${'a'.repeat(64)}; b=2` }, t),
    body: { messages: [] } });
  assert.equal(r.status, 200);
  r = await req('POST', '/api/_vandu/priv/chat', { remote: true, headers: Object.assign({ Cookie: 'vandu_session_x=1' }, t), body: {} });
  assert.equal(r.status, 401);
});

test('AI proxy: SIGHUP reloads the token files', async () => {
  fs.rmSync(path.join(HOME, '.vandu/apps/priv/ai.json'));
  const from = serverLog.length;
  server.kill('SIGHUP');
  await waitForLog('[app-ai] loaded', from);
  assert.match(serverLog.slice(from), /\[app-ai\] SIGHUP — reloading configs/);
  const r = await req('POST', '/api/_vandu/priv/chat', { headers: bearer(PREFIX + 'private-one'), body: {} });
  assert.equal(r.status, 404);
});

test('browser library: ETag and 304', async () => {
  let r = await req('GET', '/_/lib/vandu-ai.js');
  assert.equal(r.status, 200);
  assert.match(r.text, /window/);
  const etag = r.headers.get('etag');
  assert.match(etag, /^"[0-9a-f]{16}"$/);
  assert.equal(r.headers.get('cache-control'), 'public, max-age=300, must-revalidate');
  r = await req('GET', '/_/lib/vandu-ai.js', { headers: { 'If-None-Match': etag } });
  assert.deepEqual([r.status, r.text], [304, '']);
  const lib = path.join(HOME, '.openclaw/lib/vandu-ai.js');
  const old = fs.readFileSync(lib);
  try {
    fs.writeFileSync(lib, old + '\n// changed\n');
    const later = new Date(Date.now() + 5000);
    fs.utimesSync(lib, later, later);
    r = await req('GET', '/_/lib/vandu-ai.js', { headers: { 'If-None-Match': etag } });
    assert.equal(r.status, 200);
    assert.notEqual(r.headers.get('etag'), etag);
  } finally {
    fs.writeFileSync(lib, old);
  }
});

// ---- Kits and their data ------------------------------------------------------------------------

test('pinned apps: only activated kits', async () => {
  const owner = 'a'.repeat(64);
  let r = await req('GET', '/api/pinned-apps', { cookie: owner });
  assert.deepEqual(r.json, {
    bundles: [{ slug: 'kit-b', name: 'Kit B', apps: [{ slug: 'b1', name: 'B one' }] }],
    bundle_slug: 'kit-b', bundle_name: 'Kit B', bundle_slugs: ['kit-b'], apps: [{ slug: 'b1', name: 'B one' }], examples: [],
  });
  const { createBundleGate } = require(path.join(HOME, 'lib/bundle-gate.js'));
  const gate = createBundleGate(path.join(HOME, '.vandu/bundles'));
  assert.deepEqual(gate.filterPinnedToActivated({ bundle_slug: 'kit-a', apps: [] }), {});
  assert.deepEqual(gate.filterPinnedToActivated({ bundle_slug: 'kit-b', apps: [] }), { bundle_slug: 'kit-b', apps: [] });
  assert.deepEqual(gate.filterPinnedToActivated([1]), {});
  assert.equal(gate.isBundleActivated('../kit-b'), false);
  r = await req('GET', '/api/bundle-data/kit-a/hives', { cookie: owner });
  assert.deepEqual([r.status, r.json], [404, { error: "bundle 'kit-a' not installed" }]);
});

test('bundle data store', async () => {
  let r = await req('GET', '/api/bundle-data/kit-b/hives', { remote: true });
  assert.equal(r.status, 401);
  r = await req('GET', '/api/bundle-data/kit-b/hives');  // a program on the instance
  assert.equal(r.status, 200);
  assert.deepEqual(r.json.map((x) => x.id), ['h-1', 'h-2']);
  assert.equal(r.json[0].created_at, '2026-01-01T00:00:00.000Z');
  fs.rmSync(path.join(HOME, '.vandu/bundles/kit-b/data/hives.json'));
  r = await req('GET', '/api/bundle-data/kit-b/hives');
  assert.equal(r.json.length, 2);

  r = await req('POST', '/api/bundle-data/kit-b/hives', { body: { id: 'mine', created_at: '2000-01-01', updated_at: 'x', title: 'T' } });
  assert.equal(r.status, 201);
  const rec = r.json;
  assert.match(rec.id, /^[0-9a-f]{12}$/);
  assert.notEqual(rec.created_at, '2000-01-01');
  await sleep(20);
  r = await req('PATCH', `/api/bundle-data/kit-b/hives/${rec.id}`, { body: { done: true, id: 'x' } });
  assert.deepEqual([r.json.title, r.json.done, r.json.id], ['T', true, rec.id]);
  assert.ok(r.json.updated_at > rec.updated_at);

  const form = new FormData();
  form.append('photo', new Blob(['png-bytes'], { type: 'image/png' }), 'p.png');
  r = await req('POST', `/api/bundle-data/kit-b/hives/${rec.id}/photos`, { body: form });
  assert.equal(r.status, 201);
  assert.match(r.json.url, new RegExp(`^/bundle-data/kit-b/photos/hives/${rec.id}/\\d+-[0-9a-f]{8}\\.png$`));
  const first = path.basename(r.json.url);
  const photoDir = path.join(HOME, `.vandu/bundles/kit-b/data/photos/hives/${rec.id}`);
  assert.deepEqual(fs.readdirSync(photoDir), [first]);
  r = await req('DELETE', `/api/bundle-data/kit-b/hives/${rec.id}/photos/not-there`);
  assert.deepEqual([r.status, r.json], [404, { error: 'photo not found' }]);
  // A second photo removed on its own: its file is gone when the answer comes, the first stays.
  const second = new FormData();
  second.append('photo', new Blob(['gif-bytes'], { type: 'image/gif' }), 'q.gif');
  r = await req('POST', `/api/bundle-data/kit-b/hives/${rec.id}/photos`, { body: second });
  assert.equal(r.status, 201);
  assert.equal(fs.readdirSync(photoDir).length, 2);
  r = await req('DELETE', `/api/bundle-data/kit-b/hives/${rec.id}/photos/${r.json.id}`);
  assert.deepEqual([r.status, r.json], [200, { ok: true }]);
  assert.deepEqual(fs.readdirSync(photoDir), [first]);
  r = await req('GET', '/api/bundle-data/kit-b/hives');
  assert.deepEqual(r.json.find((x) => x.id === rec.id).photos.map((p) => p.id), [path.parse(first).name]);
  r = await req('DELETE', `/api/bundle-data/kit-b/hives/${rec.id}`);
  assert.deepEqual(r.json, { ok: true, removed: rec.id });
  assert.equal(fs.existsSync(photoDir), false, 'the photos are gone when the answer comes');

  const dots = await rawReq('POST', '/api/bundle-data/kit-b/%2E%2E/h-1/photos');
  assert.equal(dots.status, 400);
  r = await req('GET', '/api/bundle-data/kit-b/Bad');
  assert.deepEqual([r.status, r.json], [400, { error: 'invalid dataset name' }]);
});

test('kit book', async () => {
  const owner = 'a'.repeat(64);
  let r = await req('GET', '/api/bundles/kit-b/book/full.txt', { cookie: owner });
  assert.deepEqual([r.status, r.text, r.headers.get('content-type'), r.headers.get('cache-control')],
    [200, 'Chapter 1\n', 'text/plain; charset=utf-8', 'private, max-age=600']);
  r = await req('GET', '/api/bundles/Kit-b/book/full.txt', { cookie: owner });
  assert.deepEqual([r.status, r.json], [400, { error: 'invalid slug' }]);
  r = await req('GET', '/api/bundles/kit-z/book/full.txt', { cookie: owner });
  assert.deepEqual([r.status, r.json], [404, { error: 'book artifact missing' }]);
});

// ---- Built-in apps ------------------------------------------------------------------------------

test('built-in apps', async () => {
  const c = { cookie: 'a'.repeat(64) };
  let r = await req('POST', '/api/research', Object.assign({ body: { id: 'r1', title: 'First' } }, c));
  assert.equal(r.json.number, 1);
  r = await req('GET', '/api/research/1', c);
  assert.equal(r.json.id, 'r1');

  await req('POST', '/api/kanban/tasks', Object.assign({ body: { id: 'k1', title: 'Task', description: 'd' } }, c));
  r = await req('PUT', '/api/todo/tasks/k1', Object.assign({ body: { column: 'done' } }, c));
  assert.deepEqual([r.json.title, r.json.description, r.json.column], ['Task', 'd', 'done']);

  const article = { title: 'A', url: 'https://news.example/a', source: 's' };
  r = await req('POST', '/api/news/articles', { remote: true, body: { articles: [article] } });
  assert.equal(r.status, 401);
  r = await req('POST', '/api/news/articles', { body: { articles: [article, article] } });
  assert.deepEqual(r.json, { inserted: 2 });
  assert.equal((await db.query('SELECT COUNT(*)::int AS n FROM news_articles')).rows[0].n, 1);

  r = await req('GET', '/api/weather/today?date=2026-01-02', c);
  assert.deepEqual(r.json, { date: '2026-01-02', models: [], aggregate: null });
  r = await req('POST', '/api/weather/forecasts', { body: { forecasts: [] } });
  assert.deepEqual([r.status, r.json], [400, { error: 'No forecasts' }]);

  await req('POST', '/api/momentum/tasks', Object.assign({ body: { id: 'm1', title: 'Focus', source_id: 'k1', from_board: true } }, c));
  r = await req('POST', '/api/momentum/complete/m1', c);
  assert.deepEqual(r.json, { ok: true, xp: 25, level: 0, todayDone: 1, streak: 0, totalDone: 1, leveledUp: false, xpGain: 25 });
  r = await req('POST', '/api/momentum/complete/m1', c);
  assert.deepEqual([r.status, r.json], [200, { error: 'not found' }]);
});

// ---- Diagnosis against this server --------------------------------------------------------------

test('app ai diagnose probes the real server', () => {
  const bin = fs.mkdtempSync('/tmp/diag-bin-');
  fs.writeFileSync(path.join(bin, 'systemctl'), '#!/bin/sh\necho active\n', { mode: 0o755 });
  fs.writeFileSync(path.join(bin, 'journalctl'), '#!/bin/sh\necho "[app-ai] upstream error ECONNREFUSED"\n', { mode: 0o755 });
  let out;
  try {
    out = execFileSync(process.env.VANDU_CLI, ['app', 'ai', 'diagnose', '--json'], {
      env: { PATH: `${bin}:/usr/bin:/bin`, HOME, VANDU_API_KEY: 'k', VANDU_API_URL: 'http://127.0.0.1:9' },
    }).toString();
  } catch (e) {
    out = e.stdout.toString();
  }
  const doc = JSON.parse(out);
  assert.deepEqual(doc.checks.map((c) => c.status), ['pass', 'pass', 'pass', 'warn', 'pass']);
  assert.equal(doc.checks[2].detail, 'HTTP 401 on bad bearer (probed apub)');
  assert.match(doc.checks[1].detail, /^HTTP 200, \d+ bytes$/);
  assert.deepEqual(doc.summary, { pass: 4, fail: 0, warn: 1 });
});

// ---- The local front --------------------------------------------------------------------------

test('Caddy forward_auth asks this server before a private app answers', async () => {
  let r = await fetch('http://127.0.0.1:3080/apps/notes/list?x=1', { redirect: 'manual' });
  assert.equal(r.status, 302);
  assert.equal(r.headers.get('location'), '/login/?return=%2Fapps%2Fnotes%2Flist%3Fx%3D1');
  r = await fetch('http://127.0.0.1:3080/apps/notes/list', { redirect: 'manual', headers: { Cookie: 'vandu_session=' + 'a'.repeat(64) } });
  assert.equal(r.status, 200);
  assert.equal(await r.text(), 'app says hi /list');
  // Everything else goes on to the dashboard, gate included.
  r = await fetch('http://127.0.0.1:3080/api/user-apps');
  assert.equal(r.status, 401);
});

// ---- Under hostile use, through the front -----------------------------------------------------

const BOT = { 'User-Agent': 'Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)' };

test('crawlers get the pages of a private app, never its API, other methods or its AI token', async () => {
  notesCalls.length = 0;
  // The API, however the path is spelt, and any other method: the login, and the app is not asked.
  for (const [method, p] of [
    ['GET', '/apps/notes/api/x'], ['GET', '/apps/notes/api'], ['GET', '/apps/notes/API/x'],
    ['GET', '/apps/notes/%61pi/x'], ['GET', '/apps/notes//api/x'], ['GET', '/apps/notes/./api/x'],
    ['POST', '/apps/notes/'], ['POST', '/apps/notes/api/x'], ['PUT', '/apps/notes/list'], ['DELETE', '/apps/notes/list'],
  ]) {
    const r = await front(method, p, { headers: BOT, body: method === 'GET' ? undefined : { a: 1 } });
    assert.notEqual(r.status, 200, `${method} ${p}: ${r.text}`);
    assert.doesNotMatch(r.text, /private data/, `${method} ${p}`);
  }
  assert.deepEqual(notesCalls, []);

  // The page: its preview tags, without the token (tag and text alike), fetched without cookies.
  let r = await front('GET', '/apps/notes/', { headers: Object.assign({ Cookie: 'vandu_session=' + 'a'.repeat(64) }, BOT) });
  assert.equal(r.status, 200);
  assert.match(r.text, /<meta property="og:title" content="My notes">/);
  assert.ok(!r.text.includes(NOTES_TOKEN), r.text);
  assert.doesNotMatch(r.text, /vandu-ai-token/);
  assert.deepEqual(notesCalls, [{ method: 'GET', url: '/', cookie: undefined }]);
  r = await front('HEAD', '/apps/notes/list?x=1', { headers: BOT });
  assert.equal(r.status, 200);
  assert.equal(notesCalls[1].url, '/list?x=1');
  // A body that would still carry the token leaves nothing: a file that is no page is not
  // previewed at all, an image the page names for its card gives nothing.
  r = await front('GET', '/apps/notes/blob', { headers: BOT });
  assert.equal(r.status, 404);
  assert.ok(!r.text.includes(NOTES_TOKEN));
  r = await front('GET', '/apps/notes/token.png', { headers: BOT });
  assert.equal(r.status, 502);
  assert.ok(!r.text.includes(NOTES_TOKEN));

  // The preview listener asked directly keeps the same limits: the API in any letter case or
  // spelling, an unknown app, another method.
  for (const p of ['/apps/notes/api/x', '/apps/notes/API/x', '/apps/notes/Api', '/apps/notes/aPI/x', '/apps/notes/%41pi/x',
    '/apps/notes/%2e%2e/api/x', '/apps/notes/x/../API/y', '/apps/nope/', '/elsewhere']) {
    assert.equal((await previewReq('GET', p)).status, 404, p);
  }
  // The path is judged before the method: a path that names no app, or an app's API, is not found
  // whatever the method.
  for (const p of ['/elsewhere', '/apps/notes/api/x']) assert.equal((await previewReq('POST', p)).status, 404, `POST ${p}`);
  assert.equal((await previewReq('POST', '/apps/notes/')).status, 405);
  assert.deepEqual(notesCalls.map((c) => c.url), ['/', '/list?x=1', '/blob', '/token.png']);
  // The socket's folder, which an earlier program had left open to others, is private now.
  assert.equal(fs.statSync(path.dirname(PREVIEW_SOCKET)).mode & 0o777, 0o700);

  // A browser without a session still meets the login.
  r = await front('GET', '/apps/notes/', { headers: { 'User-Agent': 'Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0' } });
  assert.deepEqual([r.status, r.headers.location], [302, '/login/?return=%2Fapps%2Fnotes%2F']);
});

test('a crawler reaches no API of an app made from the template, however the path is spelt', async () => {
  const owner = /owner-only/;
  const fronts = [3080, Number(process.env.FRONT_PORT)];
  // Signed in, the prefix written twice does reach the app's API: the app strips the second one.
  let r = await front('GET', '/apps/memo/apps/memo/api/items', { headers: { Cookie: 'vandu_session=' + 'a'.repeat(64) } });
  assert.equal(r.status, 200, r.text);
  assert.match(r.text, owner);
  const spellings = [
    '/apps/memo/api/items', '/apps/memo/apps/memo/api/items', '/apps/memo/apps/memo/apps/memo/api/items',
    '/apps/memo/apps/memo//api/items', '/apps/memo//apps/memo/api/items', '/apps/memo/apps/memo/./api/items',
    '/apps/memo/./apps/memo/api/items', '/apps/memo/x/../apps/memo/api/items', '/apps/memo/apps%2Fmemo%2Fapi%2Fitems',
    '/apps/memo/apps/memo/%61pi/items', '/apps/memo/apps/memo/%41PI/items', '/apps/memo/Apps/Memo/API/items',
    '/apps/memo/apps/MEMO/api/items', '/apps/memo/apps/memo/api/__errors', '/apps/memo/apps/memo//api/__errors',
    '/apps/memo/apps/memo/api/items?x=1',
  ];
  for (const p of spellings) {
    for (const port of fronts) {
      for (const method of ['GET', 'HEAD']) {
        r = await front(method, p, { port, headers: BOT });
        assert.notEqual(r.status, 200, `${method} ${p} on ${port}: ${r.text}`);
        assert.doesNotMatch(r.text, owner, `${method} ${p} on ${port}`);
      }
    }
    // The preview listener by itself refuses the same paths.
    r = await previewReq('GET', p);
    assert.equal(r.status, 404, `preview listener ${p}: ${r.text}`);
  }
  // The page is still previewed, without the app's AI token.
  for (const port of fronts) {
    r = await front('GET', '/apps/memo/', { port, headers: BOT });
    assert.equal(r.status, 200, `${port}: ${r.text}`);
    assert.match(r.text, /<meta property="og:title" content="Memo">/);
    assert.ok(!r.text.includes(MEMO_TOKEN), r.text);
    assert.doesNotMatch(r.text, /<meta name="vandu-ai-token"/);
  }
});

test('a crawler previews only the app whose crawler pair let it in, however the path is spelt', async () => {
  const fronts = [3080, Number(process.env.FRONT_PORT)];
  secretCalls.length = 0;
  // Signed in, the owner reaches secret: the app is up, its route only has no crawler pair.
  let r = await front('GET', '/apps/secret/', { headers: { Cookie: 'vandu_session=' + 'a'.repeat(64) } });
  assert.equal(r.status, 200, r.text);
  assert.match(r.text, /owner-only secret page/);
  secretCalls.length = 0;
  // Caddy lets these in through notes' pair (its path matcher decodes and cleans the path); the
  // preview is notes' page, never secret's.
  const intoNotes = [
    '/apps/secret/../notes/', '/apps/secret/%2e%2e/notes/', '/apps/secret/%2E%2E/notes/', '/apps/secret/..%2Fnotes/',
    '/apps/secret/x/../../notes/page', '/apps/secret//..//notes/', '/apps/secret%2f..%2fnotes/', '/apps/secret/./../notes/page',
    '/APPS/SECRET/../NOTES/', '/apps/secret/../notes/..', '/apps/secret/../notes%2f', '/x/../apps/secret/../../apps/notes/page',
  ];
  for (const p of intoNotes) {
    for (const port of fronts) {
      r = await front('GET', p, { port, headers: BOT });
      assert.equal(r.status, 200, `${p} on ${port}: ${r.text}`);
      assert.match(r.text, /hello|app says hi \/page/, `${p} on ${port}`);
    }
    r = await previewReq('GET', p);
    assert.equal(r.status, 200, `preview listener ${p}: ${r.text}`);
    assert.match(r.text, /hello|app says hi \/page/, `preview listener ${p}`);
  }
  // Into secret, which has no pair: the front asks for the sign-in, the listener previews nothing.
  const intoSecret = [
    '/apps/secret/', '/apps/secret/page', '/apps/notes/../secret/', '/apps/notes/%2e%2e/secret/', '/apps/notes/..%2Fsecret/',
    '/apps/notes/x/../../secret/', '/apps/notes//../secret/page', '/APPS/NOTES/../SECRET/', '/apps/memo/../secret/',
  ];
  for (const p of intoSecret) {
    for (const port of fronts) {
      r = await front('GET', p, { port, headers: BOT });
      assert.equal(r.status, 302, `${p} on ${port}: ${r.text}`);
    }
    r = await previewReq('GET', p);
    assert.equal(r.status, 404, `preview listener ${p}: ${r.text}`);
  }
  assert.deepEqual(secretCalls, []);
});

test('a crawler gets pages and their preview images, never uploads or other files', async () => {
  const fronts = [3080, Number(process.env.FRONT_PORT)];
  const owner = /owner-only/;
  // Signed in, the owner reaches each of these files: they are there.
  const session = { Cookie: 'vandu_session=' + 'a'.repeat(64) };
  for (const p of ['/apps/memo/uploads/note.html', '/apps/memo/uploads/scan-2026.pdf', '/apps/memo/data.json']) {
    const r = await front('GET', p, { headers: session });
    assert.equal(r.status, 200, `${p}: ${r.text}`);
    assert.match(r.text, owner, p);
  }
  // To a crawler they are no preview, however the path is spelt; nor is any file that is neither a
  // page nor an image a page names (a script, an SVG, an image no page names); nor the API at
  // any depth, which the front keeps behind the sign-in and the listener refuses by itself.
  notesCalls.length = 0;
  const previewed = [
    '/apps/memo/uploads/note.html', '/apps/memo/uploads/scan-2026.pdf', '/apps/memo/UPLOADS/note.html',
    '/apps/memo/%75ploads/note.html', '/apps/memo/x/../uploads/note.html', '/apps/memo//uploads/note.html',
    '/apps/memo/apps/memo/uploads/note.html', '/apps/memo/uploads%2Fnote.html', '/apps/memo/data.json', '/apps/memo/app.js',
    '/apps/memo/favicon.svg', '/apps/notes/other.jpg',
    // A page the app answers with any status but 200: its error pages, redirects and the like.
    '/apps/notes/status500', '/apps/notes/status503', '/apps/notes/status404', '/apps/notes/status403',
    '/apps/notes/status401', '/apps/notes/status302', '/apps/notes/status301', '/apps/notes/status201',
    '/apps/notes/status203', '/apps/notes/status304',
  ].map((p) => [p, 404]);
  const api = ['/apps/notes/v1/api/x', '/apps/notes/a/b/API/c', '/apps/notes/v1/%61pi'].map((p) => [p, 302]);
  for (const [p, status] of [...previewed, ...api]) {
    for (const port of fronts) {
      for (const method of ['GET', 'HEAD']) {
        const r = await front(method, p, { port, headers: BOT });
        assert.equal(r.status, status, `${method} ${p} on ${port}: ${r.text}`);
        assert.doesNotMatch(r.text, owner, `${method} ${p} on ${port}`);
      }
    }
    const r = await previewReq('GET', p);
    assert.equal(r.status, 404, `preview listener ${p}: ${r.text}`);
  }
  assert.ok(!notesCalls.some((c) => /api/i.test(c.url)), JSON.stringify(notesCalls));

  // A conditional request: 304 while the crawler's copy is current, else the page.
  const conditional = [
    [{ 'If-None-Match': '"v7"' }, 304], [{ 'If-None-Match': 'W/"v7"' }, 304], [{ 'If-None-Match': '"v6"' }, 200],
    [{ 'If-Modified-Since': NOTES_TAGGED_AT }, 304], [{ 'If-Modified-Since': 'Tue, 30 Jun 2026 10:00:00 GMT' }, 200],
  ];
  for (const [cond, status] of conditional) {
    for (const port of fronts) {
      const r = await front('GET', '/apps/notes/tagged', { port, headers: Object.assign({}, BOT, cond) });
      const what = `${JSON.stringify(cond)} on ${port}`;
      assert.equal(r.status, status, `${what}: ${r.text}`);
      assert.equal(r.text, status === 200 ? '<!doctype html><title>tagged</title>tagged page' : '', what);
      assert.equal(r.headers.etag, '"v7"', what);
    }
  }

  // The page and the template's preview image stay, through each front and on the listener.
  const ogImage = fs.readFileSync(path.join(HOME, 'apps/memo/public/og-image.png'));
  const fetchBytes = (p, port) => new Promise((resolve, reject) => {
    const q = http.request({ host: '203.0.113.9', port, localAddress: '203.0.113.9', path: p, headers: BOT, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body: Buffer.concat(chunks) }));
    });
    q.on('error', reject);
    q.end();
  });
  for (const port of fronts) {
    let r = await front('GET', '/apps/memo/', { port, headers: BOT });
    assert.equal(r.status, 200, `${port}: ${r.text}`);
    assert.match(r.text, /<meta property="og:image" content="og-image.png">/);
    const img = await fetchBytes('/apps/memo/og-image.png', port);
    assert.deepEqual([img.status, img.type], [200, 'image/png'], String(port));
    assert.ok(img.body.equals(ogImage), `${port}: the image arrives whole`);
    r = await front('HEAD', '/apps/memo/og-image.png', { port, headers: BOT });
    assert.equal(r.status, 200, String(port));
  }
  assert.equal((await previewReq('GET', '/apps/memo/og-image.png')).status, 200);
  // An image a page names in its twitter:image tag is served once the page was previewed; one
  // the front page names now is served even before that page is previewed again.
  let r = await front('GET', '/apps/notes/', { headers: BOT });
  assert.equal(r.status, 200);
  let img = await fetchBytes('/apps/notes/cover.jpg', 3080);
  assert.deepEqual([img.status, img.type], [200, 'image/jpeg']);
  assert.ok(img.body.equals(JPEG));
  notesCover = 'fresh.jpg';
  img = await fetchBytes('/apps/notes/fresh.jpg', 3080);
  assert.deepEqual([img.status, img.type], [200, 'image/jpeg']);
  assert.equal((await previewReq('GET', '/apps/notes/other.jpg')).status, 404);
});

test('a burst of wrong sign-ins meets a limit and stalls nobody', async () => {
  const from = '198.51.100.7';
  const burst = [];
  for (let i = 0; i < 50; i++) burst.push(front('POST', '/api/auth/login', { from, body: { username: 'owner', password: 'wrong' + i } }));
  const t0 = Date.now();
  const health = await req('GET', '/api/health');
  const healthMs = Date.now() - t0;
  const answers = await Promise.all(burst);
  assert.equal(health.status, 200);
  const bound = scaledMs(1000);
  assert.ok(healthMs < bound, `health took ${healthMs} ms during the burst (at most ${bound} ms)`);
  const statuses = answers.map((a) => a.status);
  assert.equal(statuses.filter((x) => x === 401).length, 10, statuses.join(' '));
  assert.equal(statuses.filter((x) => x === 429).length, 40, statuses.join(' '));
  const limited = answers.find((a) => a.status === 429);
  assert.ok(Number(limited.headers['retry-after']) > 0);
  // The right password does not get past the limit either; another client is not limited.
  let r = await front('POST', '/api/auth/login', { from, body: { username: 'owner', password: 'hunter22' } });
  assert.equal(r.status, 429);
  r = await front('POST', '/api/auth/login', { body: { username: 'owner', password: 'hunter22' } });
  assert.equal(r.status, 200);
});

test('behind the service\'s front proxy each visitor has a sign-in limit of their own; IPv6 per /64', async () => {
  const port = Number(process.env.FRONT_PORT);
  const wrong = (from, i) => front('POST', '/api/auth/login', { port, from, body: { username: 'owner', password: 'nope' + i } });
  // Ten failures of one visitor lock out that visitor only, not the owner behind the same front.
  for (let i = 0; i < 10; i++) assert.equal((await wrong('203.0.113.20', i)).status, 401, `try ${i + 1}`);
  assert.equal((await wrong('203.0.113.20', 10)).status, 429);
  let r = await front('POST', '/api/auth/login', { port, from: '203.0.113.21', body: { username: 'owner', password: 'hunter22' } });
  assert.equal(r.status, 200, r.text);
  // A hop the visitor writes itself is still only the visitor's word.
  r = await front('POST', '/api/auth/login', { port, from: '203.0.113.20', headers: { 'X-Forwarded-For': '198.51.100.50' },
    body: { username: 'owner', password: 'hunter22' } });
  assert.equal(r.status, 429);
  // Fifty addresses of one /64 are one visitor: the eleventh try meets the limit.
  const statuses = [];
  for (let i = 1; i <= 50; i++) statuses.push((await wrong(`2001:db8:1::${i.toString(16)}`, i)).status);
  assert.deepEqual(statuses, [...new Array(10).fill(401), ...new Array(40).fill(429)], statuses.join(' '));
  // Another /64 is another visitor.
  r = await front('POST', '/api/auth/login', { port, from: '2001:db8:2::1', body: { username: 'owner', password: 'hunter22' } });
  assert.equal(r.status, 200, r.text);
  const keys = ['2001:db8:1::5', '2001:DB8:1:0:ffff::1', '2001:db8:1:0::1.2.3.4'].map(srv.visitorKey);
  assert.deepEqual(keys, ['2001:db8:1:0::/64', '2001:db8:1:0::/64', '2001:db8:1:0::/64']);
  assert.deepEqual(['::ffff:203.0.113.9', '203.0.113.9', '::1'].map(srv.visitorKey), ['203.0.113.9', '203.0.113.9', '0:0:0:0::/64']);
});

test('a successful sign-in clears the visitor\'s count of failures', async () => {
  const as = { 'X-Forwarded-For': '192.0.2.77' };
  const statuses = [];
  for (let i = 0; i < 9; i++) {
    statuses.push((await req('POST', '/api/auth/login', { headers: as, body: { username: 'owner', password: 'wrong' + i } })).status);
  }
  for (let i = 0; i < 3; i++) {
    statuses.push((await req('POST', '/api/auth/login', { headers: as, body: { username: 'owner', password: 'hunter22' } })).status);
  }
  assert.deepEqual(statuses, [...new Array(9).fill(401), 200, 200, 200]);
});

test('an unknown user name costs the same work as a known one', async () => {
  const timed = async (username, i) => {
    const t0 = process.hrtime.bigint();
    const r = await req('POST', '/api/auth/login', { headers: { 'X-Forwarded-For': `192.0.2.${i}` }, body: { username, password: 'wrong' } });
    assert.equal(r.status, 401);
    return Number(process.hrtime.bigint() - t0) / 1e6;
  };
  const known = [];
  const unknown = [];
  for (let i = 0; i < 3; i++) {
    known.push(await timed('owner', 10 + i));
    unknown.push(await timed('nobody', 20 + i));
  }
  const median = (xs) => xs.sort((a, b) => a - b)[1];
  // The hash dominates both; without the stand-in hash an unknown name answers ten times faster.
  assert.ok(median(unknown) > median(known) / 3, `known ${known} ms, unknown ${unknown} ms`);
});

test('routes that trust local callers give nothing to other sites or forged hops', async () => {
  const evil = { Origin: 'http://evil.example' };
  // A page of another site in a browser on the instance: not a local caller, and no CORS.
  let r = await req('GET', '/api/bundle-data/kit-b/hives', { headers: evil });
  assert.equal(r.status, 401);
  assert.equal(r.headers.get('access-control-allow-origin'), null);
  r = await req('POST', '/api/news/articles', { headers: { 'Sec-Fetch-Site': 'cross-site' }, body: { articles: [] } });
  assert.equal(r.status, 401);
  r = await req('OPTIONS', '/api/bundle-data/kit-b/hives', { headers: Object.assign({ 'Access-Control-Request-Method': 'POST' }, evil) });
  assert.equal(r.headers.get('access-control-allow-origin'), null);
  // The same from the instance's own pages still works.
  r = await req('GET', '/api/bundle-data/kit-b/hives', { headers: { Origin: 'http://127.0.0.1:3081', 'Sec-Fetch-Site': 'same-origin' } });
  assert.equal(r.status, 200);
  // Through the front, a loopback hop written by the client is the client's word only.
  for (const xff of ['127.0.0.1', '127.0.0.1, ::1']) {
    r = await front('GET', '/api/bundle-data/kit-b/hives', { headers: { 'X-Forwarded-For': xff } });
    assert.equal(r.status, 401, xff);
    r = await front('POST', '/api/news/articles', { headers: { 'X-Forwarded-For': xff }, body: { articles: [] } });
    assert.equal(r.status, 401, xff);
  }
  r = await req('GET', '/api/bundle-data/kit-b/hives', { headers: { 'X-Forwarded-For': '127.0.0.1, 203.0.113.9' } });
  assert.equal(r.status, 401);
  // A page of a sibling site (same site, another host) is not the instance either.
  for (const headers of [{ 'Sec-Fetch-Site': 'same-site' }, { Origin: 'https://other.box.example.test' },
    { Origin: 'http://127.0.0.1:3082' }, { 'Sec-Fetch-Site': 'same-site', Origin: 'https://box.example.test' }]) {
    r = await asHost('GET', '/api/bundle-data/kit-b/hives', 'box.example.test', { headers });
    assert.equal(r.status, 401, JSON.stringify(headers));
  }

  // Cross-origin use stays open where no caller is trusted for its address.
  r = await req('GET', '/_/lib/vandu-ai.js', { headers: evil });
  assert.equal(r.headers.get('access-control-allow-origin'), '*');
  r = await req('OPTIONS', '/api/_vandu/apub/chat', { headers: Object.assign({ 'Access-Control-Request-Method': 'POST' }, evil) });
  assert.equal(r.headers.get('access-control-allow-origin'), '*');
  r = await req('OPTIONS', '/api/_vandu/notes/chat', { headers: Object.assign({ 'Access-Control-Request-Method': 'POST' }, evil) });
  assert.equal(r.headers.get('access-control-allow-origin'), null);

  // Pages may be framed by the dashboard only, and say nothing of the framework.
  for (const p of ['/login/', '/api/health']) {
    r = await req('GET', p);
    assert.equal(r.headers.get('content-security-policy'), "frame-ancestors 'self'", p);
    assert.equal(r.headers.get('x-frame-options'), 'SAMEORIGIN', p);
    assert.equal(r.headers.get('x-powered-by'), null, p);
  }
});

test('every visitor behind the front has an AI bucket of their own', async () => {
  const t = bearer(PREFIX + 'public-one');
  // 203.0.113.9 uses up its calls (20 an hour; some were spent above) …
  let used = 0;
  for (;; used++) {
    const r = await front('POST', '/api/_vandu/apub/image', { headers: t, body: {} });
    if (r.status === 429) break;
    assert.equal(r.status, 200);
    assert.ok(used < 20, 'no limit through the front');
  }
  // … and a hop it writes itself does not give it a new bucket.
  for (const xff of ['198.51.100.99', '127.0.0.1, 198.51.100.99']) {
    const headers = Object.assign({}, t, xff ? { 'X-Forwarded-For': xff } : {});
    const r = await front('POST', '/api/_vandu/apub/image', { headers, body: {} });
    assert.equal(r.status, 429, String(xff));
  }
  const other = await front('POST', '/api/_vandu/apub/image', { from: '198.51.100.7', headers: t, body: {} });
  assert.equal(other.status, 200);
});

// The local front keeps idle connections to the dashboard and reuses them for POSTs, which are not
// retried: a connection the server closes after a few idle seconds (Node's default is 5) races the
// next request and the visitor gets a 502.
test('an idle connection from the front stays open longer than the front reuses it', async () => {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const sockets = [];
  const get = () => new Promise((resolve, reject) => {
    const r = http.request({ host: '127.0.0.1', port: 3081, method: 'GET', path: '/api/health', agent }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    r.on('socket', (s) => sockets.push(s));
    r.on('error', reject);
    r.end();
  });
  try {
    assert.equal(await get(), 200);
    const first = sockets[0];
    let closed = false;
    first.on('close', () => (closed = true));
    // Longer than Node's default keep-alive time-out; proves the close does not come.
    await new Promise((r) => setTimeout(r, 6500));
    assert.equal(closed, false, 'the server closed an idle keep-alive connection within 6.5 s');
    assert.equal(await get(), 200);
    assert.equal(sockets[1], first, 'the second request reused the idle connection');
  } finally {
    agent.destroy();
  }
});

test('sessions are stored hashed; a password change ends every other session', async () => {
  const login = async () => {
    const r = await req('POST', '/api/auth/login', { body: { username: 'owner', password: 'hunter22' } });
    assert.equal(r.status, 200);
    return /vandu_session=([0-9a-f]{64})/.exec(r.headers.get('set-cookie'))[1];
  };
  const mine = await login();
  const other = await login();
  const rows = (await db.query('SELECT token FROM sessions')).rows.map((x) => x.token);
  assert.ok(rows.includes(stored(mine)) && rows.includes(stored(other)));
  assert.ok(rows.every((x) => x.startsWith('sha256:')), rows.join(' '));

  const r = await req('PUT', '/api/auth/profile', { cookie: mine, body: { current_password: 'hunter22', new_password: 'fresh-one' } });
  assert.equal(r.status, 200);
  for (const gone of [other, 'a'.repeat(64)]) assert.equal((await req('GET', '/api/auth/verify', { cookie: gone })).status, 302);
  assert.equal((await req('GET', '/api/auth/verify', { cookie: mine })).status, 204);
  assert.deepEqual((await db.query('SELECT token FROM sessions')).rows.map((x) => x.token), [stored(mine)]);
});

test('a request is local only when its Host names this instance (DNS rebinding)', async () => {
  const article = { title: 'R', url: 'https://news.example/rebind', source: 's' };
  const same = { 'Sec-Fetch-Site': 'same-origin' };
  for (const [host, local] of [
    ['127.0.0.1:3081', true], ['localhost:3081', true], ['LOCALHOST', true], ['[::1]:3081', true], ['127.0.0.2', true],
    ['box.example.test', true], ['shop.example.test', true], ['www.shop.example.test', true], ['box.example.test.', true],
    ['evil.example', false], ['evil.example:3081', false], ['box.example.test.evil.example', false],
    ['localhost.evil.example', false], ['www.box.example.test', false], ['127.0.0.1.evil.example', false], ['[::2]', false],
    // A name pointed at any address but loopback reaches no one here by its literal either.
    ['203.0.113.5', false], ['10.1.2.3:3081', false], ['192.0.2.1', false], ['0.0.0.0', false],
  ]) {
    let r = await asHost('GET', '/api/bundle-data/kit-b/hives', host, { headers: same });
    assert.equal(r.status, local ? 200 : 401, `${host}: ${r.text}`);
    r = await asHost('POST', '/api/news/articles', host, { headers: same, body: { articles: local ? [] : [article] } });
    assert.equal(r.status, local ? 200 : 401, `${host}: ${r.text}`);
  }
  assert.equal((await db.query('SELECT 1 FROM news_articles WHERE url = $1', [article.url])).rowCount, 0);
});

test('the link preview has no door but the front\'s crawler blocks', async () => {
  notesCalls.length = 0;
  const browser = { 'User-Agent': 'Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0' };
  const spellings = [
    '/_/preview/apps/notes/', '/_/preview/apps/notes/page', '/_/preview/apps/notes', '/_/preview%2Fapps%2Fnotes%2Fpage',
    '/_/preview/apps%2Fnotes/page', '/_%2Fpreview/apps/notes/page', '//_/preview/apps/notes/page', '/_//preview/apps/notes/page',
    '/_/preview//apps/notes/page', '/./_/preview/apps/notes/page', '/_/./preview/apps/notes/page', '/_/preview/./apps/notes/page',
    '/_/PREVIEW/apps/notes/page', '/_/Preview/Apps/Notes/page', '/%5F/preview/apps/notes/page', '/_/pr%65view/apps/notes/page',
  ];
  for (const p of spellings) {
    for (const [who, headers] of [['browser', browser], ['no agent', {}], ['crawler', BOT]]) {
      const r = await front('GET', p, { headers });
      assert.ok([302, 401, 404].includes(r.status), `${who} ${p}: ${r.status} ${r.text}`);
      if (r.status === 302) assert.match(r.headers.location, /^\/login\//, `${who} ${p}`);
      assert.doesNotMatch(r.text, /hello|app says hi/, `${who} ${p}`);
    }
    // The dashboard's own port serves no preview either, to a program on the instance.
    const direct = await rawReq('GET', p);
    assert.ok([302, 400, 404].includes(direct.status), `direct ${p}: ${direct.status}`);
  }
  assert.deepEqual(notesCalls, []);
  // A crawler still gets the page, without its token.
  const r = await front('GET', '/apps/notes/', { headers: BOT });
  assert.equal(r.status, 200);
  assert.match(r.text, /og:title/);
  assert.ok(!r.text.includes(NOTES_TOKEN));
});

// A page whose text is not ASCII-compatible is no preview: the token in it would not be found as
// the bytes it is elsewhere. A declared UTF-16 charset or a byte-order mark of UTF-16 is not
// found; a UTF-16 page that declares nothing still holds the token in UTF-16, and gives nothing.
// Nor is a page whose charset labels are not all ASCII-compatible (padded inside their quotes
// too), or a compressed answer. A page in another ASCII-compatible charset loses its token and
// keeps every other byte; a page the app would compress is asked for as it is.
test('a crawler gets no AI token from a page in UTF-16, ISO-2022 or compressed, and a Shift_JIS page without it', async () => {
  const raw = (p) =>
    new Promise((resolve, reject) => {
      const r = http.request({ socketPath: PREVIEW_SOCKET, method: 'GET', path: p, headers: { 'User-Agent': 'Slackbot' } }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
      });
      r.on('error', reject);
      r.end();
    });
  const forms = [Buffer.from(NOTES_TOKEN), Buffer.from(NOTES_TOKEN, 'utf16le'), Buffer.from(NOTES_TOKEN, 'utf16le').swap16()];
  // First the pages whose token a missing gate would hand out as it is.
  const cases = [['/apps/notes/padded', 404], ['/apps/notes/paddedtab', 404], ['/apps/notes/paddedibm', 404],
    ['/apps/notes/paddedmeta', 404], ['/apps/notes/twocharsets', 404],
    ['/apps/notes/utf16le', 404], ['/apps/notes/bom16', 404], ['/apps/notes/bom16be', 404], ['/apps/notes/undeclared16', 502],
    ['/apps/notes/gzip', 404], ['/apps/notes/deflate', 404], ['/apps/notes/br', 404], ['/apps/notes/gzipbare', 404],
    ['/apps/notes/zlibbare', 404]];
  // Whatever the crawler accepts, the app is asked for the page as it is.
  const asks = Object.assign({ 'Accept-Encoding': 'gzip, deflate, br' }, BOT);
  for (const [p, status] of cases) {
    for (const port of [3080, Number(process.env.FRONT_PORT)]) {
      const r = await front('GET', p, { port, headers: asks });
      assert.equal(r.status, status, `${p} on ${port}: ${r.text}`);
    }
    const r = await raw(p);
    assert.equal(r.status, status, p);
    for (const form of forms) assert.ok(r.body.indexOf(form) < 0, `${p}: ${r.body.toString('hex')}`);
  }
  let r = await raw('/apps/notes/sjis');
  assert.equal(r.status, 200);
  assert.deepEqual(r.body, Buffer.concat([Buffer.from([0x82, 0xa0, 0x82, 0xa2]), Buffer.from(' page, token ')]));
  r = await front('GET', '/apps/notes/negotiated', { headers: asks });
  assert.equal(r.status, 200, r.text);
  assert.equal(r.text, '<!doctype html><title>negotiated</title>plain page, token ');
  // The rules alone: a padded label is judged by its name, and a page that merely starts like a
  // zlib header ("HK", "x^") is no compressed answer.
  const page = Buffer.from('<!doctype html><title>x</title>');
  for (const [type, ok] of [['text/html; charset=" utf-8 "', true], ["text/html; charset='\fUTF-8'", true],
    ['text/html; charset="utf-8', true], ['text/html; charset=" utf-16"', false], ['text/html; charset="\u00a0utf-8"', false],
    ['text/html; charset=utf-8; charset=" utf-7"', false]]) {
    assert.equal(srv.previewCharsetOK(page, type), ok, type);
  }
  const plain = { headers: {} };
  for (const text of ['HKEY_LOCAL_MACHINE is a registry hive', 'x^2 + y^2', '80 km/h']) {
    assert.equal(srv.previewCompressed(plain, Buffer.from(text)), false, text);
  }
  assert.equal(srv.previewCompressed({ headers: { 'content-encoding': 'identity' } }, page), false);
  assert.equal(srv.previewCompressed({ headers: { 'content-encoding': 'identity, gzip' } }, page), true);
});
