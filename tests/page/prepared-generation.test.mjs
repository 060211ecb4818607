// The native generation bridge (assets/prepared-generation.js) as pure page logic: a
// recording stand-in for the host bridge and a timer the test fires by hand.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { lendShell } from './shell-stand-in.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = readFileSync(path.join(here, '..', '..', 'web', 'assets', 'prepared-generation.js'), 'utf8');

function bridge(replies = {}) {
  const calls = [];
  const timers = [];
  const invoke = async (name, args) => {
    calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
    const reply = replies[name];
    if (typeof reply === 'function') return reply(args);
    return reply === undefined ? null : reply;
  };
  const window = { CorvensteadHost: { invoke } };
  const context = vm.createContext({
    window, atob, Uint8Array, Object, Error, JSON, String, Math, Promise, Array,
    setTimeout: (fn, delay) => { timers.push({ fn, delay }); return timers.length; },
    clearTimeout: (id) => { if (timers[id - 1]) timers[id - 1].fn = null; },
  });
  lendShell(window);
  vm.runInContext(source, context);
  return { api: window.QMSNativePreparedGeneration70Z, calls, timers };
}

const JOB = 910000002;
const identity = { schema: 1, jobId: JOB, projectId: 'p' };
const maskBits = (bytes) => Buffer.from(new Uint8Array(bytes)).toString('base64');

function result(extra = {}) {
  return {
    nativeContract: 'prepared-native-contour-editor70z-v1', nativeJobId: JOB, stones: [{ x: 1, y: 2 }],
    precision57b: { final: { pass: true } }, maskBits: maskBits([1, 1]), ...extra,
  };
}

const run = (extra = {}) => ({ mode: 'contour', handle: 4, identity, width: 3, height: 3, ...extra });
const names = (calls) => calls.map((c) => c.name);

test('a checked result, then the source released and the upload aborted', async () => {
  const { api, calls, timers } = bridge({ native_prepared_generate: result() });
  const reply = await api.generate(run());
  assert.equal(reply.nativeJobId, JOB);
  assert.deepEqual(names(calls), ['native_prepared_generate', 'native_prepared_release', 'native_source_upload_abort']);
  assert.deepEqual(calls[0].args, { handle: 4, identity });
  assert.deepEqual(calls[1].args, { handle: 4, identity });
  assert.deepEqual(calls[2].args, { jobId: JOB });
  assert.equal(timers[0].delay, 90000);
});

test('a source kept for original colours is not released', async () => {
  const { api, calls } = bridge({ native_prepared_generate: result() });
  await api.generate(run({ keepHandle: true }));
  assert.deepEqual(names(calls), ['native_prepared_generate']);
});

test('identity and geometry checks of the result', async () => {
  const cases = [
    [{ nativeContract: 'prepared-native-outline-editor70z-v1' }, 'Native editor result identity or geometry validation failed'],
    [{ nativeJobId: JOB + 1 }, 'Native editor result identity or geometry validation failed'],
    [{ stones: {} }, 'Native editor result identity or geometry validation failed'],
    [{ precision57b: { final: { pass: 'true' } } }, 'Native editor result identity or geometry validation failed'],
    [{ maskBits: maskBits([1]) }, 'Native editor mask dimensions mismatch'],
    [{ maskBits: 'AQE' }, 'Native editor mask dimensions mismatch'],
  ];
  for (const [extra, message] of cases) {
    const { api, calls } = bridge({ native_prepared_generate: result(extra) });
    await assert.rejects(api.generate(run({ keepHandle: true })), { message });
    assert.ok(names(calls).includes('native_prepared_release'), 'a refused result releases even a kept handle');
  }
});

test('host failures carry the engine of the mode; a superseded generation reports its cancellation', async () => {
  for (const [mode, prefix] of [['outline', 'Native Outline'], ['contour', 'Native Contour'], ['fill', 'Native Filled'],
    ['silhouette', 'Native Filled']]) {
    const { api } = bridge({ native_prepared_generate: () => { throw 'Unknown prepared editor job'; } });
    await assert.rejects(api.generate(run({ mode })),
      { message: prefix + ' could not create a layout. Unknown prepared editor job' });
  }
  let current = true;
  const { api } = bridge({ native_prepared_generate: () => { current = false; throw 'Prepared source cancelled'; } });
  await assert.rejects(api.generate(run({ isCurrent: () => current })), { name: 'AbortError', message: 'Generation cancelled.' });
});

test('the 90,000 ms timer cancels the job and fails', async () => {
  const { api, calls, timers } = bridge({ native_prepared_generate: () => new Promise(() => {}) });
  const generated = api.generate(run());
  await new Promise((r) => setImmediate(r));
  timers[0].fn();
  await assert.rejects(generated, { message: 'Native generation timed out. Existing layout retained.' });
  assert.deepEqual(calls[1], { name: 'native_filled_cancel', args: { jobId: JOB } });
});

test('effects go only when given, and the mask unpacks least significant bit first', async () => {
  const { api, calls } = bridge({ native_prepared_generate: result() });
  await api.generate(run({ effects: [] }));
  assert.deepEqual(calls[0].args.effects, []);
  assert.deepEqual(Array.from(api.unpackMaskBits(maskBits([1, 1]), 3, 3)), [1, 0, 0, 0, 0, 0, 0, 0, 1]);
  assert.equal(api.strategyFor('fill'), 'integrated-packed70w-v1');
  assert.equal(api.strategyFor('outline'), 'outline-generation70w-v1');
});
