// The precision adapter (assets/precision-adapter.js): its transfer protocol against a recording
// stand-in for the host bridge, and one request end to end over /ipc on the browser test host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { host, usePageHost } from './page-harness.mjs';

usePageHost({ browser: false });

const here = path.dirname(fileURLToPath(import.meta.url));
const source = readFileSync(path.join(here, '..', '..', 'web', 'assets', 'precision-adapter.js'), 'utf8');

// The adapter in a window of its own whose bridge is `invoke`.
function adapter(invoke) {
  const window = { CorvensteadHost: { invoke }, KVEditorShell: { yieldToPage: () => new Promise((resolve) => setTimeout(resolve, 0)) } };
  const context = vm.createContext({ window, btoa, TextEncoder, Uint8Array, setTimeout, Object, Error, JSON, String });
  vm.runInContext(source, context);
  return window.QMSNativePrecision70Z;
}

// A bridge that records every call and answers from `replies` (name -> value or function).
function recorder(replies = {}) {
  const calls = [];
  const invoke = async (name, args) => {
    calls.push({ name, args: JSON.parse(JSON.stringify(args)) });  // plain objects of this realm
    const reply = replies[name];
    if (typeof reply === 'function') return reply(args);
    return reply === undefined ? null : reply;
  };
  return { calls, invoke };
}

test('begin, base64 slices of 65,536 bytes, finish, then always abort', async () => {
  const { calls, invoke } = recorder({ native_precision_upload_finish: { pass: true } });
  const bytes = new Uint8Array(150000);
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 7) & 0xff;
  const reply = await adapter(invoke).runPrepared(870000001, bytes);
  assert.deepEqual(reply, { pass: true });
  assert.deepEqual(calls.map((c) => c.name), ['native_precision_upload_begin', 'native_precision_upload_chunk',
    'native_precision_upload_chunk', 'native_precision_upload_chunk', 'native_precision_upload_finish',
    'native_precision_upload_abort']);
  assert.deepEqual(calls[0].args, { jobId: 870000001, bytes: 150000 });
  const chunks = calls.filter((c) => c.name === 'native_precision_upload_chunk');
  assert.deepEqual(chunks.map((c) => c.args.offset), [0, 65536, 131072]);
  const sent = Buffer.concat(chunks.map((c) => Buffer.from(c.args.chunk, 'base64')));
  assert.deepEqual(new Uint8Array(sent), bytes);
  assert.equal(Buffer.from(chunks[0].args.chunk, 'base64').toString('base64'), chunks[0].args.chunk);
});

test('run sends the document as UTF-8 JSON', async () => {
  const { calls, invoke } = recorder();
  const request = { schema: 1, algorithm: 'precision57b-v1', points: [{ x: 1, y: 2, label: 'é' }] };
  await adapter(invoke).run(5, 'inspect', request, false);
  const text = Buffer.from(calls[1].args.chunk, 'base64').toString('utf8');
  assert.deepEqual(JSON.parse(text), { operation: 'inspect', request, mirror: false });
  assert.equal(calls[0].args.bytes, Buffer.byteLength(text, 'utf8'));
});

test('a failed step or a stopping check still aborts; a failed begin does not', async () => {
  const failing = recorder({
    native_precision_upload_finish: () => { throw 'Incomplete precision upload'; },
    native_precision_upload_abort: () => { throw 'host gone'; },
  });
  await assert.rejects(adapter(failing.invoke).runPrepared(1, new Uint8Array(10)),
    (error) => error === 'Incomplete precision upload');
  assert.equal(failing.calls.at(-1).name, 'native_precision_upload_abort');

  const stopping = recorder();
  let checks = 0;
  const check = () => { checks += 1; if (checks === 2) throw new Error('superseded'); };
  await assert.rejects(adapter(stopping.invoke).runPrepared(2, new Uint8Array(10), check), /superseded/);
  assert.deepEqual(stopping.calls.map((c) => c.name), ['native_precision_upload_begin', 'native_precision_upload_abort']);

  const refused = recorder({ native_precision_upload_begin: () => { throw 'Native precision job limit or duplicate ID'; } });
  await assert.rejects(adapter(refused.invoke).runPrepared(3, new Uint8Array(10)));
  assert.deepEqual(refused.calls.map((c) => c.name), ['native_precision_upload_begin']);
});

test('bounded transfers', async () => {
  const { calls, invoke } = recorder();
  const precision = adapter(invoke);
  await assert.rejects(precision.runPrepared(1, new Uint8Array(0)), /^Error: Invalid bounded precision buffer$/);
  await assert.rejects(precision.runPrepared(1, new Uint8Array(32000001)), /Invalid bounded precision buffer/);
  await assert.rejects(precision.run(1, 'inspect', { text: 'a'.repeat(32000000) }, false),
    /Precision request exceeds bounded transfer limit/);
  assert.equal(calls.length, 0);
});

test('an inspection over the command channel of the test host', async () => {
  const invoke = async (name, args) => {
    const response = await fetch(host.base + 'ipc/' + name, {
      method: 'POST', body: JSON.stringify(args), headers: { 'content-type': 'application/json' },
    });
    const value = await response.json();
    if (!response.ok) throw value;
    return value;
  };
  const precision = adapter(invoke);
  const request = {
    schema: 1, algorithm: 'precision57b-v1', points: [{ x: 10, y: 10 }, { x: 13.3999, y: 10 }],
    options: { width: 100, height: 100, diameter: 2.8, holeExtra: 0.2, gap: 0.4, density: 100 }, enabled: false,
  };
  const report = await precision.run(870000001, 'inspect', request, false);
  assert.equal(report.pass, false);
  assert.deepEqual(report.pairs.map((p) => [p.a, p.b]), [[0, 1]]);
  // The job id is free again: the adapter's abort after a finish finds nothing to drop.
  const packet = await precision.run(870000001, 'validationPacket', request, false);
  assert.equal(packet.algorithm, 'validation-packet70w-v1');
  await assert.rejects(precision.run(870000002, 'decimal', request, false),
    (error) => error === 'Unsupported precision operation');
});
