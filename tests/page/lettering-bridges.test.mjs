// The lettering bridges' shared pattern (assets/lettering-bridge.js) and the text frame
// bridge (assets/native-text-frame70z.js) as pure page logic: each runs in a window of its own with
// a fake host bridge, fake timers and a stand-in for the page's cancel chain.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { lendShell } from './shell-stand-in.mjs';

const assets = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'assets');
const sharedSource = readFileSync(path.join(assets, 'lettering-bridge.js'), 'utf8');
const frameSource = readFileSync(path.join(assets, 'native-text-frame70z.js'), 'utf8');

const ALGORITHM = 'type65-frame-v1';
const REQUEST = Object.freeze({ schema: 1, algorithm: ALGORITHM, operation: 'logical', edgeAlpha: [] });

// A page whose host answers through `answer(name, args)`; every call and every run of the page's
// own cancel is logged in order. `window` members in `page` are set before the scripts run.
function bridgePage(answer, page = {}) {
  const log = [];
  const timers = [];
  const window = {
    cancelGeometryTasks() { log.push('page cancel'); },
    ...page,
  };
  if (answer) {
    window.CorvensteadHost = {
      invoke(name, args) {
        log.push({ name, args: JSON.parse(JSON.stringify(args)) });
        return answer(name, args);
      },
    };
  }
  const context = vm.createContext({
    window,
    setTimeout(run, ms) { timers.push({ run, ms, cleared: false }); return timers.length; },
    clearTimeout(id) { if (timers[id - 1]) timers[id - 1].cleared = true; },
  });
  lendShell(window);
  vm.runInContext(sharedSource, context);
  vm.runInContext(frameSource, context);
  return { window, log, timers, bridge: window.QMSNativeTextFrame70Z };
}

const envelope = (jobId, result = { pass: true, thin: false }) => ({ algorithm: ALGORITHM, jobId, result, schema: 1 });
const answering = (reply) => (name, args) => (name === 'native_text_frame' ? reply(args) : null);
const later = () => {
  let settle;
  const promise = new Promise((resolve, reject) => { settle = { resolve, reject }; });
  return { promise, ...settle };
};
// Values made inside the page's realm, as plain values of this one.
const plain = (value) => JSON.parse(JSON.stringify(value));
const calls = (log, name) => log.filter((entry) => typeof entry === 'object' && entry.name === name);

test('jobs are numbered from 7,000,000,000,001 and the result and a receipt come back', async () => {
  const { bridge, log, timers } = bridgePage(answering((args) => envelope(args.jobId)));
  assert.deepEqual(await bridge.assess(REQUEST), { pass: true, thin: false });
  await bridge.assess({ ...REQUEST, operation: 'full', edgeAlpha: [0, 0, 0, 0, 0, 0, 0, 0] });
  assert.deepEqual(calls(log, 'native_text_frame').map((call) => call.args.jobId), [7000000000001, 7000000000002]);
  assert.deepEqual(calls(log, 'native_text_frame')[0].args.request, REQUEST);
  assert.deepEqual(timers.map((timer) => [timer.ms, timer.cleared]), [[90000, true], [90000, true]]);
  const receipts = plain(bridge.receipts);
  assert.deepEqual(receipts.map(({ elapsedMS, ...rest }) => rest), [
    { operation: 'logical', nativeOnly: true, pass: true, edgeValues: 0 },
    { operation: 'full', nativeOnly: true, pass: true, edgeValues: 8 },
  ]);
  assert.ok(receipts.every((receipt) => typeof receipt.elapsedMS === 'number'));
  assert.deepEqual(plain(bridge.activeJobs), []);
});

test('a refusal is a result', async () => {
  const refusal = { pass: false, refusal: 'Text reaches the design edge. Move it inward or reduce its width before applying.', thin: true };
  const { bridge } = bridgePage(answering((args) => envelope(args.jobId, refusal)));
  assert.deepEqual(await bridge.assess(REQUEST), refusal);
});

test('on time-out the host job is cancelled and the late reply ignored', async () => {
  const reply = later();
  const { bridge, log, timers } = bridgePage((name) => (name === 'native_text_frame' ? reply.promise : true));
  const assessed = bridge.assess(REQUEST);
  assert.deepEqual(plain(bridge.activeJobs), [7000000000001]);
  timers[0].run();
  await assert.rejects(assessed, (error) => error.message === 'Native text preflight timed out; committed layout retained.');
  assert.deepEqual(calls(log, 'native_filled_cancel').map((call) => call.args), [{ jobId: 7000000000001 }]);
  reply.resolve(envelope(7000000000001));
  assert.deepEqual(plain(bridge.activeJobs), []);
  assert.deepEqual(plain(bridge.receipts), []);
});

test('a reply of another job, or without boolean pass and thin, is an identity mismatch', async () => {
  const replies = [
    (jobId) => envelope(jobId + 1),
    (jobId) => envelope(jobId, { pass: true }),
    (jobId) => envelope(jobId, { pass: 'yes', thin: false }),
    (jobId) => ({ ...envelope(jobId), schema: 2 }),
    (jobId) => ({ ...envelope(jobId), algorithm: 'type65-frame-v2' }),
    (jobId) => ({ algorithm: ALGORITHM, jobId, schema: 1 }),
    () => null,
  ];
  for (const reply of replies) {
    const { bridge } = bridgePage(answering((args) => reply(args.jobId)));
    await assert.rejects(bridge.assess(REQUEST), (error) => error.message === 'Native text preflight identity mismatch');
  }
});

test("the page's cancel during a call cancels the host job first and ends the call with the generation abort", async () => {
  const reply = later();
  const { bridge, window, log } = bridgePage((name) => (name === 'native_text_frame' ? reply.promise : true));
  const assessed = bridge.assess(REQUEST);
  window.cancelGeometryTasks();
  assert.deepEqual(log.slice(1), [{ name: 'native_filled_cancel', args: { jobId: 7000000000001 } }, 'page cancel']);
  reply.resolve(envelope(7000000000001));
  await assert.rejects(assessed, (error) => error.name === 'AbortError' && error.message === 'Generation cancelled.');
  // With nothing in flight the page's cancel only reaches the page.
  window.cancelGeometryTasks();
  assert.deepEqual(log.slice(3), ['page cancel']);
});

test('a change of the page state during a call aborts it, a host failure included', async () => {
  for (const change of [(w) => { w.revision = 5; }, (w) => { w.type65Revision = 1; }, (w) => { w.snapshot = () => ({ stones: [] }); }]) {
    const reply = later();
    const { bridge, window } = bridgePage((name) => (name === 'native_text_frame' ? reply.promise : true),
      { revision: 4, sourceSelectionSequence: 2 });
    const assessed = bridge.assess(REQUEST);
    change(window);
    reply.reject('Native text preflight cancelled');
    await assert.rejects(assessed, (error) => error.name === 'AbortError');
  }
});

test("a host failure is re-thrown with the host's exact sentence", async () => {
  const { bridge } = bridgePage(answering(() => Promise.reject('Unsupported native text preflight contract')));
  await assert.rejects(bridge.assess(REQUEST), (error) =>
    error.message === 'Unsupported native text preflight contract' && error.name === 'Error');
  assert.deepEqual(plain(bridge.activeJobs), []);
});

test('the border alpha runs column by column (top, bottom), then row by row (left, right)', () => {
  const { bridge } = bridgePage(answering(() => null));
  const width = 3;
  const height = 2;
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) data[4 * (x + y * width) + 3] = 10 * x + y;
  }
  // (0,0), (0,1), (1,0), (1,1), (2,0), (2,1), then (0,0), (2,0), (0,1), (2,1)
  assert.deepEqual(plain(bridge.borderAlpha({ width, height, data })), [0, 1, 10, 11, 20, 21, 0, 20, 1, 21]);
  const canvas = { width, height, getContext: () => ({ getImageData: () => ({ width, height, data }) }) };
  assert.equal(bridge.borderAlpha(canvas).length, 2 * (width + height));
});

test('without the host bridge nothing installs; without a page cancel nothing is wrapped', async () => {
  const bare = bridgePage(null);
  assert.equal(bare.window.QMSNativeTextFrame70Z, undefined);
  assert.equal(bare.window.QMSNativeLetteringBridge, undefined);
  const { bridge, window } = bridgePage(answering((args) => envelope(args.jobId)), { cancelGeometryTasks: undefined });
  assert.equal(window.cancelGeometryTasks, undefined);
  assert.deepEqual(await bridge.assess(REQUEST), { pass: true, thin: false });
});
