'use strict';
// Load script of bench_ai_proxy (run inside its sandbox): a loopback upstream answering the chat
// route, the dashboard server on 3081 in front of it, a bare Node http forwarder in front of it as
// what a user would otherwise run, and the same number of POSTs sent to the upstream directly (the
// floor), through the forwarder and through the proxy with a fixed number in flight.
//   node ai_proxy_load.js <dashboard dir> <requests> <concurrency>
const http = require('node:http');
const path = require('node:path');
const { spawn } = require('node:child_process');

const [dir, total = '20000', concurrency = '20'] = process.argv.slice(2);
const agent = new http.Agent({ keepAlive: true, maxSockets: Number(concurrency) });

function post(port, p, headers) {
  return new Promise((resolve, reject) => {
    const body = '{"messages":[{"role":"user","content":"hi"}]}';
    const r = http.request({ host: '127.0.0.1', port, path: p, method: 'POST', agent,
      headers: Object.assign({ 'Content-Type': 'application/json', 'Content-Length': body.length }, headers) }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error('status ' + res.statusCode))));
    });
    r.on('error', reject);
    r.end(body);
  });
}

async function run(label, port, p, headers) {
  let next = 0;
  const start = process.hrtime.bigint();
  const worker = async () => {
    while (next < Number(total)) {
      next++;
      await post(port, p, headers);
    }
  };
  await Promise.all(Array.from({ length: Number(concurrency) }, worker));
  const secs = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(`${label}: ${total} requests in ${secs.toFixed(2)} s = ${(Number(total) / secs).toFixed(0)} req/s (${concurrency} in flight)`);
}

(async () => {
  const upstream = http.createServer((q, s) => {
    q.resume();
    q.on('end', () => {
      s.writeHead(200, { 'Content-Type': 'application/json' });
      s.end('{"choices":[{"message":{"role":"assistant","content":"hello"}}]}');
    });
  });
  await new Promise((r) => upstream.listen(0, '127.0.0.1', r));
  const port = upstream.address().port;
  const server = spawn(process.execPath, [path.join(dir, 'api-server.js')], {
    env: Object.assign({}, process.env, { VANDU_IDP_BASE: `http://127.0.0.1:${port}` }),
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  await new Promise((resolve) => server.stdout.on('data', (c) => String(c).includes('running on port') && resolve()));
  // What a user would otherwise put in front of the upstream: a bare Node http forwarder that
  // passes each request and its answer through unchanged.
  const forwardAgent = new http.Agent({ keepAlive: true, maxSockets: Number(concurrency) });
  const forwarder = http.createServer((q, s) => {
    const up = http.request({ host: '127.0.0.1', port, path: '/api/v1/ai/chat/completions', method: q.method,
      headers: q.headers, agent: forwardAgent }, (res) => {
      s.writeHead(res.statusCode, res.headers);
      res.pipe(s);
    });
    up.on('error', () => s.destroy());
    q.pipe(up);
  });
  await new Promise((r) => forwarder.listen(0, '127.0.0.1', r));
  try {
    await run('floor: upstream directly ', port, '/api/v1/ai/chat/completions', {});
    await run('bare Node http forwarder  ', forwarder.address().port, '/chat', {});
    await run('through the dashboard proxy', 3081, '/api/_vandu/bench/chat', { Authorization: 'Bearer ' + process.env.TOKEN });
  } finally {
    server.kill();
    forwarder.close();
    upstream.close();
    agent.destroy();
    forwardAgent.destroy();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
