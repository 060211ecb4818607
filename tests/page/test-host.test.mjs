// The browser test host's own HTTP handling, over raw sockets on 127.0.0.1: replies that are always
// valid JSON, the header limit counted on the bytes read, bodies read to their length whatever pieces
// they arrive in, and connections that go quiet are closed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { startTestHost } from './page-harness.mjs';

const headerLimit = 64 * 1024;
const idleLimitMs = 5000;
const headerTimeLimitMs = 10000;

let host;

before(async () => {
  host = await startTestHost();
});

after(async () => {
  if (host) {
    const { code, signal } = await host.stop();
    assert.ok(code === 0 || signal === 'SIGTERM', `test host ended with ${code} ${signal}`);
  }
});

function connect() {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port: host.port });
    const received = [];
    socket.on('data', (chunk) => received.push(chunk));
    // Ends with the bytes received and how long the connection lived, whichever way it ended.
    const opened = Date.now();
    socket.ended = new Promise((done) => {
      socket.on('error', () => {});
      socket.on('close', () => done({ bytes: Buffer.concat(received), lifetimeMs: Date.now() - opened }));
    });
    socket.once('connect', () => resolve(socket));
    socket.once('error', reject);
  });
}

// One request on its own connection ("Connection: close"): the answer's status, headers and body.
async function exchange(head, body = Buffer.alloc(0)) {
  const socket = await connect();
  socket.write(Buffer.concat([Buffer.from(head, 'latin1'), body]));
  const { bytes } = await socket.ended;
  const split = bytes.indexOf('\r\n\r\n');
  assert.ok(split > 0, `no answer: ${bytes.toString('latin1').slice(0, 200)}`);
  const lines = bytes.subarray(0, split).toString('latin1').split('\r\n');
  const headers = Object.fromEntries(lines.slice(1).map((line) => {
    const colon = line.indexOf(':');
    return [line.slice(0, colon).toLowerCase(), line.slice(colon + 1).trim()];
  }));
  return { status: Number(lines[0].split(' ')[1]), headers, body: bytes.subarray(split + 4) };
}

function threadCount() {
  return Number(/^Threads:\s+(\d+)$/m.exec(readFileSync(`/proc/${host.pid}/status`, 'utf8'))[1]);
}

// The earlier tests' connections end on the client's side before their threads have ended on the
// host's; counting from the first steady reading keeps those threads out of the baseline.
async function steadyThreadCount() {
  let last = threadCount();
  let steady = 0;
  for (const end = Date.now() + 5000; steady < 5 && Date.now() < end;) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    const now = threadCount();
    steady = now === last ? steady + 1 : 0;
    last = now;
  }
  return last;
}

async function until(condition, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > end) return false;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return true;
}

test('an unknown command name that is not UTF-8 is answered with valid JSON', async () => {
  const answer = await exchange(`POST /ipc/%ff%fe HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\n`
    + 'Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n', Buffer.from('{}'));
  assert.equal(answer.status, 400);
  assert.equal(answer.headers['content-type'], 'application/json');
  const text = new TextDecoder('utf-8', { fatal: true }).decode(answer.body);
  assert.equal(JSON.parse(text), 'Command \uFFFD\uFFFD not found');
});

test('the header limit counts the bytes read, blank line included', async () => {
  const start = `GET /START.html HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\nConnection: close\r\nX-Pad: `;
  const padded = (total) => start + 'a'.repeat(total - start.length - 4) + '\r\n\r\n';
  const cases = [
    { name: 'exactly at the limit', head: padded(headerLimit), status: 200 },
    { name: 'one byte past', head: padded(headerLimit + 1), status: 431 },
    { name: 'a quarter read past', head: padded(headerLimit + 16 * 1024), status: 431 },
    { name: 'no end in sight', head: start + 'a'.repeat(headerLimit + 40 * 1024), status: 431 },
  ];
  for (const { name, head, status } of cases) {
    const answer = await exchange(head);
    assert.equal(answer.status, status, name);
  }
});

// A body is read to its declared length, however it arrives: a body cut short would fail as JSON
// that ends early, one run into the next request as JSON with trailing bytes, and the request after
// it would be lost.
test('bodies are read to their length and the next request on the connection is kept', async () => {
  const call = (body, connection) => Buffer.concat([Buffer.from(`POST /ipc/native_smart_repair_stats HTTP/1.1\r\n`
    + `Host: 127.0.0.1:${host.port}\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\n`
    + `Connection: ${connection}\r\n\r\n`, 'latin1'), body]);
  const body = (length) => Buffer.from(`{"pad": "${'a'.repeat(length - 11)}"}`, 'latin1');
  const cases = [
    { name: 'both requests in one write', first: body(40), cuts: [] },
    { name: 'a body in three writes', first: body(5000), cuts: [150, 151, 2000] },
    { name: 'a body longer than the first bytes received, in one write', first: body(25000), cuts: [] },
    { name: 'a body of many receive buffers', first: body(300000), cuts: [120, 70000, 200001] },
    { name: 'a body longer than the room made for it at once', first: body(2500000), cuts: [100, 1048700, 2000000] },
  ];
  for (const { name, first, cuts } of cases) {
    const bytes = Buffer.concat([call(first, 'keep-alive'), call(body(20), 'close')]);
    const socket = await connect();
    let at = 0;
    for (const cut of cuts) {
      socket.write(bytes.subarray(at, cut));
      at = cut;
      await new Promise((resolve) => setTimeout(resolve, 30));
    }
    socket.write(bytes.subarray(at));
    const text = (await socket.ended).bytes.toString('latin1');
    const statuses = [...text.matchAll(/HTTP\/1\.1 (\d+) /g)].map((match) => Number(match[1]));
    assert.deepEqual(statuses, [200, 200], `${name}: ${text.slice(0, 300)}`);
  }
});

test('connections that go quiet are closed and their threads end', async () => {
  const baseline = await steadyThreadCount();
  const count = 24;
  const half = `GET /START.html HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\n`;
  const sockets = await Promise.all(Array.from({ length: count }, () => connect()));
  sockets.forEach((socket) => socket.write(half));
  // One connection answered once and then left open between requests.
  const kept = await connect();
  kept.write(`GET /START.html HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\n\r\n`);
  // One that trickles a byte a second never completes its header.
  const trickle = await connect();
  const drip = setInterval(() => trickle.write('a'), 1000);
  trickle.write(half + 'X-Slow: ');
  try {
    assert.ok(await until(() => threadCount() >= baseline + count, 3000), 'one thread per connection while it lives');
    const ended = await Promise.all(sockets.map((socket) => socket.ended));
    for (const { bytes, lifetimeMs } of ended) {
      assert.equal(bytes.length, 0, 'a half-sent request gets no answer');
      assert.ok(lifetimeMs >= idleLimitMs - 500 && lifetimeMs < idleLimitMs + 3000, `closed after ${lifetimeMs} ms`);
    }
    const keptEnd = await kept.ended;
    assert.match(keptEnd.bytes.toString('latin1'), /^HTTP\/1\.1 200 /);
    // Clients drop an idle connection after the announced timeout (node's fetch: a second less),
    // well before the host closes it, even when they notice late under load.
    const announced = /\r\nKeep-Alive: timeout=(\d+)\r\n/i.exec(keptEnd.bytes.toString('latin1'));
    assert.ok(announced && Number(announced[1]) * 1000 <= idleLimitMs - 2000,
      `keep-alive timeout announced well inside the idle limit: ${announced?.[0]}`);
    assert.ok(keptEnd.lifetimeMs < idleLimitMs + 3000, `idle keep-alive closed after ${keptEnd.lifetimeMs} ms`);
    const trickleEnd = await trickle.ended;
    assert.ok(trickleEnd.lifetimeMs >= headerTimeLimitMs - 500 && trickleEnd.lifetimeMs < headerTimeLimitMs + 3000,
      `trickling header closed after ${trickleEnd.lifetimeMs} ms`);
    assert.ok(await until(() => threadCount() <= baseline + 1, 3000), `threads back to ${baseline}: ${threadCount()}`);
  } finally {
    clearInterval(drip);
    for (const socket of [...sockets, kept, trickle]) socket.destroy();
  }
});
