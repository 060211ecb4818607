// The quality bridge (assets/native-quality70z.js) and the validation bridge
// (assets/native-validation70z.js) as page logic against recording stand-ins for the host bridge,
// with timers the test moves by hand; then the quality commands over /ipc on the browser test host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { host, usePageHost } from './page-harness.mjs';

usePageHost({ browser: false });

const here = path.dirname(fileURLToPath(import.meta.url));
const asset = (name) => readFileSync(path.join(here, '..', '..', 'web', 'assets', name), 'utf8');
const qualitySource = asset('native-quality70z.js');
const precisionSource = asset('precision-adapter.js');
const validationSource = asset('native-validation70z.js');

// Timers of the page: zero delays run at once (after the current turn), longer ones wait for `fire`.
function pageTimers() {
  const waiting = new Map();
  let next = 1;
  return {
    setTimeout(fn, delay) {
      const id = next++;
      if (!(delay > 0)) setImmediate(fn);
      else waiting.set(id, { fn, delay });
      return id;
    },
    clearTimeout(id) { waiting.delete(id); },
    fire(delay) {
      for (const [id, timer] of [...waiting]) {
        if (timer.delay === delay) {
          waiting.delete(id);
          timer.fn();
        }
      }
    },
    pending() { return [...waiting.values()].map((timer) => timer.delay); },
  };
}

function page(invoke, window = {}) {
  const timers = pageTimers();
  Object.assign(window, { CorvensteadHost: { invoke } });
  if (!('QMSNativeFilled70X' in window)) window.QMSNativeFilled70X = { backend: 'native' };
  const context = vm.createContext({
    window, btoa, TextEncoder, Uint8Array, Uint8ClampedArray, Object, Error, JSON, String, Map, Promise, Number,
    Array, setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout,
  });
  // The shell's turn for the page runs on the same timers as the scripts.
  window.KVEditorShell ??= { yieldToPage: () => new Promise((resolve) => timers.setTimeout(resolve, 0)) };
  vm.runInContext(qualitySource, context);
  vm.runInContext(precisionSource, context);
  vm.runInContext(validationSource, context);
  return { window, timers, quality: window.QMSNativeQuality70Z, validation: window.QMSNativeValidation70Z };
}

// A bridge that records every call and answers from `replies` (name -> value or function).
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

const finished = (width, height) => (args) => ({
  schema: 1, jobId: args.jobId, algorithm: 'quality70i-v1', nativeMS: 2.5,
  result: { version: 'quality70i-v1', warnings: [], measurements: { preview: [width, height] } },
});

const preview = (width, height) => ({ width, height, rgba: new Uint8Array(width * height * 4).map((_, i) => i & 0xff) });

test('a check: ids, pieces of 65,536 bytes, the request, and an abort at the end', async () => {
  const { calls, invoke } = recorder({ native_quality_finish: finished(200, 90) });
  const { quality, window } = page(invoke);
  assert.equal(window.QMS70ZQualityAcceptance, true);
  assert.equal(quality.enabled, true);
  const image = preview(200, 90);  // 72,000 bytes: two pieces
  const result = await quality.check(image, { width: 50 }, null);
  assert.deepEqual(Array.from(result.measurements.preview), [200, 90]);
  assert.deepEqual(calls.map((c) => c.name), ['native_quality_begin', 'native_quality_chunk', 'native_quality_chunk',
    'native_quality_finish', 'native_quality_abort']);
  assert.deepEqual(calls[0].args, {
    jobId: 8500000000001,
    request: { schema: 1, algorithm: 'quality70i-v1', width: 200, height: 90, rgba: [], options: { width: 50 }, config: null },
  });
  const chunks = calls.filter((c) => c.name === 'native_quality_chunk');
  assert.deepEqual(chunks.map((c) => c.args.offset), [0, 65536]);
  const sent = Buffer.concat(chunks.map((c) => Buffer.from(c.args.chunk, 'base64')));
  assert.deepEqual(new Uint8Array(sent), image.rgba);
  assert.deepEqual(calls.at(-1).args, { jobId: 8500000000001 });
  const receipt = quality.receipts.at(-1);
  assert.equal(receipt.jobId, 8500000000001);
  assert.equal(receipt.nativeOnly, true);
  assert.equal(receipt.bytes, 72000);
  assert.equal(receipt.nativeMS, 2.5);
  // The next check takes the next id (its reply, made for the first preview, is refused).
  await assert.rejects(quality.check(preview(2, 2), {}, { foreground70d: 'stencil' }), /contract mismatch/);
  assert.equal(calls.at(-1).args.jobId, 8500000000002);
  assert.deepEqual(calls.at(-4).args.request.config, { foreground70d: 'stencil' });
});

test('previews the host would refuse are refused before any call', async () => {
  const { calls, invoke } = recorder();
  const { quality } = page(invoke);
  const size = /^Error: Quality check uses the existing preview, up to one million pixels\.$/;
  await assert.rejects(quality.check({ width: 1000, height: 1001, rgba: new Uint8Array(4004000) }, {}), size);
  await assert.rejects(quality.check({ width: 0, height: 10, rgba: new Uint8Array(0) }, {}), size);
  await assert.rejects(quality.check({ width: 2, height: 2, rgba: new Uint8Array(15) }, {}), size);
  await assert.rejects(quality.check({ width: 2.5, height: 2, rgba: new Uint8Array(20) }, {}), size);
  assert.equal(calls.length, 0);
});

test('host failures pass unchanged, a foreign result is refused, and both still abort', async () => {
  const failing = recorder({ native_quality_finish: () => { throw 'Incomplete quality upload'; } });
  await assert.rejects(page(failing.invoke).quality.check(preview(2, 2), {}), (error) => error === 'Incomplete quality upload');
  assert.equal(failing.calls.at(-1).name, 'native_quality_abort');

  for (const reply of [finished(3, 2), (args) => ({ ...finished(2, 2)(args), jobId: 1 }),
    (args) => ({ ...finished(2, 2)(args), result: { version: 'x', measurements: { preview: [2, 2] } } })]) {
    const foreign = recorder({ native_quality_finish: reply });
    await assert.rejects(page(foreign.invoke).quality.check(preview(2, 2), {}),
      /^Error: Native quality result contract mismatch; layout retained\.$/);
    assert.equal(foreign.calls.at(-1).name, 'native_quality_abort');
  }
});

test('90,000 ms without an answer: abort and the timeout sentence', async () => {
  const { calls, invoke } = recorder({ native_quality_finish: () => new Promise(() => {}) });
  const { quality, timers } = page(invoke);
  const checking = quality.check(preview(2, 2), {});
  for (let i = 0; i < 20 && !calls.some((c) => c.name === 'native_quality_finish'); i += 1) {
    await new Promise((resolve) => setImmediate(resolve));
  }
  assert.deepEqual(timers.pending(), [90000]);
  assert.deepEqual(Array.from(quality.active), [8500000000001]);
  timers.fire(90000);
  await assert.rejects(checking, /^Error: Native quality check timed out; layout retained\.$/);
  assert.ok(calls.filter((c) => c.name === 'native_quality_abort').length >= 1);
  assert.deepEqual(Array.from(quality.active), []);
});

test('a page-side cancel aborts every active job', async () => {
  const { calls, invoke } = recorder({ native_quality_finish: () => new Promise(() => {}) });
  const { quality, window } = page(invoke);
  const first = quality.check(preview(2, 2), {});
  const second = quality.check(preview(2, 2), {});
  await new Promise((resolve) => setImmediate(resolve));
  window.cancelGeometryTasks();
  await assert.rejects(first);
  await assert.rejects(second);
  const aborted = calls.filter((c) => c.name === 'native_quality_abort').map((c) => c.args.jobId);
  assert.ok(aborted.includes(8500000000001) && aborted.includes(8500000000002));
});

test('receipts keep the last 100 checks', async () => {
  const { invoke } = recorder({ native_quality_finish: finished(1, 1) });
  const { quality } = page(invoke);
  for (let i = 0; i < 101; i += 1) await quality.check(preview(1, 1), {});
  const receipts = quality.receipts;
  assert.equal(receipts.length, 100);
  assert.equal(receipts[0].jobId, 8500000000002);
  assert.equal(receipts[99].jobId, 8500000000101);
});

test('metadata: the request, and a reply without result is refused', async () => {
  const good = recorder({ native_quality_metadata: { schema: 1, algorithm: 'quality70i-metadata-v1', result: { needsWhite: true } } });
  const { quality } = page(good.invoke);
  const result = await quality.metadata({ operation: 'needsWhite', width: 10, height: 8, analysis: null, options: { width: 1 } });
  assert.deepEqual(result, { needsWhite: true });
  assert.deepEqual(good.calls[0].args, { request: { schema: 1, algorithm: 'quality70i-metadata-v1', operation: 'needsWhite',
    width: 10, height: 8, analysis: null, options: { width: 1 } } });
  for (const reply of [{ schema: 1, algorithm: 'quality70i-metadata-v1' }, { schema: 2, algorithm: 'quality70i-metadata-v1', result: {} }]) {
    const bad = recorder({ native_quality_metadata: reply });
    await assert.rejects(page(bad.invoke).quality.metadata({ width: 1, height: 1 }),
      /^Error: Native quality metadata contract mismatch; layout retained\.$/);
  }
});

test('the acceptance flag: set when undefined, kept when set, and the native backend is needed', () => {
  assert.equal(page(recorder().invoke, { QMS70ZQualityAcceptance: false }).quality.enabled, false);
  assert.equal(page(recorder().invoke, { QMSNativeFilled70X: { backend: 'page' } }).quality.enabled, false);
});

test('validation packets: ids, the request, the contract and a cache of 12', async () => {
  const sent = [];
  const packetOf = (args) => {
    if (args.chunk) sent.push(JSON.parse(Buffer.from(args.chunk, 'base64').toString('utf8')));
    return null;
  };
  let algorithm = 'validation-packet70w-v1';
  const { calls, invoke } = recorder({
    native_precision_upload_chunk: packetOf,
    native_precision_upload_finish: () => ({ schema: 1, algorithm, exact: { pass: true } }),
  });
  const { validation } = page(invoke);
  const options = { width: 100, height: 100, diameter: 2.8, holeExtra: 0.2, gap: 0.4, extra: 1 };
  assert.equal(await validation.exactPass([{ x: 1, y: 2, color: 3 }], options), true);
  assert.equal(calls[0].args.jobId, 870000001);
  assert.deepEqual(sent[0], { operation: 'validationPacket', mirror: false, request: { schema: 1, algorithm: 'precision57b-v1',
    points: [{ x: 1, y: 2 }], options: { width: 100, height: 100, diameter: 2.8, holeExtra: 0.2, gap: 0.4, density: 100 },
    enabled: false } });
  await validation.packet([{ x: 1, y: 2 }], options);
  assert.equal(sent.length, 1, 'a cached packet is not asked again');
  for (let i = 0; i < 14; i += 1) await validation.packet([{ x: i, y: 0 }], options);
  assert.equal(validation.packets, 12);
  algorithm = 'x';
  await assert.rejects(validation.packet([{ x: 99, y: 0 }], options), /^Error: Unsupported native validation result\.$/);
  assert.equal(validation.packets, 12);
});

// ---- Over the browser test host -----------------------------------------------------------------

async function ipc(name, args) {
  const response = await fetch(host.base + 'ipc/' + name, {
    method: 'POST', body: JSON.stringify(args), headers: { 'content-type': 'application/json' },
  });
  const value = await response.json();
  if (!response.ok) throw value;
  return value;
}

const OPTIONS = {
  width: 40, height: 40, diameter: 2.8, holeExtra: 0.2, density: 100, gap: 0.3, threshold: 128, brightness: 0,
  contrast: 0, white: 255, ignoreWhite: false, invert: false, mode: 'fill', size: 'SS10',
};

test('the quality commands over the command channel of the test host', async () => {
  await assert.rejects(ipc('native_quality_begin', { jobId: 1, request: { schema: 1, algorithm: 'quality70i-v1',
    width: 1000, height: 1001, rgba: [], options: OPTIONS, config: null } }),
  (error) => error === 'Quality check uses the existing preview, up to one million pixels.');

  // White paper with a black line one pixel wide.
  const rgba = new Uint8Array(40 * 40 * 4).fill(255);
  for (let y = 5; y < 35; y += 1) rgba.fill(0, 4 * (y * 40 + 20), 4 * (y * 40 + 20) + 3);
  const { quality } = page(ipc);
  const result = await quality.check({ width: 40, height: 40, rgba }, OPTIONS, null);
  assert.ok(result.warnings.some((warning) => warning.id === 'fine-details'), JSON.stringify(result.warnings));

  const framing = { width: 100, height: 100, cropL: 0, cropR: 0, cropT: 0, cropB: 0, scale: 100, rotation: 0,
    offsetX: 0, offsetY: 0, diameter: 2.8, holeExtra: 0.2 };
  const reply = await ipc('native_quality_metadata', { request: { operation: 'needsWhite', schema: 1,
    algorithm: 'quality70i-metadata-v1', width: 100, height: 100, analysis: { box: { x: 0, y: 0, width: 100, height: 100 } },
    options: framing } });
  assert.deepEqual(reply, { algorithm: 'quality70i-metadata-v1', result: { needsWhite: true }, schema: 1 });
});
