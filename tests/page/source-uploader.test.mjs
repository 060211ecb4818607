// The prepared-source uploader (assets/source-uploader.js) as pure page logic: a recording
// stand-in for the host bridge and timers the test controls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { lendShell } from './shell-stand-in.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = readFileSync(path.join(here, '..', '..', 'web', 'assets', 'source-uploader.js'), 'utf8');

// Timers under the test's control: `fire()` runs the pending timers whose delay is at least `min`.
function fakeTimers() {
  const pending = new Map();
  let next = 1;
  return {
    setTimeout(fn, delay) {
      const id = next++;
      pending.set(id, { fn, delay: delay || 0 });
      if (!delay) queueMicrotask(() => { if (pending.delete(id)) fn(); });
      return id;
    },
    clearTimeout(id) { pending.delete(id); },
    fire(min) {
      for (const [id, t] of [...pending]) {
        if (t.delay >= min) { pending.delete(id); t.fn(); }
      }
    },
    count(min) { return [...pending.values()].filter((t) => t.delay >= min).length; },
  };
}

// The uploader in a window of its own; `replies` answers commands by name (value or function).
function uploader(replies = {}, windowFlags = {}) {
  const calls = [];
  const timers = fakeTimers();
  const invoke = async (name, args, options) => {
    calls.push({ name, args: args instanceof Uint8Array ? args.length : JSON.parse(JSON.stringify(args)),
      headers: options && JSON.parse(JSON.stringify(options.headers)) });
    const reply = replies[name];
    if (typeof reply === 'function') return reply(args);
    return reply === undefined ? null : reply;
  };
  const window = {
    CorvensteadHost: { invoke },
    KVEditorShell: { yieldToPage: () => new Promise((resolve) => timers.setTimeout(resolve, 0)) },
    ...windowFlags,
  };
  const context = vm.createContext({
    window, btoa, Uint8Array, Object, Error, JSON, String, Number, Promise, Array,
    setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout, performance: { now: () => 0 },
  });
  lendShell(window);
  vm.runInContext(source, context);
  return { api: window.QMSNativeSourceUpload70Y, calls, timers };
}

const JOB = 910000001;

function plan(width = 64, height = 64, extra = {}) {
  const rgba = new Uint8Array(width * height * 4);
  for (let i = 0; i < rgba.length; i += 1) rgba[i] = (i * 13) & 0xff;
  return {
    request: { schema: 1, jobId: JOB, preparation: 'source70y-v1', width, height, rgba: [], mode: 'fill', trace: false },
    rgba,
    identity: { schema: 1, jobId: JOB, projectId: 'p' },
    colors: { schema: 1 },
    policy: { schema: 1 },
    ...extra,
  };
}

const goodReply = (handle = 3) => ({ schema: 1, contract: 'prepared-source-color70z-v1', handle, jobId: JOB });
const plain = (value) => JSON.parse(JSON.stringify(value));
const names = (calls) => calls.map((c) => c.name);

test('base64 chunks of 65,536 bytes, then the finish, and the transfer metrics', async () => {
  const { api, calls } = uploader({ native_prepared_source_finish: goodReply() });
  const p = plan(200, 100);  // 80,000 bytes: two chunks
  const reply = await api.prepare(p);
  assert.deepEqual(names(calls), ['native_source_upload_begin', 'native_source_upload_chunk',
    'native_source_upload_chunk', 'native_prepared_source_finish']);
  assert.deepEqual(calls[0].args.request.rgba, []);
  const chunks = calls.filter((c) => c.name === 'native_source_upload_chunk');
  assert.deepEqual(chunks.map((c) => c.args.offset), [0, 65536]);
  const sent = Buffer.concat(chunks.map((c) => Buffer.from(c.args.chunk, 'base64')));
  assert.deepEqual(new Uint8Array(sent), p.rgba);
  assert.deepEqual(Object.keys(calls[3].args), ['identity', 'colors', 'policy']);
  assert.equal(reply.handle, 3);
  assert.deepEqual(Object.keys(reply.transferMetrics),
    ['bytes', 'chunks', 'chunkSize', 'encodeMS', 'uploadMS', 'finishMS', 'totalMS']);
  assert.equal(reply.transferMetrics.bytes, 80000);
  assert.equal(reply.transferMetrics.chunks, 2);
  assert.equal(reply.transferMetrics.chunkSize, 65536);
});

test('raw bodies of 1,048,576 bytes with the release switch on', async () => {
  const { api, calls } = uploader({ native_prepared_source_finish: goodReply() }, { QMSReleaseEnginesV2: true });
  await api.prepare(plan(1000, 300));  // 1,200,000 bytes: two bodies
  const bodies = calls.filter((c) => c.name === 'native_source_upload_binary');
  assert.deepEqual(bodies.map((c) => c.args), [1048576, 151424]);
  assert.deepEqual(bodies.map((c) => c.headers), [
    { 'x-qms-source-job': String(JOB), 'x-qms-source-offset': '0' },
    { 'x-qms-source-job': String(JOB), 'x-qms-source-offset': '1048576' },
  ]);
});

test('a buffer of the wrong length or over 16,000,000 bytes is refused before any call', async () => {
  for (const p of [plan(64, 64, { rgba: new Uint8Array(10) }), plan(2001, 2000, { rgba: new Uint8Array(2001 * 2000 * 4) }),
    plan(64, 64, { rgba: [1, 2, 3] })]) {
    const { api, calls } = uploader();
    await assert.rejects(api.prepare(p), { message: 'Invalid native source buffer' });
    assert.deepEqual(calls, []);
  }
});

test('a reply of another contract, job or an unsafe handle is refused and the upload aborted', async () => {
  const replies = [
    { ...goodReply(), contract: 'other' },
    { ...goodReply(), jobId: JOB + 1 },
    goodReply(2 ** 53),
    goodReply(1.5),
    null,
  ];
  for (const reply of replies) {
    const { api, calls } = uploader({ native_prepared_source_finish: reply });
    await assert.rejects(api.prepare(plan(8, 8)), { message: 'Prepared source identity mismatch' });
    assert.equal(calls.at(-1).name, 'native_source_upload_abort');
    assert.deepEqual(calls.at(-1).args, { jobId: JOB });
  }
});

test('a host failure after begin aborts the upload and reaches the caller as an Error', async () => {
  const { api, calls } = uploader({
    native_source_upload_chunk: () => { throw 'Invalid upload offset/chunk length'; },
    native_source_upload_abort: () => { throw 'Unknown native source upload'; },
  });
  await assert.rejects(api.prepare(plan(8, 8)), { message: 'Invalid upload offset/chunk length' });
  assert.deepEqual(names(calls), ['native_source_upload_begin', 'native_source_upload_chunk', 'native_source_upload_abort']);

  // A failed begin has nothing to abort.
  const refused = uploader({ native_source_upload_begin: () => { throw 'Native upload job limit or duplicate ID'; } });
  await assert.rejects(refused.api.prepare(plan(8, 8)), { message: 'Native upload job limit or duplicate ID' });
  assert.deepEqual(names(refused.calls), ['native_source_upload_begin']);
});

test('a page gone stale after a valid reply releases the handle first', async () => {
  let stale = false;
  const { api, calls } = uploader({ native_prepared_source_finish: () => { stale = true; return goodReply(5); } });
  await assert.rejects(api.prepare(plan(8, 8, { isStale: () => stale })), { message: 'Generation cancelled.' });
  assert.deepEqual(names(calls).slice(-2), ['native_prepared_release', 'native_source_upload_abort']);
  assert.deepEqual(calls.at(-2).args, { handle: 5, identity: { schema: 1, jobId: JOB, projectId: 'p' } });
});

test('the 90,000 ms timer cancels the job and fails', async () => {
  let finish;
  const { api, calls, timers } = uploader({
    native_prepared_source_finish: () => new Promise((resolve) => { finish = resolve; }),
  });
  const prepared = api.prepare(plan(8, 8));
  while (!calls.some((c) => c.name === 'native_prepared_source_finish')) await new Promise((r) => setImmediate(r));
  assert.equal(timers.count(90000), 1);
  timers.fire(90000);
  await assert.rejects(prepared, { message: 'Native generation timed out. Existing layout retained.' });
  assert.ok(calls.some((c) => c.name === 'native_filled_cancel' && c.args.jobId === JOB));
  // The host's late success is released rather than kept.
  finish(goodReply(9));
  while (!calls.some((c) => c.name === 'native_source_upload_abort')) await new Promise((r) => setImmediate(r));
  assert.ok(calls.some((c) => c.name === 'native_prepared_release' && c.args.handle === 9));
});

test('the records of a plan', () => {
  const { api } = uploader();
  const colors = plain(api.colorRequest({
    mathProfile: 'v8-rounded-static-rgb-v1', width: 10, height: 20, white: 250,
    physical: { width: 40, height: 30, diameter: 2.2, holeExtra: 0.4, gap: 0.5, density: 100 },
    settings: { mode: 'limited', maxColors: 4 },
  }));
  assert.equal(colors.algorithm, 'source-color-assignment70z-v1');
  assert.equal(colors.limit, 4);
  assert.equal(colors.gap, 0.5);
  assert.equal(colors.attributionMethod, 'hybrid');
  assert.deepEqual(colors.options, { width: 40, height: 30, diameter: 2.2, holeExtra: 0.4, ignoreWhite: false, white: 250 });
  assert.equal(api.colorRequest({ settings: { mode: 'auto', maxColors: 4 } }).limit, 8);
  assert.equal(api.colorRequest({ attribution: false }).attributionMethod, null);

  const policy = api.finalPolicy({ enabled60: true });
  assert.equal(policy.algorithm, 'configured-source-color70z-v1');
  assert.equal(policy.editor, true);
  assert.equal(policy.color58, false);
  assert.equal(policy.geometry, true);

  const id = api.identity({ jobId: 4, projectId: 'p', strategy: 'contour-generation70w-v1' }, colors);
  assert.equal(id.schema, 1);
  assert.ok(!('rgba' in id.dependencies) && !('mask' in id.dependencies) && !('result' in id.dependencies));
  assert.equal(id.dependencies.mathProfile, 'v8-rounded-static-rgb-v1');
});
