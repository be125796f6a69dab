'use strict';
// Load script of bench_ai_proxy (run inside its sandbox). Every party is a process of its own: a
// loopback upstream answering the chat route, the dashboard server on 3081 in front of it, a bare
// Node http forwarder in front of it (what a user would otherwise run), and wrk as the load
// generator, which posts the same chat request for a fixed time to the upstream directly (the
// floor), through the forwarder and through the dashboard's proxy. Prints each rate and the
// proxy's median rate as a share of the forwarder's.
//   node ai_proxy_load.js <dashboard dir> <seconds> <connections>
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');

const [dir, seconds = '10', connections = '20'] = process.argv.slice(2);
const BODY = '{"messages":[{"role":"user","content":"hi"}]}';
const ROUNDS = 5;

const UPSTREAM = `
const http = require('node:http');
http.createServer((q, s) => {
  q.resume();
  q.on('end', () => {
    s.writeHead(200, { 'Content-Type': 'application/json' });
    s.end('{"choices":[{"message":{"role":"assistant","content":"hello"}}]}');
  });
}).listen(Number(process.argv[1]), '127.0.0.1', () => console.log('listening'));
`;

// A bare forwarder: each request and its answer pass through unchanged, upstream connections kept.
const FORWARDER = `
const http = require('node:http');
const [port, upstream] = process.argv.slice(1).map(Number);
const agent = new http.Agent({ keepAlive: true });
http.createServer((q, s) => {
  const up = http.request({ host: '127.0.0.1', port: upstream, path: '/api/v1/ai/chat/completions', method: q.method,
    headers: q.headers, agent }, (res) => {
    s.writeHead(res.statusCode, res.headers);
    res.pipe(s);
  });
  up.on('error', () => s.destroy());
  q.pipe(up);
}).listen(port, '127.0.0.1', () => console.log('listening'));
`;

function start(args, env, marker) {
  const child = spawn(process.execPath, args, { env: Object.assign({}, process.env, env), stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (c) => String(c).includes(marker) && resolve(child));
    child.on('exit', (code) => reject(new Error(`${args[0]} ended with ${code}`)));
  });
}

// One warm-up request, so that no run pays for a first connection or a cold code path.
function warm(port, p, headers) {
  return new Promise((resolve, reject) => {
    const r = http.request({ host: '127.0.0.1', port, path: p, method: 'POST',
      headers: Object.assign({ 'Content-Type': 'application/json', 'Content-Length': BODY.length }, headers) }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`${p}: status ${res.statusCode}`))));
    });
    r.on('error', reject);
    r.end(BODY);
  });
}

function wrk(label, port, p, auth) {
  const script = path.join(os.tmpdir(), `ai-proxy-${process.pid}.lua`);
  fs.writeFileSync(script, [
    'wrk.method = "POST"',
    `wrk.body = '${BODY}'`,
    'wrk.headers["Content-Type"] = "application/json"',
    auth ? `wrk.headers["Authorization"] = "${auth}"` : '',
  ].join('\n') + '\n');
  const out = execFileSync('/usr/bin/wrk', ['-t2', `-c${connections}`, `-d${seconds}s`, '-s', script, `http://127.0.0.1:${port}${p}`]).toString();
  fs.rmSync(script);
  if (/Non-2xx or 3xx responses/.test(out) || /Socket errors/.test(out)) throw new Error(`${label}: failed requests\n${out}`);
  const rate = Number(/Requests\/sec:\s+([\d.]+)/.exec(out)[1]);
  console.log(`${label}: ${rate.toFixed(0)} req/s (${connections} connections, ${seconds} s)`);
  return rate;
}

(async () => {
  const children = [];
  try {
    const upPort = 18081;
    const fwdPort = 18082;
    children.push(await start(['-e', UPSTREAM, String(upPort)], {}, 'listening'));
    children.push(await start(['-e', FORWARDER, String(fwdPort), String(upPort)], {}, 'listening'));
    children.push(await start([path.join(dir, 'api-server.js')], { VANDU_IDP_BASE: `http://127.0.0.1:${upPort}` }, 'running on port'));
    const auth = 'Bearer ' + process.env.TOKEN;
    await warm(upPort, '/api/v1/ai/chat/completions', {});
    await warm(fwdPort, '/chat', {});
    await warm(3081, '/api/_vandu/bench/chat', { Authorization: auth });
    // On a shared machine the load moves between runs: the forwarder and the proxy take turns,
    // and the medians of their rounds are compared.
    wrk('floor: upstream directly    ', upPort, '/api/v1/ai/chat/completions');
    const bare = [];
    const proxy = [];
    for (let round = 0; round < ROUNDS; round++) {
      bare.push(wrk('bare Node http forwarder    ', fwdPort, '/chat'));
      proxy.push(wrk('through the dashboard proxy', 3081, '/api/_vandu/bench/chat', auth));
    }
    const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    console.log(`medians of ${ROUNDS} rounds: forwarder ${median(bare).toFixed(0)} req/s, proxy ${median(proxy).toFixed(0)} req/s`);
    console.log(`dashboard proxy / bare forwarder: ${(median(proxy) / median(bare)).toFixed(2)} (goal: at least 0.80)`);
    console.log(`load average: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  } finally {
    for (const c of children) c.kill();
  }
})().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
