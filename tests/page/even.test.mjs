// The Even Spacing bridge as pure page logic: the script runs against a stand-in repair panel whose
// host bridge is a fake `invoke`; no browser and no host needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const assets = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'assets');
const source = readFileSync(path.join(assets, 'native-even70z.js'), 'utf8');
const rulesSource = readFileSync(path.join(assets, 'stone-rules.js'), 'utf8');

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// A call the test answers by hand.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, no) => { resolve = ok; reject = no; });
  return { promise, resolve, reject };
}

// A repair panel with `count` stones on a line, the bridge loaded over it. `reply(args, window)`
// answers each host call (a thrown string is a host failure).
function loadPanel({ reply = () => true, count = 40, panel = {} } = {}) {
  const calls = [];
  const statuses = [];
  const renders = [];
  const original = { eligible: 0, even: 0 };
  const window = {
    stones: Array.from({ length: count }, (_, i) => ({ x: i * 3, y: 0, color: 0 })),
    selected: new Set(),
    revision: 4,
    sourceSelectionSequence: 2,
    repairCheckSequence70z: 0,
    QMSNativeEdit70Z: { project: 'p1' },
    QMSNativeSourceEdit70Z: { enabled: () => true },
    radius70s: () => 1.5,
    locked70s: (stone) => stone.locked === true,
    render70t: () => renders.push(window.eligibleEven70t()),
    cancel70s: () => { window.repairCheckSequence70z += 1; },
    propose70s: async () => { throw new Error('Legacy repair mutation is retired; use retained native editing.'); },
    snapshot: () => ({ stones: window.stones }),
    status: (text, tone) => statuses.push({ text, tone }),
    eligibleEven70t: () => { original.eligible += 1; return 'original'; },
    even70s: () => { original.even += 1; return 'original'; },
    ...panel,
  };
  window.CorvensteadHost = {
    async invoke(name, args) {
      calls.push({ name, request: JSON.parse(JSON.stringify(args.request)) });
      return reply(args, window);
    },
  };
  new Function('window', rulesSource)(window);
  new Function('window', source)(window);
  const select = (...indices) => { window.selected = new Set(indices); };
  return { window, calls, statuses, renders, original, select, bridge: window.QMSNativeEven70Z };
}

test('the switch is set when undefined and the wrappers call the originals while disabled', () => {
  const { window, original, bridge } = loadPanel();
  assert.equal(window.QMS70ZEvenAcceptance, true);
  assert.equal(bridge.enabled, true);
  assert.equal(bridge.installed, true);
  window.QMS70ZEvenAcceptance = 1;
  assert.equal(window.eligibleEven70t(), 'original');
  assert.equal(window.even70s(), 'original');
  window.QMS70ZEvenAcceptance = true;
  window.QMSNativeSourceEdit70Z = { enabled: false };
  assert.equal(window.eligibleEven70t(), 'original');
  assert.deepEqual(original, { eligible: 2, even: 1 });

  // Without the repair panel's functions nothing is wrapped.
  const bare = { CorvensteadHost: { invoke: async () => true } };
  new Function('window', source)(bare);
  assert.equal(bare.eligibleEven70t, undefined);
  assert.equal(bare.QMSNativeEven70Z.installed, false);
  assert.equal(bare.QMS70ZEvenAcceptance, true);
});

test('a newer selection replaces the waiting one; only the newest is sent after the running call', async () => {
  const gates = [];
  const { window, calls, select, renders, bridge } = loadPanel({
    reply: () => { const gate = deferred(); gates.push(gate); return gate.promise; },
  });
  select(0, 1, 2);
  assert.equal(window.eligibleEven70t(), false);
  await settle();
  assert.equal(calls.length, 1, 'the first selection is in flight');
  select(3, 4, 5);
  assert.equal(window.eligibleEven70t(), false);
  select(3, 4, 5, 6);
  assert.equal(window.eligibleEven70t(), false);
  assert.equal(bridge.pending, true);
  gates[0].resolve(true);
  await settle();
  assert.equal(calls.length, 2);
  assert.deepEqual(calls[1].request.points.map((point) => point.i), [3, 4, 5, 6]);
  assert.deepEqual(calls[1].request, {
    schema: 1, algorithm: 'repair70s-even70w-v1', operation: 'eligible',
    points: [3, 4, 5, 6].map((i) => ({ i, x: i * 3, y: 0, radius: 1.5, locked: false })),
  });
  gates[1].resolve(true);
  await settle();
  assert.equal(bridge.pending, false);
  // The current selection's answer renders the panel again, which now reads it from the cache.
  assert.deepEqual(renders, [true]);
  assert.equal(window.eligibleEven70t(), true);
  // The superseded selection lost its entry: asking again calls the host.
  select(3, 4, 5);
  window.eligibleEven70t();
  await settle();
  assert.equal(calls.length, 3);
  gates[2].resolve(false);
  await settle();
  assert.equal(window.eligibleEven70t(), false);
  assert.equal(bridge.receipts.length, 3);
  assert.equal(bridge.receipts[0].operation, 'eligible');
});

test('outside 3 to 32 stones the answer is false without a call', () => {
  const { window, calls, select } = loadPanel();
  select(0, 1);
  assert.equal(window.eligibleEven70t(), false);
  select(...Array.from({ length: 33 }, (_, i) => i));
  assert.equal(window.eligibleEven70t(), false);
  assert.equal(calls.length, 0);
});

test('the cache keeps the 32 most recently inserted selections', async () => {
  const { window, calls, select } = loadPanel();
  for (let first = 0; first < 36; first += 1) {
    select(first, first + 1, first + 2);
    window.eligibleEven70t();
    await settle();
  }
  assert.equal(calls.length, 36);
  select(35, 36, 37);
  assert.equal(window.eligibleEven70t(), true, 'the newest is cached');
  select(4, 5, 6);
  assert.equal(window.eligibleEven70t(), true, 'the 32nd newest is cached');
  assert.equal(calls.length, 36);
  select(3, 4, 5);
  assert.equal(window.eligibleEven70t(), false, 'the 33rd newest was trimmed');
  await settle();
  assert.equal(calls.length, 37);
});

test('a failed eligibility keeps the button hidden and says why while the selection is current', async () => {
  const replies = [() => 'yes', () => { throw 'Unsupported Even Spacing selection'; }];
  const { window, statuses, select } = loadPanel({ reply: () => replies.shift()() });
  select(0, 1, 2);
  window.eligibleEven70t();
  await settle();
  assert.deepEqual(statuses, [{
    text: 'Native Even Spacing eligibility unavailable. Error: Invalid native eligibility response', tone: 'error',
  }]);
  assert.equal(window.eligibleEven70t(), false);
  select(1, 2, 3);
  window.eligibleEven70t();
  select(5, 6, 7);  // not current any more when the failure arrives: no status
  await settle();
  assert.equal(statuses.length, 1);
});

test('the plan goes to the proposal step, and bad or stale plans are refused', async () => {
  let answer = () => ({ changes: [{ i: 1, x: 3.5, y: 0 }] });
  let gate = null;
  const proposed = [];
  const { window, calls, select } = loadPanel({
    reply: (args) => (gate ? gate.promise : answer(args)),
    panel: {
      propose70s: async (stones, removals, label) => {
        proposed.push({ stones, removals, label });
        throw new Error('Legacy repair mutation is retired; use retained native editing.');
      },
    },
  });
  window.stones[1].note = 'kept';
  select(0, 1, 2);
  await assert.rejects(window.even70s(), { message: 'Legacy repair mutation is retired; use retained native editing.' });
  assert.equal(calls.at(-1).request.operation, 'plan');
  assert.deepEqual(proposed, [{
    stones: [{ x: 3.5, y: 0, color: 0, note: 'kept' }], removals: [], label: 'Even Spacing \u2014 endpoints held',
  }]);
  assert.equal(window.repairCheckSequence70z, 1, 'the panel\'s pending work was cancelled first');
  assert.equal(window.stones[1].x, 3, 'the stones themselves are not changed');

  window.stones[1].locked = true;
  await assert.rejects(window.even70s(), { message: 'Invalid native Even Spacing plan. Nothing changed.' });
  window.stones[1].locked = false;
  for (const bad of [{ changes: [{ i: 9, x: 1, y: 0 }] }, { changes: [{ i: 1, x: null, y: 0 }] }, { changes: {} }, null]) {
    answer = () => bad;
    await assert.rejects(window.even70s(), { message: 'Invalid native Even Spacing plan. Nothing changed.' });
  }
  answer = () => { throw 'No movable interior stones.'; };
  await assert.rejects(window.even70s(), { message: 'No movable interior stones.' });

  // The selection changes while the plan runs: the reply is ignored, whatever it was.
  gate = deferred();
  const running = window.even70s();
  select(0, 1, 2, 3);
  gate.resolve({ changes: [{ i: 1, x: 3.5, y: 0 }] });
  await assert.rejects(running, (error) => error.name === 'AbortError' && error.message === 'Even Spacing cancelled or superseded');
  gate = deferred();
  const failing = window.even70s();
  window.revision += 1;
  gate.reject('Even Spacing cancelled');
  await assert.rejects(failing, { name: 'AbortError', message: 'Even Spacing cancelled or superseded' });
});
