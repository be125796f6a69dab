'use strict';
// The home dashboard's server: sign-in and sessions for the instance's owner, the forward-auth
// check that Caddy asks before it lets a request through to a private app, the per-app AI proxy,
// the home tiles and starter-kit data, and the built-in apps' data routes. It listens on
// 127.0.0.1:3081 behind the local Caddy front and is run by vandu-api.service.
//
// Registration order matters: earlier middleware and routes win.

const fs = require('fs');
const path = require('path');
const http = require('http');
const https = require('https');
const crypto = require('crypto');
const zlib = require('zlib');
const net = require('net');
const { execFile } = require('child_process');
const express = require('express');
const { Pool, types } = require('pg');
const cors = require('cors');
const cookieParser = require('cookie-parser');
const multer = require('multer');
const { createBundleGate, BUNDLE_SLUG_RE } = require('./lib/bundle-gate');

// ---- Settings ---------------------------------------------------------------------------------

const PORT = 3081;
const HOST = process.env.HOST || '127.0.0.1';
const HOME = process.env.HOME || '/home/openclaw';
const WWW = '/home/openclaw/www';
const SERVICE_ORIGIN = '@VANDU_SERVICE_ORIGIN@';
const APP_AI_TOKEN_PREFIX = '@VANDU_APP_AI_TOKEN_PREFIX@';

const VANDU_BIN = process.env.VANDU_BIN || '/home/openclaw/.local/bin/vandu';
const SSO_SECRET_PATH = process.env.SSO_SECRET_PATH || '/home/openclaw/.vandu/sso-secret';
const SSO_SHORTLINK_DIR = process.env.SSO_SHORTLINK_DIR || '/home/openclaw/.vandu/sso-shortlinks';
const PUBLIC_PATHS_FILE = process.env.PUBLIC_PATHS_FILE || '/home/openclaw/.vandu/public-paths.json';
const APPS_AI_DIR = process.env.APPS_AI_DIR || '/home/openclaw/.vandu/apps';
const VANDU_LIB_DIR = process.env.VANDU_LIB_DIR || path.join(HOME, '.openclaw/lib');
const BUNDLES_DIR = process.env.BUNDLES_DIR || '/home/openclaw/.vandu/bundles';
const BUNDLE_DATA_DIR = process.env.BUNDLE_DATA_DIR || '/home/openclaw/.vandu/bundles';
const PINNED_APPS_PATH = process.env.PINNED_APPS_PATH || '/home/openclaw/.vandu/home/pinned-apps.json';
const USER_APPS_PATH = process.env.USER_APPS_PATH || '/home/openclaw/.vandu/home/user-apps.json';
// The one-time code that lets a remote visitor create the owner account while set-up is needed.
const SETUP_CODE_PATH = path.join(HOME, '.vandu/dashboard-setup-code');

const SESSION_TTL_MS = 30 * 24 * 60 * 60 * 1000;
const VISITED_TTL_MS = 365 * 24 * 60 * 60 * 1000;

function readIdentityBase() {
  if (process.env.VANDU_IDP_BASE) return process.env.VANDU_IDP_BASE;
  try {
    const v = fs.readFileSync('/home/openclaw/.vandu/api-url', 'utf8').trim();
    if (/^https?:\/\//.test(v)) return v;
  } catch (_) {
    // no file: the built-in origin
  }
  return SERVICE_ORIGIN;
}
const IDP_BASE = readIdentityBase();
const IDP_ROOT = IDP_BASE.replace(/\/+$/, '');
function serviceHostName() {
  try {
    return new URL(IDP_BASE).hostname;
  } catch (_) {
    return IDP_BASE;
  }
}
const SERVICE_HOST = serviceHostName();

function ssoEnabled() {
  try {
    fs.statSync(SSO_SECRET_PATH);
    return true;
  } catch (_) {
    return false;
  }
}

// Dates come back as the ISO text year-month-day, as the day comparisons need them.
types.setTypeParser(1082, (v) => v);

// The password comes from PGPASSWORD in the environment or from ~/.pgpass, both read by pg.
const pool = new Pool({
  host: process.env.PGHOST || 'localhost',
  port: Number(process.env.PGPORT || 5432),
  database: process.env.PGDATABASE || 'vandu',
  user: process.env.PGUSER || 'vandu',
});
pool.on('error', (e) => console.error('Database pool error:', e.message));

// ---- Small helpers ----------------------------------------------------------------------------

const asyncRoute = (fn) => (req, res, next) => Promise.resolve(fn(req, res, next)).catch(next);

function isLoopback(addr) {
  return addr === '127.0.0.1' || addr === '::1' || addr === '::ffff:127.0.0.1';
}

// An IPv4 address written in IPv6 form ("::ffff:203.0.113.9") as the plain IPv4 address.
function plainAddress(addr) {
  const a = String(addr || '');
  return a.toLowerCase().startsWith('::ffff:') && net.isIPv4(a.slice(7)) ? a.slice(7) : a;
}

function addressFamily(addr) {
  if (net.isIPv4(addr)) return 'ipv4';
  if (net.isIPv6(addr)) return 'ipv6';
  return null;
}

// The proxies whose X-Forwarded-For hop is believed: the local front on this machine, and the
// service's front further out: the addresses or ranges (192.0.2.1, 2001:db8::/48) of
// ~/.vandu/trusted-proxy, which `setup instance --trusted-proxy` writes and from which the local
// front's own list is written too, and those of VANDU_TRUSTED_PROXIES (comma-separated). Read at
// start, every minute and on SIGHUP.
const TRUSTED_PROXY_FILE = path.join(HOME, '.vandu/trusted-proxy');

function readTrustedProxies() {
  const list = new net.BlockList();
  const entries = String(process.env.VANDU_TRUSTED_PROXIES || '').split(',');
  try {
    entries.push(...fs.readFileSync(TRUSTED_PROXY_FILE, 'utf8').split(/[\s,]+/));
  } catch (e) {
    if (e.code !== 'ENOENT') console.warn(`[proxy] ignoring ${TRUSTED_PROXY_FILE}: ${e.message}`);
  }
  for (const raw of entries) {
    const entry = raw.trim();
    if (entry === '') continue;
    const [addr, bits, extra] = entry.split('/');
    const family = addressFamily(addr);
    const max = family === 'ipv4' ? 32 : 128;
    if (family === null || extra !== undefined || (bits !== undefined && !(/^\d{1,3}$/.test(bits) && Number(bits) <= max))) {
      console.warn(`[proxy] ignoring trusted proxy ${JSON.stringify(entry)}: not an address or range`);
    } else if (bits === undefined) {
      list.addAddress(addr, family);
    } else {
      list.addSubnet(addr, Number(bits), family);
    }
  }
  return list;
}
let trustedProxyList = readTrustedProxies();

function trustedProxies(addr) {
  if (isLoopback(addr)) return true;
  const a = plainAddress(addr);
  const family = addressFamily(a);
  return family !== null && trustedProxyList.check(a, family);
}

// The eight groups of an IPv6 address as numbers (an IPv4 tail counts as the last two).
function ipv6Groups(addr) {
  let a = addr.split('%')[0].toLowerCase();
  const tail = /^(.*:)(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(a);
  if (tail) {
    const o = tail.slice(2).map(Number);
    a = tail[1] + ((o[0] << 8) | o[1]).toString(16) + ':' + ((o[2] << 8) | o[3]).toString(16);
  }
  const halves = a.split('::');
  const head = halves[0] ? halves[0].split(':') : [];
  const rest = halves.length > 1 && halves[1] ? halves[1].split(':') : [];
  const fill = halves.length > 1 ? new Array(8 - head.length - rest.length).fill('0') : [];
  return [...head, ...fill, ...rest].map((g) => parseInt(g, 16));
}

// Whom a limit counts: an IPv4 client by its address, an IPv6 client by its /64 (one
// subscriber's network is a whole /64, so its addresses are one visitor).
function visitorKey(addr) {
  const a = plainAddress(addr);
  if (!net.isIPv6(a)) return a;
  return ipv6Groups(a).slice(0, 4).map((g) => g.toString(16)).join(':') + '::/64';
}

// The client as the trusted proxy chain reports it: starting at the socket peer, each trusted
// proxy's word (the hop it appended to X-Forwarded-For) is taken until an address that is no
// trusted proxy; that one is the client. Hops further left were written by the client itself
// and never count, so "127.0.0.1, 203.0.113.9" relayed by the front is the remote 203.0.113.9.
function clientAddress(req) {
  let addr = (req.socket && req.socket.remoteAddress) || '';
  const xff = req.headers['x-forwarded-for'];
  if (!trustedProxies(addr) || typeof xff !== 'string') return addr;
  const hops = xff.split(',').map((h) => h.trim());
  while (hops.length > 0 && trustedProxies(addr)) {
    const hop = hops.pop();
    if (hop === '') break;
    addr = hop;
  }
  return addr;
}

// A browser page of another site (any page open in a browser on the instance) never counts as
// a program on the instance, whatever address its request comes from.
function crossSiteBrowser(req) {
  const site = req.headers['sec-fetch-site'];
  if (site !== undefined && site !== 'same-origin' && site !== 'none') return true;
  const origin = req.headers.origin;
  if (origin === undefined) return false;
  try {
    return new URL(origin).host !== String(req.headers.host || '');
  } catch (_) {
    return true;
  }
}

// The names this instance answers to: its domain, its custom domains (with their "www." name
// where that is served) and localhost. Read again when older than a few seconds, so a domain
// added meanwhile counts.
const INSTANCE_NAMES_TTL_MS = 5000;
let instanceNamesCache = { at: 0, names: new Set() };

function instanceNames() {
  const now = Date.now();
  if (now - instanceNamesCache.at < INSTANCE_NAMES_TTL_MS) return instanceNamesCache.names;
  const names = new Set(['localhost']);
  const add = (v) => {
    const n = String(v || '').trim().toLowerCase().replace(/\.$/, '');
    if (n !== '') names.add(n);
  };
  try {
    add(fs.readFileSync(path.join(HOME, '.vandu/domain'), 'utf8'));
  } catch (_) {
    // no domain yet
  }
  try {
    const list = JSON.parse(fs.readFileSync(path.join(HOME, '.vandu/custom-domains.json'), 'utf8'));
    for (const e of Array.isArray(list) ? list : []) {
      if (!e || typeof e.domain !== 'string') continue;
      add(e.domain);
      if (e.include_www === true) add('www.' + e.domain);
    }
  } catch (_) {
    // no custom domains
  }
  instanceNamesCache = { at: now, names };
  return names;
}

// True when the Host header names this instance: a loopback address or one of its names. A page
// of another site whose name was pointed at 127.0.0.1 (DNS rebinding) carries its own name here.
function hostIsInstance(req) {
  const host = req.headers.host;
  if (typeof host !== 'string' || host === '') return false;
  let name;
  try {
    name = new URL('http://' + host).hostname.toLowerCase().replace(/\.$/, '');
  } catch (_) {
    return false;
  }
  if (name.startsWith('[') && name.endsWith(']')) return name === '[::1]';
  if (net.isIPv4(name)) return name.startsWith('127.');
  return instanceNames().has(name);
}

// A program on the instance: its address is loopback, it names this instance, and it is no
// browser page of another site.
function isLocalRequest(req) {
  return isLoopback(clientAddress(req)) && hostIsInstance(req) && !crossSiteBrowser(req);
}

const RETURN_DENY = ['/login', '/login/', '/api/', '/_sso/'];

function sanitizeReturnPath(value) {
  if (value === undefined || value === null) return null;
  const v = String(value).trim();
  if (v === '' || v.length > 512 || !v.startsWith('/') || v.startsWith('//')) return null;
  // Browsers drop tabs and line breaks inside an address ("/\t/evil" is "//evil" to them):
  // every control character is refused, and so is whatever a URL parser resolves off the origin.
  if (/[\\\x00-\x1f\x7f]/.test(v) || v === '/') return null;
  try {
    if (new URL(v, 'http://origin.invalid').origin !== 'http://origin.invalid') return null;
  } catch (_) {
    return null;
  }
  for (const d of RETURN_DENY) {
    if (v === d || v.startsWith(d)) return null;
  }
  return v;
}

function loginRedirectFromForwardAuth(req) {
  const ret = sanitizeReturnPath(req.get('X-Forwarded-Uri'));
  return ret ? '/login/?return=' + encodeURIComponent(ret) : '/login/';
}

function todayUTC() {
  return new Date().toISOString().slice(0, 10);
}

function randomHex(bytes) {
  return crypto.randomBytes(bytes).toString('hex');
}

// ---- Passwords ----------------------------------------------------------------------------------
// Stored as "scrypt$N=16384,r=8,p=1$<salt base64>$<digest base64>"; a bare 64-hex value is the
// legacy unsalted SHA-256.

const SCRYPT = { N: 16384, r: 8, p: 1 };

// The hash runs on libuv's thread pool (crypto.scrypt), never on the event loop: sign-in attempts
// must not stall every other request.
function scryptAsync(password, salt, length, options) {
  return new Promise((resolve, reject) => {
    crypto.scrypt(password, salt, length, options, (err, key) => (err ? reject(err) : resolve(key)));
  });
}

async function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const digest = await scryptAsync(String(password), salt, 32, SCRYPT);
  return `scrypt$N=${SCRYPT.N},r=${SCRYPT.r},p=${SCRYPT.p}$${salt.toString('base64')}$${digest.toString('base64')}`;
}

// Checked against when the user name is wrong, so an unknown user costs the same work as a known
// one (the timing tells nothing about the name).
const DUMMY_HASH = `scrypt$N=${SCRYPT.N},r=${SCRYPT.r},p=${SCRYPT.p}$${crypto.randomBytes(16).toString('base64')}$${crypto
  .randomBytes(32)
  .toString('base64')}`;

function isLegacyHash(stored) {
  return typeof stored === 'string' && /^[0-9a-fA-F]{64}$/.test(stored);
}

async function verifyPassword(password, stored) {
  if (typeof stored !== 'string' || typeof password !== 'string') return false;
  if (isLegacyHash(stored)) {
    await verifyPassword(password, DUMMY_HASH);  // the same work as a salted hash
    const got = crypto.createHash('sha256').update(password).digest();
    return crypto.timingSafeEqual(got, Buffer.from(stored.toLowerCase(), 'hex'));
  }
  const m = /^scrypt\$N=(\d+),r=(\d+),p=(\d+)\$([^$]+)\$([^$]+)$/.exec(stored);
  if (!m) return false;
  const want = Buffer.from(m[5], 'base64');
  const got = await scryptAsync(password, Buffer.from(m[4], 'base64'), want.length, {
    N: Number(m[1]),
    r: Number(m[2]),
    p: Number(m[3]),
    maxmem: 256 * 1024 * 1024,
  });
  return got.length === want.length && crypto.timingSafeEqual(got, want);
}

// ---- Sign-in attempt limit ----------------------------------------------------------------------
// Every attempt counts when it starts (so a parallel burst cannot slip past the check before the
// first failure is recorded); a successful sign-in clears the client's count.

const LOGIN_WINDOW_MS = 15 * 60 * 1000;
const LOGIN_MAX_ATTEMPTS = 10;
const loginAttempts = new Map();

// null when the client may try now, else the seconds until it may.
function takeLoginAttempt(client) {
  const now = Date.now();
  let a = loginAttempts.get(client);
  if (!a || now - a.since >= LOGIN_WINDOW_MS) {
    a = { since: now, count: 0 };
    loginAttempts.set(client, a);
  }
  if (a.count >= LOGIN_MAX_ATTEMPTS) return Math.max(1, Math.ceil((a.since + LOGIN_WINDOW_MS - now) / 1000));
  a.count++;
  return null;
}

function sweepLoginAttempts() {
  const now = Date.now();
  for (const [client, a] of loginAttempts) if (now - a.since >= LOGIN_WINDOW_MS) loginAttempts.delete(client);
}

function refuseAttempt(res, retryAfter) {
  res.set('Retry-After', String(retryAfter));
  return res.status(429).json({ error: 'Too many sign-in attempts; try again later.', retry_after: retryAfter });
}

// ---- Sessions -----------------------------------------------------------------------------------

// Sessions are kept (in memory and in the database) under the SHA-256 of their token, so read
// access to the sessions table hands out no live session. Rows written before that hold the
// token itself; they are rewritten to the hashed form when the server starts.
const sessions = new Map();
const HASHED_PREFIX = 'sha256:';

function sessionKey(token) {
  return HASHED_PREFIX + crypto.createHash('sha256').update(String(token)).digest('hex');
}

function sessionCookieOptions(req, maxAge, httpOnly) {
  return {
    httpOnly,
    sameSite: 'lax',
    maxAge,
    path: '/',
    secure: String(req.get('X-Forwarded-Proto') || '').toLowerCase() === 'https',
  };
}

async function createSession(username) {
  const token = randomHex(32);
  const key = sessionKey(token);
  const createdAt = Date.now();
  await pool.query(
    'INSERT INTO sessions (token, username, created_at) VALUES ($1, $2, $3) ' +
      'ON CONFLICT (token) DO UPDATE SET username = EXCLUDED.username, created_at = EXCLUDED.created_at',
    [key, username, createdAt],
  );
  sessions.set(key, { username, createdAt, key });
  return token;
}

function deleteSessionKey(key) {
  sessions.delete(key);
  pool.query('DELETE FROM sessions WHERE token = $1', [key]).catch((e) => console.error('Failed to delete session:', e.message));
}

function deleteSession(token) {
  deleteSessionKey(sessionKey(token));
}

// Ends every session but the one kept (a password change, the owner account set up); `keep` is
// the session object of the caller or null. Waits for the database.
async function endOtherSessions(keep) {
  const keepKey = keep ? keep.key : '';
  for (const key of [...sessions.keys()]) if (key !== keepKey) sessions.delete(key);
  await pool.query('DELETE FROM sessions WHERE token <> $1', [keepKey]);
}

function validateSession(token) {
  if (!token || typeof token !== 'string') return null;
  const key = sessionKey(token);
  const s = sessions.get(key);
  if (!s) return null;
  if (Date.now() - s.createdAt >= SESSION_TTL_MS) {
    deleteSessionKey(key);
    return null;
  }
  return s;
}

// The value of one cookie straight from the Cookie header, for the routes that run before the
// cookie parser (the AI proxy's own path).
function cookieValue(header, name) {
  for (const part of String(header || '').split(';')) {
    const eq = part.indexOf('=');
    if (eq < 0 || part.slice(0, eq).trim() !== name) continue;
    let v = part.slice(eq + 1).trim();
    if (v.startsWith('"') && v.endsWith('"') && v.length >= 2) v = v.slice(1, -1);
    try {
      return decodeURIComponent(v);
    } catch (_) {
      return v;
    }
  }
  return undefined;
}

function requestSession(req) {
  const token = req.cookies ? req.cookies.vandu_session : cookieValue(req.headers.cookie, 'vandu_session');
  return validateSession(token);
}

function setSessionCookie(req, res, token) {
  res.cookie('vandu_session', token, sessionCookieOptions(req, SESSION_TTL_MS, true));
}

async function loadSessionsFromDB() {
  const sso = ssoEnabled();
  let loaded = 0;
  try {
    let users = null;
    if (!sso) {
      const r = await pool.query('SELECT username FROM settings WHERE username IS NOT NULL');
      users = new Set(r.rows.map((row) => row.username));
    }
    const rows = (await pool.query('SELECT token, username, created_at FROM sessions')).rows;
    const now = Date.now();
    for (const row of rows) {
      const createdAt = Number(row.created_at);
      if ((users === null || users.has(row.username)) && now - createdAt < SESSION_TTL_MS) {
        let key = row.token;
        if (!key.startsWith(HASHED_PREFIX)) {
          key = sessionKey(row.token);
          await pool.query('UPDATE sessions SET token = $1 WHERE token = $2', [key, row.token]);
        }
        sessions.set(key, { username: row.username, createdAt, key });
        loaded++;
      } else {
        await pool.query('DELETE FROM sessions WHERE token = $1', [row.token]);
      }
    }
  } catch (e) {
    console.error('Failed to load sessions:', e.message);
  }
  console.log(`Loaded ${loaded} valid sessions from database (sso=${sso})`);
}

async function settingsRow() {
  const r = await pool.query('SELECT * FROM settings WHERE id = 1');
  return r.rows[0] || null;
}

// ---- First-run set-up code ----------------------------------------------------------------------

async function setupNeeded() {
  const row = await settingsRow();
  return !row || row.is_default_password === true;
}

function ensureSetupCode() {
  try {
    fs.statSync(SETUP_CODE_PATH);
    return;
  } catch (_) {
    // made below
  }
  try {
    fs.mkdirSync(path.dirname(SETUP_CODE_PATH), { recursive: true, mode: 0o700 });
    fs.writeFileSync(SETUP_CODE_PATH, randomHex(6) + '\n', { mode: 0o600, flag: 'wx' });
    console.log(`[setup] one-time set-up code written to ${SETUP_CODE_PATH}`);
  } catch (e) {
    if (e.code !== 'EEXIST') console.error('[setup] could not write the set-up code:', e.message);
  }
}

function setupCodeMatches(given) {
  let want;
  try {
    want = fs.readFileSync(SETUP_CODE_PATH, 'utf8').trim();
  } catch (_) {
    return false;
  }
  const g = Buffer.from(String(given || '').trim());
  const w = Buffer.from(want);
  return want !== '' && g.length === w.length && crypto.timingSafeEqual(g, w);
}

// Resolves once the code file is gone; a removal that fails rejects (set-up is then no success).
async function removeSetupCode() {
  await fs.promises.rm(SETUP_CODE_PATH, { force: true });
}

// ---- Owner-declared public prefixes -------------------------------------------------------------

function readPublicPrefixes() {
  try {
    const list = JSON.parse(fs.readFileSync(PUBLIC_PATHS_FILE, 'utf8'));
    const kept = Array.isArray(list) ? list.filter((p) => typeof p === 'string' && p.startsWith('/')) : [];
    if (kept.length > 0) console.log('[public-paths] user prefixes: ' + kept.join(', '));
    return kept;
  } catch (e) {
    if (e.code !== 'ENOENT') console.warn(`[public-paths] ignoring ${PUBLIC_PATHS_FILE}: ${e.message}`);
    return [];
  }
}
const PUBLIC_PREFIXES = readPublicPrefixes();

// ---- Sign-in gate -------------------------------------------------------------------------------

const OPEN_PATHS = new Set([
  '/login', '/login/', '/login/index.html', '/api/auth/login', '/api/auth/setup', '/api/auth/check',
  '/api/auth/verify', '/api/auth/verify-sso', '/api/health', '/_sso/consume',
]);
const INTERNAL_WRITE_PATHS = new Set(['/api/news/articles', '/api/news/summary', '/api/weather/forecasts']);
const OPEN_ASSET_RE = /\.(css|svg|png|jpg|ico|woff|woff2)$/;

function authMiddleware(req, res, next) {
  const p = req.path;
  if (OPEN_PATHS.has(p)) return next();
  if (p.startsWith('/_sso/s/')) return next();
  if (req.method === 'POST' && INTERNAL_WRITE_PATHS.has(p) && isLocalRequest(req)) return next();
  if (p.startsWith('/api/bundle-data/') && isLocalRequest(req)) return next();
  if (PUBLIC_PREFIXES.some((prefix) => p === prefix || p.startsWith(prefix))) return next();
  if (p.startsWith('/assets/') && OPEN_ASSET_RE.test(p)) return next();
  const s = requestSession(req);
  if (s) {
    req.session = s;
    return next();
  }
  if (p.startsWith('/api/')) return res.status(401).json({ error: 'Unauthorized' });
  if (req.method === 'GET') {
    const ret = sanitizeReturnPath(req.originalUrl);
    if (ret) return res.redirect(302, '/login/?return=' + encodeURIComponent(ret));
  }
  return res.redirect(302, '/login/');
}

// ---- App AI proxy -------------------------------------------------------------------------------

let appAiConfigs = new Map();

function loadAppAiConfigs() {
  const next = new Map();
  let names;
  try {
    names = fs.readdirSync(APPS_AI_DIR);
  } catch (e) {
    if (e.code !== 'ENOENT') console.error(`[app-ai] could not list ${APPS_AI_DIR}: ${e.message}`);
    names = [];
  }
  for (const name of names) {
    const file = path.join(APPS_AI_DIR, name, 'ai.json');
    if (!fs.existsSync(file)) continue;
    try {
      const cfg = JSON.parse(fs.readFileSync(file, 'utf8'));
      if (!cfg || typeof cfg.token !== 'string' || !cfg.token.startsWith(APP_AI_TOKEN_PREFIX)) continue;
      const isPublic = cfg.public === true;
      let rate = Number(cfg.rate_limit_per_hour);
      if (!Number.isFinite(rate) || rate <= 0) rate = isPublic ? 20 : 60;
      next.set(name, { token: cfg.token, public: isPublic, rateLimitPerHour: rate });
    } catch (e) {
      console.warn(`[app-ai] ignoring ${file}: ${e.message}`);
    }
  }
  appAiConfigs = next;
  const list = [...appAiConfigs.keys()];
  console.log(`[app-ai] loaded ${appAiConfigs.size} app token(s): ` + (list.length ? list.join(', ') : '(none)'));
}

const rateBuckets = new Map();

function aiRateLimitOk(key, rateLimitPerHour) {
  const now = Date.now();
  const refill = rateLimitPerHour / 3600;
  let b = rateBuckets.get(key);
  if (!b) {
    b = { tokens: rateLimitPerHour, refilledAt: now, perHour: rateLimitPerHour };
    rateBuckets.set(key, b);
  } else {
    b.perHour = rateLimitPerHour;
    b.tokens = Math.min(rateLimitPerHour, b.tokens + ((now - b.refilledAt) / 1000) * refill);
    b.refilledAt = now;
  }
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return { ok: true, retryAfter: 0 };
  }
  return { ok: false, retryAfter: Math.ceil((1 - b.tokens) / refill) };
}

// Drops the buckets that have refilled completely: such a bucket behaves exactly like a missing
// one, and without this every address ever seen would stay in memory.
function sweepRateBuckets() {
  const now = Date.now();
  for (const [key, b] of rateBuckets) {
    const fullAfterMs = ((b.perHour - b.tokens) / (b.perHour / 3600)) * 1000;
    if (now - b.refilledAt >= fullAfterMs) rateBuckets.delete(key);
  }
}

// A JSON answer written with Node's own response calls: the AI proxy's routes answer through
// this both behind Express and on their own path in front of it.
function sendJson(res, status, body) {
  const text = JSON.stringify(body);
  res.statusCode = status;
  res.setHeader('Content-Type', 'application/json; charset=utf-8');
  res.setHeader('Content-Length', Buffer.byteLength(text));
  res.end(text);
}

function aiTokenMiddleware(req, res, next) {
  const app = req.params.app;
  const cfg = appAiConfigs.get(app);
  if (!cfg) {
    return sendJson(res, 404, { error: 'app_ai_not_configured', message: `No AI token configured for app "${app}"` });
  }
  const auth = String(req.headers.authorization || '');
  const bearer = auth.startsWith('Bearer ') ? auth.slice(7).trim() : '';
  const given = Buffer.from(bearer);
  const want = Buffer.from(cfg.token);
  if (!bearer || given.length !== want.length || !crypto.timingSafeEqual(given, want)) {
    return sendJson(res, 401, { error: 'invalid_token' });
  }
  if (!cfg.public && !isLocalRequest(req) && !requestSession(req)) {
    return sendJson(res, 401, { error: 'Unauthorized' });
  }
  const verdict = aiRateLimitOk('ip:' + visitorKey(clientAddress(req)) + '|' + app, cfg.rateLimitPerHour);
  if (!verdict.ok) {
    res.setHeader('Retry-After', String(verdict.retryAfter));
    return sendJson(res, 429, { error: 'rate_limited', retry_after: verdict.retryAfter });
  }
  req.appAiToken = cfg.token;
  return next();
}

function multipartBody(file, fields) {
  const boundary = '----vandu' + randomHex(12);
  const parts = [];
  const quote = (s) => String(s).replace(/["\r\n]/g, '_');
  if (file) {
    parts.push(Buffer.from(
      `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${quote(file.originalname || 'audio.webm')}"\r\n` +
        `Content-Type: ${file.mimetype || 'audio/webm'}\r\n\r\n`,
    ));
    parts.push(file.buffer);
    parts.push(Buffer.from('\r\n'));
  }
  for (const [k, v] of Object.entries(fields || {})) {
    parts.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${quote(k)}"\r\n\r\n${String(v)}\r\n`));
  }
  parts.push(Buffer.from(`--${boundary}--\r\n`));
  return { body: Buffer.concat(parts), contentType: 'multipart/form-data; boundary=' + boundary };
}

// The upstream address of each endpoint, parsed once.
const upstreamTargets = new Map();

// Upstream connections are kept open between calls.
const upstreamAgents = { 'http:': new http.Agent({ keepAlive: true }), 'https:': new https.Agent({ keepAlive: true }) };

// Sends the call upstream: `raw` is a JSON body read by the proxy's own path and passed on as it
// came; otherwise the parsed body (or the upload as a new form) is written out.
function forwardToRails(req, res, upstreamPath, raw) {
  let body;
  let contentType;
  if (raw !== undefined) {
    body = raw;
    contentType = 'application/json';
  } else if (String(req.headers['content-type'] || '').includes('multipart/form-data')) {
    ({ body, contentType } = multipartBody(req.file, req.body));
  } else {
    const parsed = req.body && typeof req.body === 'object' ? req.body : {};
    body = Buffer.from(JSON.stringify(parsed));
    contentType = 'application/json';
  }
  const fail = (e) => {
    console.error('[app-ai] upstream error', e && e.message ? e.message : e);
    if (!res.headersSent) sendJson(res, 502, { error: 'upstream_unreachable' });
    else res.destroy();
  };
  let target = upstreamTargets.get(upstreamPath);
  if (target === undefined) {
    try {
      target = new URL(IDP_ROOT + upstreamPath);
    } catch (e) {
      return fail(e);
    }
    upstreamTargets.set(upstreamPath, target);
  }
  const mod = target.protocol === 'https:' ? https : http;
  const upstream = mod.request(
    target,
    {
      method: 'POST',
      agent: upstreamAgents[target.protocol],
      headers: { Authorization: 'Bearer ' + req.appAiToken, 'Content-Type': contentType, 'Content-Length': body.length },
    },
    (up) => {
      res.statusCode = up.statusCode || 502;
      // The length too: the body passes unchanged, and a known length spares chunked framing.
      for (const h of ['content-type', 'content-length', 'cache-control', 'transfer-encoding', 'retry-after']) {
        if (up.headers[h] !== undefined) res.setHeader(h, up.headers[h]);
      }
      up.on('error', fail);
      up.pipe(res);
    },
  );
  upstream.on('error', fail);
  upstream.end(body);
}

// The proxy's own path for JSON calls (chat, tts, image): it runs before every other middleware,
// so a call pays for its own checks (token, sign-in or local caller, bucket) and for nothing else:
// no body re-serialised, no cookie table, no route table walked. The JSON body is read (5 MB at
// most), checked to be an object or array as the JSON parser of the other routes requires, and
// passed upstream as it came. Anything else (uploads, another content encoding, a path the
// pattern does not spell exactly) takes the ordinary routes below, which answer it as before.
const AI_FAST_PATH_RE = /^\/api\/_vandu\/([A-Za-z0-9._-]+)\/(chat|tts|image)$/;
const JSON_TYPE_RE = /^application\/json\s*(;|$)/i;
const AI_BODY_LIMIT = 5 * 1024 * 1024;

function readJsonBody(req, done) {
  const declared = Number(req.headers['content-length']);
  if (declared > AI_BODY_LIMIT) return done({ status: 413, message: 'request entity too large' });
  const chunks = [];
  let size = 0;
  let over = false;
  req.on('data', (c) => {
    if (over) return;
    size += c.length;
    if (size > AI_BODY_LIMIT) {
      over = true;
      done({ status: 413, message: 'request entity too large' });
      return;
    }
    chunks.push(c);
  });
  req.on('error', (e) => {
    if (!over) {
      over = true;
      done({ status: 400, message: e.message });
    }
  });
  req.on('end', () => {
    if (over) return;
    const raw = Buffer.concat(chunks, size);
    const text = raw.toString('utf8');
    const first = text.trimStart()[0];
    if (first === undefined) return done(null, Buffer.from('{}'));
    if (first !== '{' && first !== '[') return done({ status: 400, message: 'Unexpected non-object JSON body' });
    try {
      JSON.parse(text);
    } catch (e) {
      return done({ status: 400, message: e.message });
    }
    return done(null, raw);
  });
  return undefined;
}

// Takes the request when it is such a call (and answers it), else returns false.
function aiProxyFastPath(req, res) {
  if (req.method !== 'POST' || req.headers['content-encoding'] !== undefined) return false;
  if (!JSON_TYPE_RE.test(String(req.headers['content-type'] || ''))) return false;
  const q = req.url.indexOf('?');
  const m = AI_FAST_PATH_RE.exec(q >= 0 ? req.url.slice(0, q) : req.url);
  if (!m) return false;
  setFrameHeaders(res);
  const cfg = appAiConfigs.get(m[1]);
  if (cfg && cfg.public) res.setHeader('Access-Control-Allow-Origin', '*');
  readJsonBody(req, (err, raw) => {
    if (err) return sendJson(res, err.status, { error: err.message });
    req.params = { app: m[1] };
    return aiTokenMiddleware(req, res, () => forwardToRails(req, res, AI_ENDPOINTS[m[2]], raw));
  });
  return true;
}

const AI_ENDPOINTS = {
  chat: '/api/v1/ai/chat/completions',
  tts: '/api/v1/ai/audio/speech',
  transcribe: '/api/v1/ai/audio/transcriptions',
  image: '/api/v1/ai/images/generations',
};
const transcribeUpload = multer({ storage: multer.memoryStorage(), limits: { fileSize: 25 * 1024 * 1024 } });

let libCache = null;

function loadLib() {
  const file = path.join(VANDU_LIB_DIR, 'vandu-ai.js');
  const st = fs.statSync(file);
  if (libCache && libCache.path === file && libCache.mtimeMs === st.mtimeMs) return libCache;
  const body = fs.readFileSync(file);
  const etag = '"' + crypto.createHash('sha256').update(body).digest('hex').slice(0, 16) + '"';
  libCache = { path: file, body, etag, mtimeMs: st.mtimeMs };
  return libCache;
}

// ---- Link previews of private apps ---------------------------------------------------------------
// Link-preview crawlers cannot sign in, so the local front sends their GET and HEAD requests for a
// private app's pages ("/apps/<app>/<path>") here instead of to the app: each app's crawler pair
// in the Caddyfile ("@<app>_bot" and "handle @<app>_bot") proxies them to this listener. The page
// is fetched from the app without the visitor's cookies and answered without any AI token in it.
// A preview is a page and the image it names for its card, nothing else: the app's API
// ("/api/…" at any depth), its uploads, every other kind of answer and every other method stay
// behind the sign-in.
//
// Caddy forwards the path as the crawler spelt it, but chose the pair on the decoded and cleaned
// path; the app previewed is judged here the same way, and only an app whose pair the Caddyfile
// holds is previewed at all.
//
// The previews have a listener of their own, a Unix socket in a folder only this account may
// enter, which the front's crawler blocks name: the port every other request of the front reaches
// serves no preview, whatever path a visitor spells.
const PREVIEW_SOCKET = path.join(HOME, '.vandu/run/dashboard-preview.sock');

const APP_NAME_RE = /^[a-z0-9][a-z0-9-]{0,62}$/;
const PREVIEW_MAX_BYTES = 8 * 1024 * 1024;
const PREVIEW_TEXT_RE = /^(text\/|application\/(json|javascript|xml|xhtml\+xml|ld\+json|manifest\+json)|image\/svg)/i;
const TOKEN_META_RE = /<meta\b[^>]*\bname\s*=\s*["']?vandu-ai-token\b[^>]*>/gi;
// The images a link preview shows: raster kinds only (an SVG is a document that can carry text).
const PREVIEW_IMAGE_TYPES = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/avif']);
// The meta tags that name a page's preview image.
const PREVIEW_IMAGE_KEYS = new Set(['og:image', 'og:image:url', 'og:image:secure_url', 'twitter:image', 'twitter:image:src']);
// The app template's own preview image, at the app's root.
const TEMPLATE_PREVIEW_IMAGE = '/og-image.png';
// How many named images are kept per app.
const PREVIEW_IMAGES_KEPT = 64;
const PREVIEW_SOCKET_RE = /^unix\/.+\/dashboard-preview\.sock$/;

// The port the app's unit records (Environment=PORT=…), or 0.
function appServicePort(name) {
  let unit;
  try {
    unit = fs.readFileSync(path.join(HOME, '.config/systemd/user', name + '.service'), 'utf8');
  } catch (_) {
    return 0;
  }
  for (const line of unit.split('\n')) {
    const m = /^\s*Environment=PORT=\s*(\d{1,5})\s*$/.exec(line);
    if (m) return Number(m[1]);
  }
  return 0;
}

// The charsets in which every ASCII character is written as its own byte and as nothing else, so
// that the AI token (ASCII) is found and removed as bytes, whatever the other bytes of the page:
// UTF-8, ASCII, the ISO 8859 and Windows code pages, KOI8, and the multi-byte East Asian ones.
// A page declared in any other (UTF-16 or UTF-32, UTF-7, the ISO-2022 family, EBCDIC …) is no
// preview.
const ASCII_COMPATIBLE_CHARSET_RE =
  /^(utf-?8|unicode-1-1-utf-8|us-ascii|ascii|iso[-_]?8859[-_]?\d{1,2}|latin-?\d{1,2}|l\d|windows-12\d\d|(x-)?cp12\d\d|koi8[-_]?[ru]|macintosh|x-mac-roman|shift[-_]jis|x-sjis|sjis|ms_kanji|windows-31j|cp932|euc-?jp|euc-?kr|gbk|gb2312|gb18030|cp936|big5(-hkscs)?|tis-620|windows-874)$/i;
// A charset declared in a Content-Type value or a meta tag, and an XML declaration's encoding: a
// quoted label whole (up to its closing quote, or on to the end without one), else a bare one.
const CHARSET_PARAM_RE = /\bcharset\s*=\s*(?:"([^"]*)"?|'([^']*)'?|([^"'\s;,>\/]+))/gi;
const META_CHARSET_RE = /<meta\b[^>]*\bcharset\s*=\s*(?:"([^"]*)"?|'([^']*)'?|([^"'\s;,>\/]+))/gi;
const XML_ENCODING_RE = /<\?xml\b[^>]*\bencoding\s*=\s*(?:"([^"]*)"?|'([^']*)'?)/gi;

// A declared label as a browser takes it: the ASCII white space around it dropped (" utf-7" is
// UTF-7), nothing else (another space left makes it no label this gate knows).
function declaredLabel(m) {
  const label = m[1] !== undefined ? m[1] : m[2] !== undefined ? m[2] : m[3] || '';
  return label.replace(/^[\t\n\f\r ]+|[\t\n\f\r ]+$/g, '');
}

// Whether a text answer is written in a charset where the token can be found as bytes: no byte-order
// mark of UTF-16 or UTF-32 (FF FE and FE FF, which UTF-32's begin with too, and 00 00 FE FF), and
// every charset it declares, in its Content-Type or in the text (read as bytes), is one of
// ASCII_COMPATIBLE_CHARSET_RE. A page that declares none is read as the crawler reads it then: as
// ASCII-compatible.
function previewCharsetOK(body, contentType) {
  if (body.length >= 2 && ((body[0] === 0xff && body[1] === 0xfe) || (body[0] === 0xfe && body[1] === 0xff))) return false;
  if (body.length >= 4 && body[0] === 0 && body[1] === 0 && body[2] === 0xfe && body[3] === 0xff) return false;
  const text = body.toString('latin1');
  const declared = [
    ...String(contentType || '').matchAll(CHARSET_PARAM_RE),
    ...text.matchAll(META_CHARSET_RE),
    ...text.matchAll(XML_ENCODING_RE),
  ];
  return declared.every((m) => ASCII_COMPATIBLE_CHARSET_RE.test(declaredLabel(m)));
}

// Whether an answer comes compressed: a Content-Encoding other than identity, or a body that
// starts as gzip data (1F 8B) or as zlib data (a zlib header without a preset dictionary, after
// which inflate reads data). A crawler given such bytes would decompress them to the page, token
// and all, where the byte search of stripAiTokens finds nothing. Text that merely starts like a
// zlib header ("x^", "HK") does not inflate.
function previewCompressed(answer, body) {
  const codings = String(answer.headers['content-encoding'] || '').split(',').map((c) => c.trim().toLowerCase());
  if (codings.some((c) => c !== '' && c !== 'identity')) return true;
  if (body.length >= 2 && body[0] === 0x1f && body[1] === 0x8b) return true;
  const zlibHeader = body.length >= 2 && (body[0] & 0x0f) === 8 && body[0] >> 4 <= 7 && (body[1] & 0x20) === 0 &&
    (body[0] * 256 + body[1]) % 31 === 0;
  if (!zlibHeader) return false;
  try {
    const out = zlib.inflateSync(body.subarray(0, 65536), { finishFlush: zlib.constants.Z_SYNC_FLUSH, maxOutputLength: 1 << 20 });
    return out.length > 0;
  } catch (e) {
    // Data that inflates past the bound is compressed all the same; anything else is no zlib data.
    return e.code === 'ERR_BUFFER_TOO_LARGE';
  }
}

// The token as bytes in UTF-8 (ASCII) and in UTF-16 and UTF-32 of either byte order.
function tokenByteForms(token) {
  const le16 = Buffer.from(token, 'utf16le');
  const be16 = Buffer.from(le16).swap16();
  const le32 = Buffer.alloc(token.length * 4);
  const be32 = Buffer.alloc(token.length * 4);
  for (let i = 0; i < token.length; i++) {
    le32.writeUInt32LE(token.charCodeAt(i), i * 4);
    be32.writeUInt32BE(token.charCodeAt(i), i * 4);
  }
  return [Buffer.from(token, 'utf8'), le16, be16, le32, be32];
}

// The body without the token meta tag and without any app's AI token; null when a token would
// still leave: a body that still holds a token in UTF-8, UTF-16 or UTF-32 (a binary one, a page in
// UTF-16 that declares nothing). A text answer is one that previewCharsetOK passed (the caller
// turns the others away first), edited as bytes (latin1), so every other byte stays as the app
// sent it, whatever its charset.
function stripAiTokens(body, contentType) {
  let out = body;
  if (PREVIEW_TEXT_RE.test(String(contentType || ''))) {
    let text = body.toString('latin1').replace(TOKEN_META_RE, '');
    for (const cfg of appAiConfigs.values()) text = text.split(cfg.token).join('');
    out = Buffer.from(text, 'latin1');
  }
  for (const cfg of appAiConfigs.values()) {
    for (const form of tokenByteForms(cfg.token)) if (out.indexOf(form) >= 0) return null;
  }
  return out;
}

// Which app a crawler's request is for, judged as Caddy's path matcher judges it: decoded once,
// trailing dots and blanks dropped, "." and ".." resolved, empty segments dropped, letters
// compared in lower case. Returns { name, rest, page }: the app, the path the app itself serves
// (every leading repetition of "/apps/<app>", which the app strips itself, removed) and the
// cleaned path as the crawler sees it, both encoded again. Null for a path that cannot be read,
// that names no app, or that reaches the app's API (an "api" segment anywhere) or its uploads.
function previewTarget(rawPath) {
  if (!rawPath.startsWith('/')) return null;
  let decoded;
  try {
    decoded = decodeURIComponent(rawPath);
  } catch (_) {
    return null;
  }
  if (/[\x00-\x1f\x7f\\]/.test(decoded)) return null;
  // Only ASCII letters are folded: a name that needs more than that to read as an app's is none.
  const lower = (s) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());
  const cleaned = path.posix.normalize(decoded.replace(/[. ]+$/, ''));
  const slash = cleaned.endsWith('/');
  const encode = (list) => '/' + list.map(encodeURIComponent).join('/') + (slash && list.length > 0 ? '/' : '');
  const segments = cleaned.split('/').filter((x) => x !== '');
  const page = encode(segments);
  if (segments.length < 2 || lower(segments[0]) !== 'apps') return null;
  const name = lower(segments[1]);
  if (!APP_NAME_RE.test(name)) return null;
  while (segments.length >= 2 && lower(segments[0]) === 'apps' && lower(segments[1]) === name) segments.splice(0, 2);
  if (segments.some((x) => lower(x) === 'api')) return null;
  if (segments.length > 0 && lower(segments[0]) === 'uploads') return null;
  return { name, rest: encode(segments), page };
}

// Where the local Caddy reads its configuration, found as vandu finds it: the --config of
// Caddy's user unit when that file exists, else the first Caddyfile of the home, else the system's.
function caddyfilePath() {
  let unit = '';
  try {
    unit = fs.readFileSync(path.join(HOME, '.config/systemd/user/caddy.service'), 'utf8');
  } catch (_) {
    unit = '';
  }
  for (const raw of unit.split('\n')) {
    const t = raw.trim();
    if (!t.startsWith('ExecStart=') && !t.startsWith('ExecReload=')) continue;
    const at = t.indexOf('--config ');
    if (at < 0) continue;
    const field = t.slice(at + 9).trim().split(/[ \t]/)[0].split('%h').join(HOME);
    if (field !== '' && fs.existsSync(field)) return field;
    break;
  }
  for (const rel of ['Caddyfile', '.openclaw/Caddyfile', '.config/caddy/Caddyfile']) {
    const file = path.join(HOME, rel);
    if (fs.existsSync(file)) return file;
  }
  if (fs.existsSync('/etc/caddy/Caddyfile')) return '/etc/caddy/Caddyfile';
  return path.join(HOME, 'Caddyfile');
}

// The Caddyfile's tokens as the local Caddy (2.6) reads them: { text, line }, where `line` counts
// logical lines (a backslash before a line break continues the line; a line break inside quotes
// is part of the token). Comments run from a "#" that starts a token to the end of its line, even
// after a backslash; "…" (where \" is a quote) and `…` are quoted text; a backslash elsewhere stays
// in the token. Caddy takes a token whose text is "{" or "}" as a brace even when it was quoted.
function caddyfileTokens(text) {
  const out = [];
  const isSpace = (c) => /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/.test(c);
  let line = 0;
  let lineBreak = true;
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '\\' && (text[i + 1] === '\n' || (text[i + 1] === '\r' && text[i + 2] === '\n'))) {
      i += text[i + 1] === '\n' ? 2 : 3;
      continue;
    }
    if (c === '\n') lineBreak = true;
    if (isSpace(c)) {
      i++;
      continue;
    }
    if (c === '#') {
      while (i < text.length && text[i] !== '\n') i++;
      continue;
    }
    if (lineBreak) line++;
    lineBreak = false;
    let val = '';
    if (c === '"' || c === '`') {
      for (i++; i < text.length && text[i] !== c; i++) {
        if (c === '"' && text[i] === '\\' && text[i + 1] === '"') i++;
        val += text[i];
      }
      i++;
    } else {
      while (i < text.length && !isSpace(text[i])) {
        if (text[i] === '\\' && (text[i + 1] === '\n' || text[i + 1] === '\r')) break;
        val += text[i++];
      }
    }
    out.push({ text: val.replace(/\r/g, ''), line });
  }
  return out;
}

// The apps whose crawler pair in this Caddyfile text reaches the preview listener: a
// "handle @<m> { … reverse_proxy unix/…/dashboard-preview.sock … }" block whose named matcher
// "@<m>" has a "path" line naming "/apps/<app>" or "/apps/<app>/*".
function previewPairApps(text) {
  const t = caddyfileTokens(text);
  const opens = (k) => k < t.length && t[k].text === '{';
  const closes = (k) => k < t.length && t[k].text === '}';
  const startsLine = (k) => k === 0 || t[k - 1].line !== t[k].line;
  const sameLine = (k, j) => j < t.length && t[j].line === t[k].line;
  // The index one past the "}" that closes the block opened at `k`.
  const blockEnd = (k) => {
    let depth = 0;
    for (let j = k; j < t.length; j++) {
      if (opens(j)) depth++;
      else if (closes(j) && --depth === 0) return j + 1;
    }
    return t.length;
  };
  // The tokens after `k` on its line.
  const restOfLine = (k) => {
    const out = [];
    for (let j = k + 1; sameLine(k, j); j++) out.push(t[j]);
    return out;
  };
  const patterns = new Map();
  const addPatterns = (m, toks) => {
    if (!patterns.has(m)) patterns.set(m, []);
    for (const x of toks) patterns.get(m).push(x.text);
  };
  const handled = new Set();
  for (let k = 0; k < t.length; k++) {
    if (!startsLine(k)) continue;
    const word = t[k].text;
    if (word.startsWith('@') && word.length > 1) {
      if (sameLine(k, k + 1) && opens(k + 1)) {
        const end = blockEnd(k + 1);
        let depth = 0;
        for (let j = k + 1; j < end; j++) {
          if (opens(j)) depth++;
          else if (closes(j)) depth--;
          else if (depth === 1 && startsLine(j) && t[j].text === 'path') addPatterns(word, restOfLine(j));
        }
      } else if (sameLine(k, k + 1) && t[k + 1].text === 'path') {
        addPatterns(word, restOfLine(k + 1));
      }
    } else if (word === 'handle' && sameLine(k, k + 2) && t[k + 1].text.startsWith('@') && opens(k + 2)) {
      const end = blockEnd(k + 2);
      for (let j = k + 3; j < end; j++) {
        if (t[j].text !== 'reverse_proxy' || !startsLine(j)) continue;
        if (restOfLine(j).some((x) => PREVIEW_SOCKET_RE.test(x.text))) handled.add(t[k + 1].text);
      }
    }
  }
  const apps = new Set();
  for (const m of handled) {
    for (const p of patterns.get(m) || []) {
      const hit = /^\/apps\/([^/]+)(\/\*)?$/.exec(p.toLowerCase());
      if (hit && APP_NAME_RE.test(hit[1])) apps.add(hit[1]);
    }
  }
  return apps;
}

// The apps with a crawler pair in the Caddyfile the local Caddy reads; the file is read again
// whenever it changed. An unreadable file has none.
let previewPairCache = { key: '', apps: new Set() };
function appsWithPreviewPair() {
  const file = caddyfilePath();
  let st;
  try {
    st = fs.statSync(file);
  } catch (_) {
    return new Set();
  }
  const key = [file, st.ino, st.size, st.mtimeMs].join(':');
  if (previewPairCache.key !== key) {
    let text;
    try {
      text = fs.readFileSync(file, 'utf8');
    } catch (_) {
      return new Set();
    }
    previewPairCache = { key, apps: previewPairApps(text) };
  }
  return previewPairCache.apps;
}

function htmlAttribute(tag, attr) {
  const m = new RegExp(`\\s${attr}\\s*=\\s*(?:"([^"]*)"|'([^']*)'|([^\\s"'>]+))`, 'i').exec(tag);
  if (!m) return undefined;
  const v = m[1] !== undefined ? m[1] : m[2] !== undefined ? m[2] : m[3];
  return v.replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
}

// The app paths of the images a page of app `name` names for its link preview (og:image,
// twitter:image), read against the page's <base href> or the page's own address `page`.
function namedPreviewImages(html, page, name) {
  let base = new URL(page, 'http://preview.invalid');
  const baseTag = /<base\b[^>]*>/i.exec(html);
  const href = baseTag ? htmlAttribute(baseTag[0], 'href') : undefined;
  if (href) {
    try {
      base = new URL(href.trim(), base);
    } catch (_) {
      // an unreadable base leaves the page's own address
    }
  }
  const out = [];
  for (const m of html.matchAll(/<meta\b[^>]*>/gi)) {
    const key = (htmlAttribute(m[0], 'property') || htmlAttribute(m[0], 'name') || '').toLowerCase();
    const content = htmlAttribute(m[0], 'content');
    if (!PREVIEW_IMAGE_KEYS.has(key) || !content) continue;
    let u;
    try {
      u = new URL(content.trim(), base);
    } catch (_) {
      continue;
    }
    if (u.protocol !== 'http:' && u.protocol !== 'https:') continue;
    const target = previewTarget(u.pathname);
    if (target && target.name === name) out.push(target.rest);
  }
  return out;
}

// The images the app's previewed pages named, newest last, at most PREVIEW_IMAGES_KEPT per app.
const previewImages = new Map();
function rememberPreviewImages(name, paths) {
  if (paths.length === 0) return;
  if (!previewImages.has(name)) previewImages.set(name, new Set());
  const kept = previewImages.get(name);
  for (const p of paths) {
    kept.delete(p);
    kept.add(p);
  }
  while (kept.size > PREVIEW_IMAGES_KEPT) kept.delete(kept.values().next().value);
}

// Asks the app on `port` without the visitor's cookies; done(err, answer, body) with the body
// read whole (at most PREVIEW_MAX_BYTES).
function askApp(port, method, appPath, from, done) {
  const target = { host: '127.0.0.1', port, method, path: appPath };
  // The page as it is: a compressed answer is no preview (see previewCompressed).
  target.headers = { 'User-Agent': from.get('User-Agent') || '', Accept: from.get('Accept') || '*/*', 'Accept-Encoding': 'identity' };
  if (from.get('Accept-Language')) target.headers['Accept-Language'] = from.get('Accept-Language');
  let finished = false;
  const finish = (err, answer, body) => {
    if (finished) return;
    finished = true;
    done(err, answer, body);
  };
  const up = http.request(target, (answer) => {
    const chunks = [];
    let size = 0;
    answer.on('data', (c) => {
      size += c.length;
      if (size > PREVIEW_MAX_BYTES) {
        answer.destroy();
        return finish(new Error('too large'));
      }
      chunks.push(c);
      return undefined;
    });
    answer.on('error', (e) => finish(e));
    answer.on('end', () => finish(null, answer, Buffer.concat(chunks)));
  });
  up.setTimeout(10000, () => up.destroy(new Error('timeout')));
  up.on('error', (e) => finish(e));
  up.end();
}

// Whether the image at app path `rest` is one a page of the app names for its preview: the
// template's own, one a previewed page named, or one the app's front page names now.
function isPreviewImage(name, port, rest, from, done) {
  const named = () => rest === TEMPLATE_PREVIEW_IMAGE || (previewImages.has(name) && previewImages.get(name).has(rest));
  if (named()) return done(true);
  return askApp(port, 'GET', '/', from, (err, answer, body) => {
    if (!err && answer.statusCode === 200 && mediaTypeOf(answer.headers['content-type']) === 'text/html') {
      rememberPreviewImages(name, namedPreviewImages(body.toString('utf8'), `/apps/${name}/`, name));
    }
    done(named());
  });
}

function mediaTypeOf(contentType) {
  return String(contentType || '').split(';')[0].trim().toLowerCase();
}

// Answers a crawler's request for the app the path names (see previewTarget): a page (text/html)
// or an image a page names for its preview card, each only as the app answers it with status 200
// (to a crawler's conditional request whose copy is still current, 304); 404 for anything else
// the app answers, its error pages and redirects included.
function appPreview(req, res) {
  const notFound = () => res.status(404).type('text/plain').send('Not found');
  const q = req.url.indexOf('?');
  const target = previewTarget(q >= 0 ? req.url.slice(0, q) : req.url);
  if (target === null) return notFound();
  if (req.method !== 'GET' && req.method !== 'HEAD') return res.status(405).set('Allow', 'GET, HEAD').end();
  if (!appsWithPreviewPair().has(target.name)) return notFound();
  const port = appServicePort(target.name);
  if (port === 0) return notFound();
  const fail = () => {
    if (!res.headersSent) res.status(502).type('text/plain').send('Preview unavailable');
  };
  return askApp(port, req.method, target.rest + (q >= 0 ? req.url.slice(q) : ''), req, (err, answer, raw) => {
    if (err) return fail();
    // The app is asked without the crawler's conditions, so its every answer but 200 is an error
    // page, a redirect or nothing to show.
    if (answer.statusCode !== 200) return notFound();
    if (previewCompressed(answer, raw)) return notFound();
    const type = answer.headers['content-type'];
    const send = () => {
      // A text in a charset where the token is not ASCII bytes is no preview at all.
      if (PREVIEW_TEXT_RE.test(String(type || '')) && !previewCharsetOK(raw, type)) return notFound();
      const body = stripAiTokens(raw, type);
      if (body === null) return fail();
      res.status(200);
      for (const h of ['content-type', 'cache-control', 'last-modified', 'etag']) {
        if (answer.headers[h] !== undefined) res.setHeader(h, answer.headers[h]);
      }
      // A crawler whose copy matches the app's validators gets the short answer.
      if (req.fresh) return res.status(304).end();
      return res.end(req.method === 'HEAD' ? undefined : body);
    };
    if (mediaTypeOf(type) === 'text/html') {
      if (req.method === 'GET') rememberPreviewImages(target.name, namedPreviewImages(raw.toString('utf8'), target.page, target.name));
      return send();
    }
    if (!PREVIEW_IMAGE_TYPES.has(mediaTypeOf(type))) return notFound();
    return isPreviewImage(target.name, port, target.rest, req, (ok) => (ok ? send() : notFound()));
  });
}

// ---- Tiles and starter kits ---------------------------------------------------------------------

const bundleGate = createBundleGate(BUNDLES_DIR);

function readJSONFile(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

function installedSlugs() {
  const out = new Set();
  try {
    const doc = readJSONFile(PINNED_APPS_PATH);
    const add = (s) => {
      if (typeof s === 'string' && bundleGate.isBundleActivated(s)) out.add(s);
    };
    add(doc.bundle_slug);
    if (Array.isArray(doc.bundle_slugs)) doc.bundle_slugs.forEach(add);
    if (Array.isArray(doc.bundles)) doc.bundles.forEach((b) => b && add(b.slug));
  } catch (_) {
    return new Set();
  }
  return out;
}

const DATASET_RE = /^[a-z][a-z0-9_]{0,32}$/;
const RECORD_ID_RE = /^[a-z0-9-]{1,64}$/;
const PHOTO_ID_RE = /^[a-zA-Z0-9-]{1,80}$/;
const BOOK_SLUG_RE = /^[a-z][a-z0-9-]{0,40}$/;
const PHOTO_TYPES = { 'image/jpeg': '.jpg', 'image/png': '.png', 'image/webp': '.webp', 'image/gif': '.gif' };
const LEGACY_MAX = 8 * 1024 * 1024;

// Checks slug, dataset and (when the route has one) the record id; answers and returns false on
// a failed check.
function validateSlugDataset(req, res) {
  const { slug, dataset, id } = req.params;
  if (!installedSlugs().has(slug)) {
    res.status(404).json({ error: `bundle '${slug}' not installed` });
    return false;
  }
  if (!DATASET_RE.test(dataset)) {
    res.status(400).json({ error: 'invalid dataset name' });
    return false;
  }
  if (id !== undefined && !RECORD_ID_RE.test(id)) {
    res.status(400).json({ error: 'invalid id' });
    return false;
  }
  return true;
}

let bundleDataReady = null;

function whenBundleDataReady() {
  if (!bundleDataReady) {
    bundleDataReady = (async () => {
      await pool.query(`CREATE TABLE IF NOT EXISTS bundle_data (
        bundle_slug TEXT NOT NULL, dataset TEXT NOT NULL, id TEXT NOT NULL, data JSONB NOT NULL,
        created_at TIMESTAMPTZ NOT NULL DEFAULT now(), updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
        PRIMARY KEY (bundle_slug, dataset, id))`);
      await pool.query(`CREATE INDEX IF NOT EXISTS bundle_data_external_id_idx
        ON bundle_data ((data->>'external_id')) WHERE data ? 'external_id'`);
      await pool.query(`CREATE TABLE IF NOT EXISTS bundle_data_migrations (
        bundle_slug TEXT NOT NULL, dataset TEXT NOT NULL, migrated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
        PRIMARY KEY (bundle_slug, dataset))`);
    })().catch((e) => {
      console.error('bundle_data table init failed:', e.message);
      bundleDataReady = null;
      throw e;
    });
  }
  return bundleDataReady;
}

async function maybeBackfillFromJsonFile(slug, dataset) {
  const done = await pool.query('SELECT 1 FROM bundle_data_migrations WHERE bundle_slug = $1 AND dataset = $2', [slug, dataset]);
  if (done.rowCount > 0) return;
  const file = path.join(BUNDLE_DATA_DIR, slug, 'data', dataset + '.json');
  let st;
  try {
    st = fs.statSync(file);
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
    await pool.query('INSERT INTO bundle_data_migrations (bundle_slug, dataset) VALUES ($1, $2) ON CONFLICT DO NOTHING', [slug, dataset]);
    return;
  }
  if (st.size > LEGACY_MAX) throw new Error(`legacy JSON file ${file} too large to backfill (>8 MB)`);
  let items = JSON.parse(fs.readFileSync(file, 'utf8'));
  if (!Array.isArray(items)) items = [];
  const client = await pool.connect();
  try {
    await client.query('BEGIN');
    for (const item of items) {
      if (!item || typeof item !== 'object' || typeof item.id !== 'string' || !RECORD_ID_RE.test(item.id)) continue;
      await client.query(
        'INSERT INTO bundle_data (bundle_slug, dataset, id, data, created_at, updated_at) ' +
          'VALUES ($1, $2, $3, $4, COALESCE($5::timestamptz, now()), COALESCE($6::timestamptz, now())) ON CONFLICT DO NOTHING',
        [slug, dataset, item.id, JSON.stringify(item), item.created_at || null, item.updated_at || null],
      );
    }
    await client.query('INSERT INTO bundle_data_migrations (bundle_slug, dataset) VALUES ($1, $2) ON CONFLICT DO NOTHING', [slug, dataset]);
    await client.query('COMMIT');
  } catch (e) {
    await client.query('ROLLBACK').catch(() => {});
    throw e;
  } finally {
    client.release();
  }
}

function recordOut(row) {
  const iso = (v) => (v instanceof Date ? v.toISOString() : v);
  return Object.assign({}, row.data, { created_at: iso(row.created_at), updated_at: iso(row.updated_at) });
}

function photoDir(slug, dataset, id) {
  return path.join(BUNDLE_DATA_DIR, slug, 'data', 'photos', dataset, id);
}

// Bundle-data routes answer any failure of their own as 500 with the error text cut to 200.
const bundleRoute = (fn) => (req, res) => {
  Promise.resolve()
    .then(() => fn(req, res))
    .catch((e) => {
      if (!res.headersSent) res.status(500).json({ error: String((e && e.message) || e).slice(0, 200) });
    });
};

async function readPhotos(slug, dataset, id) {
  const r = await pool.query('SELECT data FROM bundle_data WHERE bundle_slug = $1 AND dataset = $2 AND id = $3', [slug, dataset, id]);
  if (r.rowCount === 0) return null;
  return Array.isArray(r.rows[0].data.photos) ? r.rows[0].data.photos : [];
}

async function mergeRecord(slug, dataset, id, fields) {
  const r = await pool.query(
    'UPDATE bundle_data SET data = data || $4::jsonb, updated_at = now() ' +
      'WHERE bundle_slug = $1 AND dataset = $2 AND id = $3 RETURNING data, created_at, updated_at',
    [slug, dataset, id, JSON.stringify(fields)],
  );
  return r.rowCount === 0 ? null : recordOut(r.rows[0]);
}

const photoUpload = multer({
  storage: multer.diskStorage({
    destination: (req, file, cb) => {
      const dir = photoDir(req.params.slug, req.params.dataset, req.params.id);
      fs.mkdir(dir, { recursive: true }, (e) => cb(e, dir));
    },
    filename: (req, file, cb) => cb(null, `${Date.now()}-${randomHex(4)}${PHOTO_TYPES[file.mimetype]}`),
  }),
  limits: { fileSize: 5 * 1024 * 1024 },
  fileFilter: (req, file, cb) => cb(null, Object.prototype.hasOwnProperty.call(PHOTO_TYPES, file.mimetype)),
});

// ---- Built-in apps ------------------------------------------------------------------------------

const KANBAN_COLUMNS = 'id, title, description, assignee, "column", priority, created_at, updated_at';

// UPDATE of the given fields only; null when no field is given.
function updateStatement(table, fields, body, whereSql, whereArgs, extraSet) {
  const sets = [];
  const args = [...whereArgs];
  for (const [key, col, conv] of fields) {
    if (body[key] === undefined) continue;
    args.push(conv ? conv(body[key]) : body[key]);
    sets.push(`${col} = $${args.length}`);
  }
  if (sets.length === 0 && !extraSet) return null;
  if (extraSet) sets.push(extraSet);
  return { sql: `UPDATE ${table} SET ${sets.join(', ')} WHERE ${whereSql} RETURNING *`, args };
}

const LEVEL_NEEDS = [100, 200, 350, 500, 700, 1000, 1500, 2000, 3000];
const MAX_LEVEL = 9;

function levelThreshold(level) {
  let sum = 0;
  for (let i = 0; i <= level && i < LEVEL_NEEDS.length; i++) sum += LEVEL_NEEDS[i];
  return sum;
}

// One completion's effect on the stats row (pure, so the rules are testable on their own).
function momentumStep(stats, today, yesterday) {
  let streak = Number(stats.streak) || 0;
  let todayDone = Number(stats.today_done) || 0;
  if (stats.today_date !== today) {
    if (stats.last_done_date === yesterday) streak += 1;
    else if (stats.last_done_date !== today) streak = 0;
    todayDone = 0;
  }
  todayDone += 1;
  let gain = 25;
  if (todayDone >= 3) gain += 10;
  if (streak >= 3) gain += 15;
  const xp = (Number(stats.xp) || 0) + gain;
  const oldLevel = Number(stats.level) || 0;
  let level = oldLevel;
  if (level < MAX_LEVEL && xp >= levelThreshold(level)) level += 1;
  return { xp, level, streak, todayDone, gain, leveledUp: level > oldLevel, totalDone: (Number(stats.total_done) || 0) + 1 };
}

function localDateText(d) {
  const z = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${z(d.getMonth() + 1)}-${z(d.getDate())}`;
}

// Consecutive days ending today (server local time) among distinct eating dates, newest first.
function foodStreak(dates, now = new Date()) {
  let streak = 0;
  const day = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  for (const d of dates) {
    if (d !== localDateText(day)) break;
    streak++;
    day.setDate(day.getDate() - 1);
  }
  return streak;
}

const foodUpload = multer({
  storage: multer.diskStorage({
    destination: (req, file, cb) => {
      const dir = '/home/openclaw/uploads/food';
      fs.mkdir(dir, { recursive: true }, (e) => cb(e, dir));
    },
    filename: (req, file, cb) => cb(null, `${Date.now()}-${randomHex(4)}${path.extname(file.originalname || '') || '.jpg'}`),
  }),
  limits: { fileSize: 10 * 1024 * 1024 },
});

function numberStats(rows, key) {
  const vals = rows.map((r) => r[key]).filter((v) => v !== null && v !== undefined).map(Number);
  if (vals.length === 0) return { min: null, max: null, avg: null };
  return { min: Math.min(...vals), max: Math.max(...vals), avg: vals.reduce((a, b) => a + b, 0) / vals.length };
}

// ---- The application ----------------------------------------------------------------------------

// Each group of routes is one function; registerRoutes() mounts them in order.

// Pages may be framed by the dashboard only.
function setFrameHeaders(res) {
  res.setHeader('Content-Security-Policy', "frame-ancestors 'self'");
  res.setHeader('X-Frame-Options', 'SAMEORIGIN');
}

// 1. Headers of every answer, JSON bodies up to 5 MB, cookies. Cross-origin access is granted
// only to the browser library and to apps whose AI token is public: every other route may trust
// a caller on the instance, which a page of another site in a browser there must never be.
function headersAndBodies(app) {
  app.disable('x-powered-by');
  app.use((req, res, next) => {
    setFrameHeaders(res);
    next();
  });
  const openCors = cors();
  app.use('/_/lib/vandu-ai.js', openCors);
  app.use('/api/_vandu/:app', (req, res, next) => {
    const cfg = appAiConfigs.get(req.params.app);
    if (cfg && cfg.public) return openCors(req, res, next);
    return next();
  });
  app.use(express.json({ limit: '5mb' }));
  app.use(cookieParser());
}

// 2. The app AI proxy (own token check).
function aiProxyRoutes(app) {
  for (const [endpoint, upstreamPath] of Object.entries(AI_ENDPOINTS)) {
    const chain = [aiTokenMiddleware];
    if (endpoint === 'transcribe') chain.push(transcribeUpload.single('file'));
    app.post(`/api/_vandu/:app/${endpoint}`, ...chain, (req, res) => forwardToRails(req, res, upstreamPath));
  }
}

// 3. The browser AI library.
function aiLibraryRoute(app) {
  app.get('/_/lib/vandu-ai.js', (req, res) => {
    let lib;
    try {
      lib = loadLib();
    } catch (e) {
      console.error('[vandu-lib] failed to serve vandu-ai.js:', e.message);
      return res.status(500).json({ error: 'lib_unavailable' });
    }
    res.set('Content-Type', 'application/javascript; charset=utf-8');
    res.set('ETag', lib.etag);
    res.set('Cache-Control', 'public, max-age=300, must-revalidate');
    if (req.get('If-None-Match') === lib.etag) return res.status(304).end();
    return res.status(200).end(lib.body);
  });
}

// 4. The sign-in gate.
function signInGate(app) {
  app.use(authMiddleware);
}

// 5. A starter kit's book.
function bookRoute(app) {
  app.get('/api/bundles/:slug/book/full.txt', (req, res) => {
    const slug = req.params.slug;
    if (!BOOK_SLUG_RE.test(slug)) return res.status(400).json({ error: 'invalid slug' });
    const file = path.join(BUNDLES_DIR, slug, 'data', 'book.txt');
    fs.stat(file, (err, st) => {
      if (err) {
        if (err.code === 'ENOENT') return res.status(404).json({ error: 'book artifact missing' });
        return res.status(500).json({ error: 'book read failed' });
      }
      const stream = fs.createReadStream(file);
      stream.on('error', () => {
        if (!res.headersSent) res.status(500).json({ error: 'book read failed' });
        else res.destroy();
      });
      stream.once('open', () => {
        res.set('Content-Type', 'text/plain; charset=utf-8');
        res.set('Content-Length', String(st.size));
        res.set('Cache-Control', 'private, max-age=600');
        stream.pipe(res);
      });
    });
  });
}

// 6. Sign-in, forward-auth checks and the session check.
function signInRoutes(app) {
  app.post('/api/auth/login', asyncRoute(async (req, res) => {
    if (ssoEnabled()) {
      return res.status(410).json({ error: `Local login disabled; sign in via SSO at ${SERVICE_HOST}.` });
    }
    const { username, password } = req.body || {};
    if (!username || !password) return res.status(400).json({ error: 'Missing credentials' });
    const client = visitorKey(clientAddress(req));
    const wait = takeLoginAttempt(client);
    if (wait !== null) return refuseAttempt(res, wait);
    const row = await settingsRow();
    if (!row) return res.status(500).json({ error: 'No settings configured' });
    // The default password is known to everyone: it opens no session from elsewhere; the one-time
    // set-up code is the way in then.
    if (row.is_default_password === true && !isLocalRequest(req)) {
      ensureSetupCode();
      return res.status(403).json({
        error: 'Setup code required: read it on the instance from ~/.vandu/dashboard-setup-code',
        needsSetup: true,
      });
    }
    const nameOk = username === row.username;
    const passwordOk = await verifyPassword(String(password), nameOk ? row.password_hash : DUMMY_HASH);
    if (!nameOk || !passwordOk) {
      return res.status(401).json({ error: 'Invalid credentials' });
    }
    loginAttempts.delete(client);
    if (isLegacyHash(row.password_hash)) {
      await pool.query('UPDATE settings SET password_hash = $1 WHERE id = 1', [await hashPassword(String(password))]);
    }
    const token = await createSession(row.username);
    setSessionCookie(req, res, token);
    return res.json({
      ok: true,
      username: row.username,
      isDefaultPassword: row.is_default_password,
      redirect: sanitizeReturnPath(req.body.return) || '/',
    });
  }));

  function forwardAuth(withUser) {
    return (req, res) => {
      const s = requestSession(req);
      if (!s) return res.redirect(302, loginRedirectFromForwardAuth(req));
      if (withUser) res.set('X-Vandu-Sso-User', s.username);
      return res.status(204).end();
    };
  }
  app.get('/api/auth/verify', forwardAuth(false));
  app.get('/api/auth/verify-sso', forwardAuth(true));

  app.get('/api/auth/check', asyncRoute(async (req, res) => {
    const row = await settingsRow();
    const needsSetup = !row || row.is_default_password === true;
    const sso = ssoEnabled();
    let ssoLoginUrl = null;
    if (sso) {
      ssoLoginUrl = IDP_ROOT + '/auth/dashboard?d=' + encodeURIComponent(req.hostname || '');
      const ret = sanitizeReturnPath(req.query.return);
      if (ret) ssoLoginUrl += '&return=' + encodeURIComponent(ret);
    }
    const isDefaultPassword = sso ? false : Boolean(row && row.is_default_password);
    const s = requestSession(req);
    if (!s) {
      if (needsSetup && !sso) ensureSetupCode();
      return res.json({
        authenticated: false,
        needsSetup,
        isDefaultPassword,
        ssoEnabled: sso,
        ssoLoginUrl,
        autoSso: sso && req.cookies.vandu_visited === '1',
        idpBaseUrl: IDP_BASE,
      });
    }
    return res.json({
      authenticated: true,
      needsSetup: false,
      username: s.username,
      isDefaultPassword,
      ssoEnabled: sso,
      dashboardTitle: (row && row.dashboard_title) || 'my vandu',
      locationName: (row && row.location_name) || 'Hamburg, Germany',
      idpBaseUrl: IDP_BASE,
    });
  }));
}

// 7. Home tiles.
function tileRoutes(app) {
  app.get('/api/pinned-apps', (req, res) => {
    try {
      return res.json(bundleGate.filterPinnedToActivated(readJSONFile(PINNED_APPS_PATH)));
    } catch (_) {
      return res.json({});
    }
  });

  app.get('/api/user-apps', (req, res) => {
    try {
      const list = readJSONFile(USER_APPS_PATH);
      return res.json(Array.isArray(list) ? list : []);
    } catch (_) {
      return res.json([]);
    }
  });
}

// 8. Starter-kit data store.
function bundleDataRoutes(app) {
  app.get('/api/bundle-data/:slug/:dataset', bundleRoute(async (req, res) => {
    if (!validateSlugDataset(req, res)) return;
    const { slug, dataset } = req.params;
    await whenBundleDataReady();
    await maybeBackfillFromJsonFile(slug, dataset);
    const r = await pool.query(
      'SELECT data, created_at, updated_at FROM bundle_data WHERE bundle_slug = $1 AND dataset = $2 ORDER BY created_at ASC',
      [slug, dataset],
    );
    res.json(r.rows.map(recordOut));
  }));

  app.post('/api/bundle-data/:slug/:dataset', bundleRoute(async (req, res) => {
    if (!validateSlugDataset(req, res)) return;
    const { slug, dataset } = req.params;
    await whenBundleDataReady();
    const body = req.body && typeof req.body === 'object' && !Array.isArray(req.body) ? { ...req.body } : {};
    delete body.created_at;
    delete body.updated_at;
    body.id = randomHex(8).slice(0, 12);
    const r = await pool.query(
      'INSERT INTO bundle_data (bundle_slug, dataset, id, data) VALUES ($1, $2, $3, $4) RETURNING data, created_at, updated_at',
      [slug, dataset, body.id, JSON.stringify(body)],
    );
    res.status(201).json(recordOut(r.rows[0]));
  }));

  app.patch('/api/bundle-data/:slug/:dataset/:id', bundleRoute(async (req, res) => {
    if (!validateSlugDataset(req, res)) return;
    const { slug, dataset, id } = req.params;
    await whenBundleDataReady();
    const body = req.body && typeof req.body === 'object' && !Array.isArray(req.body) ? { ...req.body } : {};
    delete body.id;
    delete body.created_at;
    delete body.updated_at;
    const rec = await mergeRecord(slug, dataset, id, body);
    if (!rec) return res.status(404).json({ error: 'not found' });
    return res.json(rec);
  }));

  app.delete('/api/bundle-data/:slug/:dataset/:id', bundleRoute(async (req, res) => {
    if (!validateSlugDataset(req, res)) return;
    const { slug, dataset, id } = req.params;
    await whenBundleDataReady();
    const r = await pool.query('DELETE FROM bundle_data WHERE bundle_slug = $1 AND dataset = $2 AND id = $3', [slug, dataset, id]);
    if (r.rowCount === 0) return res.status(404).json({ error: 'not found' });
    // The photos are gone when the answer comes (failures ignored).
    await fs.promises.rm(photoDir(slug, dataset, id), { recursive: true, force: true }).catch(() => {});
    return res.json({ ok: true, removed: id });
  }));

  app.post(
    '/api/bundle-data/:slug/:dataset/:id/photos',
    (req, res, next) => {
      if (validateSlugDataset(req, res)) next();
    },
    (req, res, next) => {
      photoUpload.single('photo')(req, res, (e) => {
        if (e) return res.status(500).json({ error: String(e.message || e).slice(0, 200) });
        return next();
      });
    },
    bundleRoute(async (req, res) => {
      const { slug, dataset, id } = req.params;
      if (!req.file) return res.status(400).json({ error: 'no photo (or bad mime type — JPEG/PNG/WebP/GIF only)' });
      await whenBundleDataReady();
      const photos = await readPhotos(slug, dataset, id);
      if (photos === null) {
        fs.rm(req.file.path, { force: true }, () => {});
        return res.status(404).json({ error: 'item not found' });
      }
      const v = { slug, ds: dataset };
      const entry = {
        id: path.parse(req.file.filename).name,
        url: `/bundle-data/${v.slug}/photos/${v.ds}/${id}/${req.file.filename}`,
        mime: req.file.mimetype,
        size: req.file.size,
        uploaded_at: new Date().toISOString(),
      };
      await mergeRecord(slug, dataset, id, { photos: [...photos, entry] });
      return res.status(201).json(entry);
    }),
  );

  app.delete('/api/bundle-data/:slug/:dataset/:id/photos/:photo', bundleRoute(async (req, res) => {
    if (!validateSlugDataset(req, res)) return;
    const { slug, dataset, id, photo } = req.params;
    if (!PHOTO_ID_RE.test(photo)) return res.status(400).json({ error: 'invalid photo id' });
    await whenBundleDataReady();
    const photos = await readPhotos(slug, dataset, id);
    if (photos === null) return res.status(404).json({ error: 'item not found' });
    const kept = photos.filter((p) => !(p && p.id === photo));
    if (kept.length === photos.length) return res.status(404).json({ error: 'photo not found' });
    await mergeRecord(slug, dataset, id, { photos: kept });
    // The photo's files are gone when the answer comes (failures ignored).
    const dir = photoDir(slug, dataset, id);
    const names = await fs.promises.readdir(dir).catch(() => []);
    await Promise.all(
      names.filter((n) => n.startsWith(photo + '.')).map((n) => fs.promises.rm(path.join(dir, n), { force: true }).catch(() => {})),
    );
    return res.json({ ok: true });
  }));
}

// 9. First-run set-up: a local request, or one that carries the one-time code from the file.
function setupRoute(app) {
  app.post('/api/auth/setup', asyncRoute(async (req, res) => {
    if (ssoEnabled()) {
      return res.status(410).json({ error: `Account setup disabled; this instance uses SSO via ${SERVICE_HOST}.` });
    }
    const row = await settingsRow();
    if (row && row.is_default_password === false) return res.status(400).json({ error: 'Account already exists. Please log in.' });
    const { username, password, code } = req.body || {};
    if (!isLocalRequest(req)) {
      // Guesses at the code count like sign-in attempts.
      const wait = takeLoginAttempt(visitorKey(clientAddress(req)));
      if (wait !== null) return refuseAttempt(res, wait);
      if (!setupCodeMatches(code)) {
        ensureSetupCode();
        return res.status(403).json({ error: `Setup code required: read it on the instance from ~/.vandu/dashboard-setup-code` });
      }
    }
    if (!username || !password) return res.status(400).json({ error: 'Username and password required' });
    if (String(username).length < 2) return res.status(400).json({ error: 'Username must be at least 2 characters' });
    if (String(password).length < 4) return res.status(400).json({ error: 'Password must be at least 4 characters' });
    const hash = await hashPassword(String(password));
    if (row) {
      await pool.query(
        'UPDATE settings SET username = $1, password_hash = $2, is_default_password = false, updated_at = now() WHERE id = 1',
        [String(username), hash],
      );
    } else {
      await pool.query('INSERT INTO settings (id, username, password_hash, is_default_password) VALUES (1, $1, $2, false)', [
        String(username),
        hash,
      ]);
    }
    try {
      await removeSetupCode();
    } catch (e) {
      console.error('[setup] could not remove the set-up code:', e.message);
      return res.status(500).json({ error: 'Could not remove the set-up code: ' + e.message });
    }
    const token = await createSession(String(username));
    setSessionCookie(req, res, token);
    return res.json({ ok: true, username: String(username) });
  }));
}

// 10. Sign-out.
function signOutRoute(app) {
  app.post('/api/auth/logout', (req, res) => {
    const token = req.cookies.vandu_session;
    if (token) deleteSession(token);
    res.clearCookie('vandu_session', { path: '/' });
    res.clearCookie('vandu_visited', { path: '/' });
    res.json({ ok: true });
  });
}

// 11. Single sign-on hand-off.
function ssoRoutes(app) {
  const SHORTLINK_ID_RE = /^[A-Za-z0-9_-]{8,128}$/;
  const TICKET_RE = /^[A-Za-z0-9._-]+$/;

  app.get('/_sso/s/:id', (req, res) => {
    const id = req.params.id;
    if (!SHORTLINK_ID_RE.test(id)) return res.status(400).type('text/plain').send('malformed link');
    let raw;
    try {
      raw = fs.readFileSync(path.join(SSO_SHORTLINK_DIR, id), 'utf8');
    } catch (_) {
      return res.status(404).type('text/plain').send('This sign-in link has expired. Ask vandu for a fresh one.');
    }
    let link;
    try {
      link = JSON.parse(raw);
    } catch (e) {
      console.error(`[sso] shortlink ${id} is corrupt: ${e.message}`);
      return res.status(500).type('text/plain').send('sign-in link unreadable');
    }
    if (!link || typeof link.t !== 'string' || !TICKET_RE.test(link.t)) {
      console.error(`[sso] shortlink ${id} holds a malformed token`);
      return res.status(500).type('text/plain').send('sign-in link unreadable');
    }
    const ret = sanitizeReturnPath(link.return) || '/';
    return res.redirect(302, '/_sso/consume?t=' + encodeURIComponent(link.t) + '&return=' + encodeURIComponent(ret));
  });

  app.get('/_sso/consume', (req, res) => {
    const t = String(req.query.t || '').trim();
    if (t === '') return res.status(400).type('text/plain').send('missing ticket');
    if (!TICKET_RE.test(t)) return res.status(400).type('text/plain').send('malformed ticket');
    const landing = sanitizeReturnPath(req.query.return) || '/';
    const host = req.hostname || '';
    // The ticket goes on standard input: a command line is visible to every account on the machine.
    const child = execFile(VANDU_BIN, ['sso', 'verify', '--token', '-', '--audience', host], { timeout: 5000 }, (err, stdout, stderr) => {
      if (err) {
        const reason = String(stderr || '').trim() || String(err.message || '').trim();
        console.error(`[sso] verify failed for ${host}: ${reason}`);
        if (/expired|replay/i.test(reason)) {
          const q = new URLSearchParams({ host });
          if (landing !== '/') q.append('return', landing);
          return res.redirect(302, IDP_ROOT + '/dashboard/refresh?' + q.toString());
        }
        return res.status(401).type('text/plain').send('invalid ticket');
      }
      let claims;
      try {
        claims = JSON.parse(stdout);
      } catch (_) {
        console.error(`[sso] CLI returned non-JSON: ${stdout}`);
        return res.status(500).type('text/plain').send('sso response error');
      }
      const username = claims && typeof claims.username === 'string' && claims.username !== '' ? claims.username : 'vandu-user';
      createSession(username).then(
        (token) => {
          setSessionCookie(req, res, token);
          res.cookie('vandu_visited', '1', sessionCookieOptions(req, VISITED_TTL_MS, false));
          res.redirect(302, landing);
        },
        (dbErr) => {
          console.error(`[sso] createSession failed: ${dbErr.message}`);
          res.status(500).type('text/plain').send('session error');
        },
      );
    });
    child.stdin.on('error', () => {});  // a child that exits early: its own error is reported above
    child.stdin.end(t + '\n');
  });
}

// 12. The local profile.
function profileRoutes(app) {
  function profileOut(row) {
    if (!row) return {};
    return {
      username: row.username,
      is_default_password: row.is_default_password,
      dashboard_title: row.dashboard_title,
      location_name: row.location_name,
      location_lat: row.location_lat,
      location_lon: row.location_lon,
    };
  }

  app.get('/api/auth/profile', asyncRoute(async (req, res) => res.json(profileOut(await settingsRow()))));

  app.put('/api/auth/profile', asyncRoute(async (req, res) => {
    const b = req.body || {};
    if (ssoEnabled() && (b.new_password || b.new_username)) {
      return res.status(410).json({ error: `Username and password are managed by ${SERVICE_HOST} on SSO instances.` });
    }
    if (b.new_password) {
      if (!b.current_password) return res.status(400).json({ error: 'Current password required' });
      const row = await settingsRow();
      if (!row || !(await verifyPassword(String(b.current_password), row.password_hash))) {
        return res.status(401).json({ error: 'Current password is incorrect' });
      }
      await pool.query('UPDATE settings SET password_hash = $1, is_default_password = false, updated_at = now() WHERE id = 1', [
        await hashPassword(String(b.new_password)),
      ]);
      // Whoever else held a session (the reason to change a password, often) is signed out.
      await endOtherSessions(req.session || null);
    }
    if (b.new_username) await pool.query('UPDATE settings SET username = $1 WHERE id = 1', [String(b.new_username)]);
    if (b.dashboard_title !== undefined) await pool.query('UPDATE settings SET dashboard_title = $1 WHERE id = 1', [b.dashboard_title]);
    if (b.location_name !== undefined) {
      await pool.query('UPDATE settings SET location_name = $1, location_lat = $2, location_lon = $3 WHERE id = 1', [
        b.location_name,
        Number(b.location_lat) || 53.55,
        Number(b.location_lon) || 10.0,
      ]);
    }
    return res.json({ ok: true, settings: profileOut(await settingsRow()) });
  }));
}

// 13. The login page.
function loginPage(app) {
  app.use('/login', express.static(path.join(WWW, 'login')));
}

// 14. Owner-declared public prefixes.
function publicPrefixMounts(app) {
  for (const prefix of PUBLIC_PREFIXES) {
    const rest = prefix.replace(/^\/+|\/+$/g, '');
    if (rest === '') continue;
    const dir = path.join(WWW, rest);
    if (!fs.existsSync(dir)) continue;
    console.log(`[public-paths] static mount: ${prefix} -> ${dir}`);
    app.use(prefix, express.static(dir));
  }
}

// 15. Built-in pages and assets.
function builtInPages(app) {
  for (const name of ['profile', 'kanban', 'todo', 'news', 'momentum', 'research', 'weather', 'food', 'brand', 'components', 'assets']) {
    app.use('/' + name, express.static(path.join(WWW, name)));
  }
  app.use('/uploads', express.static('/home/openclaw/uploads'));
}

// 16. The home page.
function homePage(app) {
  app.get(['/', '/index.html'], (req, res) => res.sendFile(path.join(WWW, 'index.html')));
}

// 17. Built-in apps.
function builtInAppRoutes(app) {
  function kanbanRoutes(base) {
    app.get(base, asyncRoute(async (req, res) => {
      res.json((await pool.query(`SELECT ${KANBAN_COLUMNS} FROM kanban_tasks ORDER BY created_at DESC`)).rows);
    }));
    app.post(base, asyncRoute(async (req, res) => {
      const b = req.body || {};
      const r = await pool.query(
        `INSERT INTO kanban_tasks (id, title, description, assignee, "column", priority) VALUES ($1, $2, $3, $4, $5, $6) RETURNING ${KANBAN_COLUMNS}`,
        [b.id, b.title, b.description || '', b.assignee || '', b.column || 'todo', b.priority || 'medium'],
      );
      res.json(r.rows[0]);
    }));
    app.put(base + '/:id', asyncRoute(async (req, res) => {
      const st = updateStatement(
        'kanban_tasks',
        [['title', 'title'], ['description', 'description'], ['assignee', 'assignee'], ['column', '"column"'], ['priority', 'priority']],
        req.body || {}, 'id = $1', [req.params.id], 'updated_at = now()',
      );
      const r = await pool.query(st.sql, st.args);
      res.json(r.rows[0] || { error: 'not found' });
    }));
    app.delete(base + '/:id', asyncRoute(async (req, res) => {
      await pool.query('DELETE FROM kanban_tasks WHERE id = $1', [req.params.id]);
      res.json({ ok: true });
    }));
  }
  kanbanRoutes('/api/kanban/tasks');
  kanbanRoutes('/api/todo/tasks');

  app.get('/api/research', asyncRoute(async (req, res) => {
    res.json((await pool.query('SELECT * FROM research ORDER BY created_at DESC')).rows);
  }));
  app.get('/api/research/:id', asyncRoute(async (req, res) => {
    const r = await pool.query('SELECT * FROM research WHERE id::text = $1 OR number::text = $1 LIMIT 1', [req.params.id]);
    res.json(r.rows[0] || { error: 'not found' });
  }));
  app.post('/api/research', asyncRoute(async (req, res) => {
    const b = req.body || {};
    const r = await pool.query(
      `INSERT INTO research (id, number, title, summary, tags, content, status, sources)
       VALUES ($1, (SELECT COALESCE(MAX(number), 0) + 1 FROM research), $2, $3, $4, $5, $6, $7) RETURNING *`,
      [b.id || randomHex(8), b.title, b.summary || '', b.tags || [], b.content || '<p>Research in progress...</p>', b.status || 'in_progress',
        b.sources === undefined ? null : JSON.stringify(b.sources)],
    );
    res.json(r.rows[0]);
  }));
  app.put('/api/research/:id', asyncRoute(async (req, res) => {
    const st = updateStatement(
      'research',
      [['title', 'title'], ['summary', 'summary'], ['status', 'status'], ['content', 'content'], ['tags', 'tags'],
        ['sources', 'sources', (v) => JSON.stringify(v)]],
      req.body || {}, '(id::text = $1 OR number::text = $1)', [req.params.id], 'updated_at = now()',
    );
    const r = await pool.query(st.sql, st.args);
    res.json(r.rows[0] || { error: 'not found' });
  }));

  app.get('/api/momentum/state', asyncRoute(async (req, res) => {
    const tasks = (await pool.query('SELECT * FROM momentum_tasks ORDER BY created_at DESC')).rows;
    const done = (await pool.query('SELECT * FROM momentum_done WHERE done_at >= CURRENT_DATE ORDER BY done_at DESC')).rows;
    const stats = (await pool.query('SELECT * FROM momentum_stats WHERE id = 1')).rows[0] ||
      { xp: 0, level: 0, total_done: 0, streak: 0, today_done: 0 };
    res.json({ tasks, done, stats });
  }));
  app.post('/api/momentum/tasks', asyncRoute(async (req, res) => {
    const b = req.body || {};
    const r = await pool.query('INSERT INTO momentum_tasks (id, title, source_id, from_board) VALUES ($1, $2, $3, $4) RETURNING *', [
      b.id, b.title, b.source_id === undefined ? null : b.source_id, b.from_board === true,
    ]);
    res.json(r.rows[0]);
  }));
  app.post('/api/momentum/complete/:id', asyncRoute(async (req, res) => {
    const task = (await pool.query('SELECT * FROM momentum_tasks WHERE id = $1', [req.params.id])).rows[0];
    if (!task) return res.json({ error: 'not found' });
    const stats = (await pool.query('SELECT * FROM momentum_stats WHERE id = 1')).rows[0] || {};
    const today = todayUTC();
    const yesterday = new Date(Date.now() - 24 * 60 * 60 * 1000).toISOString().slice(0, 10);
    const s = momentumStep(stats, today, yesterday);
    await pool.query(
      `INSERT INTO momentum_stats (id, xp, level, total_done, streak, last_done_date, today_date, today_done)
       VALUES (1, $1, $2, $3, $4, $5, $5, $6)
       ON CONFLICT (id) DO UPDATE SET xp = $1, level = $2, total_done = $3, streak = $4, last_done_date = $5, today_date = $5, today_done = $6`,
      [s.xp, s.level, s.totalDone, s.streak, today, s.todayDone],
    );
    await pool.query('INSERT INTO momentum_done (title, done_at) VALUES ($1, now())', [task.title]);
    if (task.from_board && task.source_id) {
      await pool.query('UPDATE kanban_tasks SET "column" = \'done\', updated_at = now() WHERE id = $1', [task.source_id]);
    }
    await pool.query('DELETE FROM momentum_tasks WHERE id = $1', [task.id]);
    return res.json({ ok: true, xp: s.xp, level: s.level, todayDone: s.todayDone, streak: s.streak, totalDone: s.totalDone, leveledUp: s.leveledUp, xpGain: s.gain });
  }));
  app.delete('/api/momentum/tasks/:id', asyncRoute(async (req, res) => {
    await pool.query('DELETE FROM momentum_tasks WHERE id = $1', [req.params.id]);
    res.json({ ok: true });
  }));

  app.get('/api/news/dates', asyncRoute(async (req, res) => {
    res.json((await pool.query(
      `SELECT crawl_date, COUNT(*)::int AS article_count, COUNT(DISTINCT source)::int AS source_count
       FROM news_articles GROUP BY crawl_date ORDER BY crawl_date DESC LIMIT 30`,
    )).rows);
  }));
  app.get('/api/news/articles', asyncRoute(async (req, res) => {
    const args = [req.query.date || todayUTC()];
    let sql = 'SELECT * FROM news_articles WHERE crawl_date = $1';
    if (req.query.source) {
      args.push(req.query.source);
      sql += ' AND source = $2';
    }
    res.json((await pool.query(sql + ' ORDER BY published_at DESC NULLS LAST, crawled_at DESC', args)).rows);
  }));
  app.get('/api/news/sources', asyncRoute(async (req, res) => {
    res.json((await pool.query(
      'SELECT source, source_name, COUNT(*)::int AS count FROM news_articles WHERE crawl_date = $1 GROUP BY source, source_name ORDER BY count DESC',
      [req.query.date || todayUTC()],
    )).rows);
  }));
  app.get('/api/news/summary', asyncRoute(async (req, res) => {
    const r = await pool.query('SELECT * FROM news_summaries WHERE summary_date = $1', [req.query.date || todayUTC()]);
    res.json(r.rows[0] || null);
  }));
  app.post('/api/news/articles', asyncRoute(async (req, res) => {
    const list = Array.isArray(req.body && req.body.articles) ? req.body.articles : [];
    let inserted = 0;
    for (const a of list) {
      try {
        await pool.query(
          `INSERT INTO news_articles (title, url, source, source_name, summary, category, published_at, crawl_date, crawled_at)
           VALUES ($1, $2, $3, $4, $5, $6, $7, $8, now()) ON CONFLICT (url) DO NOTHING`,
          [a.title, a.url, a.source, a.source_name, a.summary || '', a.category || 'general', a.published_at || null, a.crawl_date || todayUTC()],
        );
        inserted++;
      } catch (e) {
        console.error('news article skipped:', e.message);
      }
    }
    res.json({ inserted });
  }));
  app.post('/api/news/summary', asyncRoute(async (req, res) => {
    const b = req.body || {};
    const r = await pool.query(
      `INSERT INTO news_summaries (summary_date, summary_html, article_count, source_count, created_at) VALUES ($1, $2, $3, $4, now())
       ON CONFLICT (summary_date) DO UPDATE SET summary_html = EXCLUDED.summary_html, article_count = EXCLUDED.article_count,
         source_count = EXCLUDED.source_count, created_at = now() RETURNING *`,
      [b.date || todayUTC(), b.summary_html, b.article_count || 0, b.source_count || 0],
    );
    res.json(r.rows[0]);
  }));

  const WEATHER_COLUMNS = ['crawl_date', 'forecast_date', 'source', 'source_name', 'location', 'lat', 'lon', 'temp_min', 'temp_max',
    'temp_avg', 'precip_mm', 'precip_prob', 'wind_speed_max', 'weather_code', 'weather_desc', 'sunrise', 'sunset', 'uv_index', 'raw_data'];
  app.post('/api/weather/forecasts', asyncRoute(async (req, res) => {
    const list = req.body && req.body.forecasts;
    if (!Array.isArray(list) || list.length === 0) return res.status(400).json({ error: 'No forecasts' });
    let inserted = 0;
    const marks = WEATHER_COLUMNS.map((_, i) => '$' + (i + 1)).join(', ');
    for (const f of list) {
      try {
        const vals = WEATHER_COLUMNS.map((c) => {
          const v = f[c] === undefined ? null : f[c];
          return c === 'raw_data' && v !== null && typeof v === 'object' ? JSON.stringify(v) : v;
        });
        await pool.query(`INSERT INTO weather_forecasts (${WEATHER_COLUMNS.join(', ')}, crawled_at) VALUES (${marks}, now())`, vals);
        inserted++;
      } catch (e) {
        console.error('weather forecast skipped:', e.message);
      }
    }
    return res.json({ inserted });
  }));
  app.get('/api/weather/today', asyncRoute(async (req, res) => {
    const date = req.query.date || todayUTC();
    const models = (await pool.query('SELECT * FROM weather_forecasts WHERE forecast_date = $1 ORDER BY crawled_at DESC', [date])).rows;
    if (models.length === 0) return res.json({ date, models: [], aggregate: null });
    return res.json({
      date,
      models,
      aggregate: {
        temp_min: numberStats(models, 'temp_min'),
        temp_max: numberStats(models, 'temp_max'),
        precip_mm: numberStats(models, 'precip_mm'),
        model_count: new Set(models.map((m) => m.source)).size,
      },
    });
  }));
  app.get('/api/weather/forecast', asyncRoute(async (req, res) => {
    res.json((await pool.query(
      `SELECT DISTINCT ON (source, forecast_date) * FROM weather_forecasts
       WHERE forecast_date >= CURRENT_DATE AND forecast_date <= CURRENT_DATE + 3
       ORDER BY source, forecast_date, crawled_at DESC`,
    )).rows);
  }));
  app.get('/api/weather/history', asyncRoute(async (req, res) => {
    res.json((await pool.query('SELECT * FROM weather_forecasts WHERE forecast_date = $1 ORDER BY crawled_at ASC', [req.query.date || todayUTC()])).rows);
  }));
  app.get('/api/weather/dates', asyncRoute(async (req, res) => {
    res.json((await pool.query(
      `SELECT crawl_date, COUNT(*)::int AS entry_count, COUNT(DISTINCT source)::int AS model_count,
         COUNT(DISTINCT forecast_date)::int AS forecast_days
       FROM weather_forecasts GROUP BY crawl_date ORDER BY crawl_date DESC LIMIT 60`,
    )).rows);
  }));

  function ratingValue(v) {
    if (v === undefined || v === null || v === '') return null;
    const n = parseInt(v, 10);
    return Number.isNaN(n) ? null : n;
  }

  app.get('/api/food', asyncRoute(async (req, res) => {
    if (req.query.date) {
      return res.json((await pool.query('SELECT * FROM food_entries WHERE eaten_at::date = $1 ORDER BY eaten_at DESC', [req.query.date])).rows);
    }
    return res.json((await pool.query('SELECT * FROM food_entries ORDER BY eaten_at DESC LIMIT 100')).rows);
  }));
  app.get('/api/food/stats', async (req, res) => {
    try {
      const total = (await pool.query('SELECT COUNT(*)::int AS n FROM food_entries')).rows[0].n;
      const avg = (await pool.query('SELECT AVG(rating) AS a FROM food_entries WHERE rating IS NOT NULL')).rows[0].a;
      const thisWeek = (await pool.query("SELECT COUNT(*)::int AS n FROM food_entries WHERE eaten_at >= CURRENT_DATE - INTERVAL '7 days'")).rows[0].n;
      const days = (await pool.query("SELECT DISTINCT to_char(eaten_at, 'YYYY-MM-DD') AS d FROM food_entries ORDER BY d DESC")).rows.map((r) => r.d);
      const topRated = (await pool.query('SELECT * FROM food_entries WHERE rating = 5 ORDER BY eaten_at DESC LIMIT 5')).rows;
      res.json({ total, avgRating: avg === null ? 0 : Math.round(Number(avg) * 10) / 10, thisWeek, streak: foodStreak(days), topRated });
    } catch (e) {
      res.status(500).json({ error: e.message });
    }
  });
  app.get('/api/food/:id', asyncRoute(async (req, res) => {
    const r = await pool.query('SELECT * FROM food_entries WHERE id::text = $1', [req.params.id]);
    res.json(r.rows[0] || { error: 'not found' });
  }));
  app.post('/api/food', foodUpload.single('photo'), asyncRoute(async (req, res) => {
    const b = req.body || {};
    const r = await pool.query(
      `INSERT INTO food_entries (title, description, recipe, rating, photo_path, meal_type, eaten_at)
       VALUES ($1, $2, $3, $4, $5, $6, COALESCE($7::timestamptz, now())) RETURNING *`,
      [b.title, b.description || '', b.recipe || '', ratingValue(b.rating), req.file ? '/uploads/food/' + req.file.filename : null,
        b.meal_type || 'other', b.eaten_at || null],
    );
    res.json(r.rows[0]);
  }));
  app.put('/api/food/:id', foodUpload.single('photo'), asyncRoute(async (req, res) => {
    const b = Object.assign({}, req.body || {});
    if (req.file) b.photo_path = '/uploads/food/' + req.file.filename;
    const st = updateStatement(
      'food_entries',
      [['title', 'title'], ['description', 'description'], ['recipe', 'recipe'], ['rating', 'rating', ratingValue],
        ['meal_type', 'meal_type'], ['photo_path', 'photo_path']],
      b, 'id::text = $1', [req.params.id], null,
    );
    if (!st) return res.json({ error: 'nothing to update' });
    const r = await pool.query(st.sql, st.args);
    return res.json(r.rows[0] || { error: 'not found' });
  }));
  app.delete('/api/food/:id', asyncRoute(async (req, res) => {
    const r = await pool.query('SELECT photo_path FROM food_entries WHERE id::text = $1', [req.params.id]);
    const photo = r.rows[0] && r.rows[0].photo_path;
    if (photo && photo.startsWith('/uploads/food/')) {
      fs.rm(path.join('/home/openclaw/uploads/food', path.basename(photo)), { force: true }, () => {});
    }
    await pool.query('DELETE FROM food_entries WHERE id::text = $1', [req.params.id]);
    res.json({ ok: true });
  }));
}

// 18. Liveness and database check.
function healthRoute(app) {
  app.get('/api/health', async (req, res) => {
    try {
      await pool.query('SELECT 1');
      res.json({ status: 'ok', db: 'connected' });
    } catch (e) {
      res.status(500).json({ status: 'error', error: e.message });
    }
  });
}

// Failures that no route handled: the body parser's own status (413 …), else 500.
function errorHandler(app) {
  // eslint-disable-next-line no-unused-vars
  app.use((err, req, res, next) => {
    const status = err.status || err.statusCode || 500;
    if (status >= 500) console.error('Request failed:', err.message);
    if (res.headersSent) return res.destroy();
    return res.status(status).json({ error: status >= 500 ? 'Internal server error' : err.message });
  });
}

function registerRoutes(app) {
  headersAndBodies(app);
  aiProxyRoutes(app);
  aiLibraryRoute(app);
  signInGate(app);
  bookRoute(app);
  signInRoutes(app);
  tileRoutes(app);
  bundleDataRoutes(app);
  setupRoute(app);
  signOutRoute(app);
  ssoRoutes(app);
  profileRoutes(app);
  loginPage(app);
  publicPrefixMounts(app);
  builtInPages(app);
  homePage(app);
  builtInAppRoutes(app);
  healthRoute(app);
  errorHandler(app);
}

const app = express();
registerRoutes(app);

// The link-preview listener's own application: GET and HEAD of an app's pages, nothing else.
const previewApp = express();
previewApp.disable('x-powered-by');
previewApp.use(appPreview);

// Listens on PREVIEW_SOCKET. The folder is made private (0700) and must be a real folder of this
// account; only a socket is ever removed from the socket's name (one left by an earlier run).
function listenPreview() {
  const dir = path.dirname(PREVIEW_SOCKET);
  try {
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    const st = fs.lstatSync(dir);
    if (!st.isDirectory() || st.uid !== process.getuid()) throw new Error(`${dir} is not a folder of this account`);
    if ((st.mode & 0o077) !== 0) fs.chmodSync(dir, 0o700);
    let old = null;
    try {
      old = fs.lstatSync(PREVIEW_SOCKET);
    } catch (e) {
      if (e.code !== 'ENOENT') throw e;
    }
    if (old && !old.isSocket()) throw new Error(`${PREVIEW_SOCKET} exists and is no socket`);
    if (old) fs.unlinkSync(PREVIEW_SOCKET);
  } catch (e) {
    console.error('[preview] link previews are off:', e.message);
    return;
  }
  const server = http.createServer(previewApp);
  server.on('error', (e) => console.error('[preview] listener failed:', e.message));
  server.listen(PREVIEW_SOCKET, () => console.log(`[preview] link previews on ${PREVIEW_SOCKET}`));
}

// ---- Start --------------------------------------------------------------------------------------

async function start() {
  loadAppAiConfigs();
  setInterval(() => {
    loadAppAiConfigs();
    trustedProxyList = readTrustedProxies();
    sweepRateBuckets();
    sweepLoginAttempts();
  }, 60 * 1000).unref();
  process.on('SIGHUP', () => {
    console.log('[app-ai] SIGHUP — reloading configs');
    loadAppAiConfigs();
    trustedProxyList = readTrustedProxies();
  });
  await loadSessionsFromDB();
  try {
    if (!ssoEnabled() && (await setupNeeded())) ensureSetupCode();
  } catch (e) {
    console.error('[setup] could not read settings:', e.message);
  }
  listenPreview();
  const server = app.listen(PORT, HOST, () => console.log(`Vandu API server running on port ${PORT}`));
  // The front (Caddy) keeps idle connections to this server for up to two minutes and reuses them
  // for any request. Node's default of closing an idle connection after 5 s lets a POST race the
  // close and reach the visitor as a 502, so idle connections are kept longer than the front keeps
  // them; the header time-out must stay above the keep-alive time-out.
  server.keepAliveTimeout = 130 * 1000;
  server.headersTimeout = 135 * 1000;
  // The AI proxy's own path sees each request before Express does (see aiProxyFastPath).
  server.removeAllListeners('request');
  server.on('request', (req, res) => aiProxyFastPath(req, res) || app(req, res));
}

if (require.main === module) {
  start();
}

module.exports = {
  app, sanitizeReturnPath, aiRateLimitOk, sweepRateBuckets, rateBuckets, clientAddress, visitorKey, momentumStep, foodStreak,
  levelThreshold, hashPassword, verifyPassword, stripAiTokens, previewPairApps, previewCharsetOK, previewCompressed,
};
