// The Stroke-Following bridge (assets/native-stroke70z.js) on the lettering bridges' shared pattern
// as pure page logic: each runs in a window of its own with a fake host bridge, a fixed page clock,
// fake timers and a stand-in for the page's cancel chain.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { lendShell } from './shell-stand-in.mjs';

const assets = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'assets');
const sharedSource = readFileSync(path.join(assets, 'lettering-bridge.js'), 'utf8');
const strokeSource = readFileSync(path.join(assets, 'native-stroke70z.js'), 'utf8');

const ALGORITHM = '70f-center-only-four-phase+70g-v1';
const CLOCK_MS = 1765000000000;
const FIRST_ID = CLOCK_MS * 1000;
const OPTIONS = Object.freeze({
  size: 'SS10', width: 40, height: 30, diameter: 2.8, holeExtra: 0.2, gap: 0.5, density: 100, colors: 1,
});
const MASK = Uint8Array.from([0, 1, 1, 0, 0, 1]);

function strokePage(answer, page = {}) {
  const log = [];
  const timers = [];
  const window = { cancelGeometryTasks() { log.push('page cancel'); }, ...page };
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
    Date: { now: () => CLOCK_MS },
    setTimeout(run, ms) { timers.push({ run, ms, cleared: false }); return timers.length; },
    clearTimeout(id) { if (timers[id - 1]) timers[id - 1].cleared = true; },
  });
  lendShell(window);
  vm.runInContext(sharedSource, context);
  vm.runInContext(strokeSource, context);
  return { window, log, timers, bridge: window.QMSNativeStroke70Z };
}

const engineReply = (jobId, extra = {}) => ({
  algorithm: ALGORITHM, jobId, schema: 1, nativeMs: 12.5, points: [{ x: 1, y: 2, color: 0 }],
  metrics: { estimatedHoleSamplesOutsideOriginal: 0.4249 }, dots: [], diagnostic: { holeMM: 3 }, ...extra,
});
const answering = (reply) => (name, args) => (name === 'native_stroke_generate' ? reply(args) : true);
const later = () => {
  let settle;
  const promise = new Promise((resolve, reject) => { settle = { resolve, reject }; });
  return { promise, ...settle };
};
const plain = (value) => JSON.parse(JSON.stringify(value));
const calls = (log, name) => log.filter((entry) => typeof entry === 'object' && entry.name === name);

test('the request, the ids from the page clock, the whole reply and a receipt', async () => {
  const { bridge, log, timers } = strokePage(answering((args) => engineReply(args.jobId)));
  const reply = await bridge.compute(MASK, 3, 2, OPTIONS);
  assert.equal(reply.jobId, FIRST_ID);
  assert.deepEqual(plain(reply.points), [{ x: 1, y: 2, color: 0 }]);
  await bridge.compute([1, 0, 0, 0], 2, 2, { ...OPTIONS, detail: 0, spaceX: 0, spaceY: 0 });
  const sent = calls(log, 'native_stroke_generate');
  assert.deepEqual(sent.map((call) => call.args.jobId), [FIRST_ID, FIRST_ID + 1]);
  assert.deepEqual(sent[0].args.request, {
    schema: 1,
    algorithm: ALGORITHM,
    width: 3,
    height: 2,
    mask: [0, 1, 1, 0, 0, 1],
    size: 'SS10',
    detail: 65,
    physical: { width: 40, height: 30, diameter: 2.8, holeExtra: 0.2, gap: 0.5, density: 100, spaceX: 0, spaceY: 0 },
  });
  assert.equal(sent[1].args.request.detail, 0);
  assert.deepEqual(timers.map((timer) => [timer.ms, timer.cleared]), [[90000, true], [90000, true]]);
  const receipts = plain(bridge.receipts);
  assert.deepEqual(receipts.map(({ totalMS, ...rest }) => rest), [
    { jobId: FIRST_ID, algorithm: ALGORITHM, points: 1, nativeMS: 12.5, nativeOnly: true, maskBytes: 6 },
    { jobId: FIRST_ID + 1, algorithm: ALGORITHM, points: 1, nativeMS: 12.5, nativeOnly: true, maskBytes: 4 },
  ]);
  assert.ok(receipts.every((receipt) => typeof receipt.totalMS === 'number'));
});

test("the page's spacing normalisation gives the physical numbers when it is there", async () => {
  const normalize = (o) => ({ ...o, gap: 0.6, spaceX: 0, spaceY: 0, extra: 'ignored' });
  const { bridge, log } = strokePage(answering((args) => engineReply(args.jobId)), { QMSSpacing: { normalize } });
  await bridge.compute(MASK, 3, 2, OPTIONS);
  assert.deepEqual(calls(log, 'native_stroke_generate')[0].args.request.physical,
    { width: 40, height: 30, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100, spaceX: 0, spaceY: 0 });
});

test('on time-out the host job is cancelled and the existing layout kept', async () => {
  const reply = later();
  const { bridge, log, timers } = strokePage((name) => (name === 'native_stroke_generate' ? reply.promise : true));
  const computed = bridge.compute(MASK, 3, 2, OPTIONS);
  assert.deepEqual(plain(bridge.activeJobs), [FIRST_ID]);
  timers[0].run();
  await assert.rejects(computed, (error) => error.message === 'Native Stroke-Following timed out; existing layout retained.');
  assert.deepEqual(calls(log, 'native_filled_cancel').map((call) => call.args), [{ jobId: FIRST_ID }]);
  reply.resolve(engineReply(FIRST_ID));
  assert.deepEqual(plain(bridge.activeJobs), []);
});

test('a reply of another job, of another contract or without a points list is an identity mismatch', async () => {
  const replies = [
    (jobId) => engineReply(jobId + 1),
    (jobId) => engineReply(jobId, { points: { length: 1 } }),
    (jobId) => engineReply(jobId, { points: undefined }),
    (jobId) => engineReply(jobId, { schema: 2 }),
    (jobId) => engineReply(jobId, { algorithm: 'local-detail-center-only-v1' }),
    () => null,
  ];
  for (const reply of replies) {
    const { bridge } = strokePage(answering((args) => reply(args.jobId)));
    await assert.rejects(bridge.compute(MASK, 3, 2, OPTIONS),
      (error) => error.message === 'Native Stroke result identity mismatch; layout retained.');
  }
});

test("a new epoch or a changed page ends the call with the generation abort; the host's sentence otherwise", async () => {
  const reply = later();
  const { bridge, log } = strokePage((name) => (name === 'native_stroke_generate' ? reply.promise : true));
  const computed = bridge.compute(MASK, 3, 2, OPTIONS);
  bridge.cancel();
  assert.deepEqual(calls(log, 'native_filled_cancel').map((call) => call.args), [{ jobId: FIRST_ID }]);
  reply.reject('Native Stroke-Following cancelled');
  await assert.rejects(computed, (error) => error.name === 'AbortError' && error.message === 'Generation cancelled.');

  for (const change of [(w) => { w.revision = 5; }, (w) => { w.sourceSelectionSequence = 3; }, (w) => { w.snapshot = () => ({}); }]) {
    const pending = later();
    const page = strokePage((name) => (name === 'native_stroke_generate' ? pending.promise : true),
      { revision: 4, sourceSelectionSequence: 2 });
    const result = page.bridge.compute(MASK, 3, 2, OPTIONS);
    change(page.window);
    pending.resolve(engineReply(FIRST_ID));
    await assert.rejects(result, (error) => error.name === 'AbortError');
  }

  const { bridge: failing } = strokePage(answering(() => Promise.reject('No foreground')));
  await assert.rejects(failing.compute(MASK, 3, 2, OPTIONS), (error) => error.message === 'No foreground');
});

test('Stroke-Following is offered for single-colour image projects at four sizes, full density, sparse ink', () => {
  const { bridge } = strokePage(answering(() => null));
  const base = { kind: 'image', colors: 1, size: 'SS10', diameter: 2.8, density: 100 };
  const cases = [
    [base, 0.1, true],
    [{ ...base, size: 'SS6', diameter: 2 }, 0.1, true],
    [{ ...base, size: 'SS16', diameter: 4 }, 0.1, true],
    [{ ...base, size: 'SS20', diameter: 4.8 }, 0.1, true],
    [{ ...base, colors: ['#000000'] }, 0.1, true],
    [{ ...base, spaceX: 0, spaceY: 0 }, 0.15, true],
    [{ ...base, size: 'SS16', diameter: 3.9 }, 0.1, false],
    [{ ...base, size: 'SS12', diameter: 3.1 }, 0.1, false],
    [{ ...base, colors: 2 }, 0.1, false],
    [{ ...base, kind: 'text' }, 0.1, false],
    [{ ...base, density: 99 }, 0.1, false],
    [{ ...base, spaceX: 0.2 }, 0.1, false],
    [{ ...base, spaceY: -0.1 }, 0.1, false],
    [base, 0, false],
    [base, 0.1501, false],
  ];
  for (const [options, share, expected] of cases) {
    assert.equal(bridge.offered(options, share), expected, JSON.stringify([options, share]));
  }
  // Ink is alpha above 200.
  const data = new Uint8ClampedArray(4 * 4);
  data[3] = 201;
  data[7] = 200;
  data[11] = 255;
  assert.equal(bridge.inkShare({ width: 2, height: 2, data }), 0.5);
});

test('the strategy preview keeps the hole estimate, the diagnostic and the dots, with its warning and message', () => {
  const { bridge } = strokePage(answering(() => null));
  const reply = engineReply(FIRST_ID, { points: [{ x: 1, y: 1 }, { x: 5, y: 1 }] });
  assert.deepEqual(plain(bridge.proposal(reply)), {
    points: [{ x: 1, y: 1 }, { x: 5, y: 1 }],
    estimatedHoleSamplesOutsideOriginal: 0.4249,
    diagnostic: { holeMM: 3 },
    dots: [],
    warning: 'Experimental Stroke-Following: cutting holes may extend beyond source ink; inspect dots, joins and stroke weight.',
  });
  assert.equal(bridge.previewMessage(40, reply), 'Current stones: 40. Proposed stones: 2. Estimated hole samples ' +
    'outside source ink before detached-dot additions: 42%. Thin strokes may become heavier.');
});

test('without the host bridge or the shared pattern nothing installs', () => {
  assert.equal(strokePage(null).window.QMSNativeStroke70Z, undefined);
});
