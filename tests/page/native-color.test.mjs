// The colour bridge (assets/native-color70z.js) with its encoder worker run in-process, against a
// recording stand-in for the host bridge: profiles, slicing, identity checks, cancels and aborts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { host, usePageHost } from './page-harness.mjs';
import { lendShell } from './shell-stand-in.mjs';

usePageHost({ browser: false });

const here = path.dirname(fileURLToPath(import.meta.url));
const assets = path.join(here, '..', '..', 'web', 'assets');
const bridgeSource = readFileSync(path.join(assets, 'native-color70z.js'), 'utf8');
const workerSource = readFileSync(path.join(assets, 'native-color-encode70z.js'), 'utf8');

// A Worker that runs the encoder script in a context of its own and answers asynchronously.
function workerClass(log) {
  return class FakeWorker {
    constructor(url) {
      log.push(url);
      this.terminated = false;
      const self = {
        postMessage: (data) => setTimeout(() => { if (!this.terminated && this.onmessage) this.onmessage({ data }); }, 0),
      };
      this.context = vm.createContext({ self, btoa, TextEncoder, ArrayBuffer, DataView, Uint8Array, Array, JSON, String });
      vm.runInContext(workerSource, this.context);
      this.self = self;
    }
    postMessage(data) { setTimeout(() => { if (!this.terminated) this.self.onmessage({ data }); }, 0); }
    terminate() { this.terminated = true; }
  };
}

function recorder(replies = {}) {
  const calls = [];
  const invoke = async (name, args) => {
    calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
    const reply = replies[name];
    if (typeof reply === 'function') return reply(args);
    return reply === undefined ? null : reply;
  };
  return { calls, invoke };
}

function bridge(invoke, extra = {}) {
  const workers = [];
  const window = { CorvensteadHost: { invoke }, KVEditorShell: { yieldToPage: () => new Promise((resolve) => setTimeout(resolve, 0)) },
    ...extra };
  const context = vm.createContext({ window, Worker: workerClass(workers), btoa, setTimeout, Date, Object, Error, JSON,
    String, Set, Map, Array, Uint8Array, Promise });
  lendShell(window);
  vm.runInContext(bridgeSource, context);
  return { api: window.QMSNativeColor70Z, window, workers };
}

const PROFILE = 'rr22-portable-rounded-rgb-research-v1';

function finishing(operation, result = { ok: true }) {
  return (args) => ({ jobId: args.jobId, schema: 1, transport: 'color-upload70z-v1', operation, result, nativeMS: 1 });
}

test('a job is encoded, sent in 65,536-byte slices, finished and always aborted', async () => {
  const { calls, invoke } = recorder({ native_color_upload_finish: finishing('analysis') });
  const { api, workers } = bridge(invoke);
  const request = { mathProfile: PROFILE, rgba: new Uint8Array(49140), mask: new Uint8Array([1, 0]), limit: new Uint8Array([8]) };
  const result = await api.run('analysis', request);
  assert.deepEqual(result, { ok: true });
  assert.deepEqual(workers, ['assets/native-color-encode70z.js']);
  const begin = calls.find((c) => c.name === 'native_color_upload_begin');
  assert.equal(begin.args.jobId, 1000000001);
  const chunks = calls.filter((c) => c.name === 'native_color_upload_chunk');
  const text = Buffer.concat(chunks.map((c) => Buffer.from(c.args.chunk, 'base64'))).toString('utf8');
  assert.equal(Buffer.byteLength(text), begin.args.bytes);
  const sent = JSON.parse(text);
  assert.equal(sent.operation, 'analysis');
  assert.equal(sent.request.mask, 'AQA=');
  assert.deepEqual(sent.request.limit, [8]);
  assert.equal(typeof sent.request.rgba, 'string');
  assert.equal(calls.at(-1).name, 'native_color_upload_abort');
  assert.equal(api.receipts().length, 1);
  assert.deepEqual(api.activeJobs(), []);
});

test('65,536 bytes are one chunk and 65,537 two', async () => {
  for (const [size, expected] of [[65536, [65536]], [65537, [65536, 1]]]) {
    const { calls, invoke } = recorder({ native_color_upload_finish: finishing('analysis') });
    const { api } = bridge(invoke);
    // {"operation":"analysis","request":{"mathProfile":"...","pad":"xxx"}} padded to the size.
    const head = JSON.stringify({ operation: 'analysis', request: { mathProfile: PROFILE, pad: '' } });
    await api.run('analysis', { mathProfile: PROFILE, pad: 'x'.repeat(size - Buffer.byteLength(head)) });
    const chunks = calls.filter((c) => c.name === 'native_color_upload_chunk');
    assert.deepEqual(chunks.map((c) => Buffer.from(c.args.chunk, 'base64').length), expected);
  }
});

test('profiles: refused saved names, mismatched replies, unqualified requests', async () => {
  const { calls, invoke } = recorder({ native_color_profile_rr22: { schema: 1, profile: PROFILE } });
  const { api } = bridge(invoke);
  await assert.rejects(api.resolveProfile('v8-legacy-static-rgb-v1'), { message: 'Saved color math profile is unavailable; layout retained.' });
  assert.equal(calls.length, 0);
  assert.equal(await api.resolveProfile(null), PROFILE);
  await assert.rejects(api.resolveProfile('v8-rounded-static-rgb-v1'),
    { message: 'Native color profile response mismatch; layout retained.' });
  await assert.rejects(api.run('analysis', { mathProfile: 'x' }), { message: 'Missing qualified color math profile' });
  assert.ok(!calls.some((c) => c.name === 'native_color_upload_begin'));
});

test('a wrong reply identity is refused and the upload still aborted', async () => {
  const { calls, invoke } = recorder({
    native_color_upload_finish: (args) => ({ jobId: args.jobId, schema: 1, transport: 'other', operation: 'analysis' }),
  });
  const { api } = bridge(invoke);
  await assert.rejects(api.run('analysis', { mathProfile: PROFILE }), { message: 'Native color response identity mismatch' });
  assert.equal(calls.at(-1).name, 'native_color_upload_abort');
});

test('a cancel while encoding sends no abort; during the host job it does', async () => {
  const first = recorder();
  const { api } = bridge(first.invoke);
  const running = api.run('analysis', { mathProfile: PROFILE });
  api.cancelAll();
  await assert.rejects(running, { name: 'AbortError' });
  assert.equal(first.calls.length, 0);

  let release;
  const second = recorder({
    native_color_upload_finish: () => new Promise((resolve) => { release = resolve; }),
  });
  const b = bridge(second.invoke);
  const job = b.api.run('analysis', { mathProfile: PROFILE });
  while (!second.calls.some((c) => c.name === 'native_color_upload_finish')) await new Promise((r) => setTimeout(r, 1));
  assert.deepEqual(b.api.stages().map((s) => s.stage), ['native']);
  b.api.cancelAll();
  release({});
  await assert.rejects(job, { name: 'AbortError' });
  assert.ok(second.calls.filter((c) => c.name === 'native_color_upload_abort').length >= 1);
});

test('configured refuses a layout whose stones moved', async () => {
  const moved = { result: { stones: [{ x: 1, y: 2 }, { x: 3, y: 5 }] } };
  const { invoke } = recorder({
    native_color_profile_rr22: { schema: 1, profile: PROFILE },
    native_color_upload_finish: finishing('configured', moved),
  });
  const { api } = bridge(invoke);
  const layout = { stones: [{ x: 1, y: 2 }, { x: 3, y: 4 }], mask: new Uint8Array(4), sourceColorSettings: { mode: 'auto' } };
  await assert.rejects(api.configured(layout, new Uint8Array(16), 2, 2, { width: 10, height: 10, diameter: 2 }),
    { message: 'Native colors altered geometry; layout retained.' });
  const same = { result: { stones: [{ x: 1, y: 2, color: 1 }, { x: 3, y: 4, color: 0 }] } };
  const ok = bridge(recorder({
    native_color_profile_rr22: { schema: 1, profile: PROFILE },
    native_color_upload_finish: finishing('configured', same),
  }).invoke);
  const out = await ok.api.configured(layout, new Uint8Array(16), 2, 2, { width: 10, height: 10, diameter: 2 });
  assert.equal(out.stones[0].color, 1);
  assert.equal(out.mask, layout.mask);
});

test('cancelGeometryTasks and markDirty cancel the colour jobs first', async () => {
  let cancelled = 0;
  const { invoke } = recorder();
  const { window } = bridge(invoke, { cancelGeometryTasks: () => { cancelled += 1; }, markDirty: () => { cancelled += 1; } });
  window.cancelGeometryTasks();
  window.markDirty();
  assert.equal(cancelled, 2);
});

test('an analysis over the command channel of the test host', async () => {
  const invoke = async (name, args) => {
    const response = await fetch(host.base + 'ipc/' + name, {
      method: 'POST', body: JSON.stringify(args), headers: { 'content-type': 'application/json' },
    });
    const value = await response.json();
    if (!response.ok) throw value;
    return value;
  };
  const { api } = bridge(invoke);
  const rgba = new Uint8Array(32 * 32 * 4);
  for (let i = 0; i < 32 * 32; i += 1) {
    const left = i % 32 < 16;
    rgba.set(left ? [220, 30, 30, 255] : [20, 40, 210, 255], i * 4);
  }
  const profile = await api.resolveProfile(null);
  const result = await api.run('analysis', {
    schema: 1, algorithm: 'standalone-source-analysis70z-v1', mathProfile: profile, width: 32, height: 32,
    rgba, mask: new Uint8Array(32 * 32).fill(1),
    options: { width: 20, height: 20, diameter: 2.8, holeExtra: 0.2, ignoreWhite: false, white: 250 },
    limit: 8, detail59: false,
  });
  assert.equal(result.clusters.length, 2);
  assert.equal(result.mode, 'auto');
  assert.equal(api.receipts().length, 1);
  assert.equal(api.receipts()[0].operation, 'analysis');
});
