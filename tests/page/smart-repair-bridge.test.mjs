// The Smart Repair codec and bridge as pure page logic: the bridge runs over a recording host whose
// base64 decoding is as strict as the host's, and a fake clock for its time limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const assets = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'assets');
const codecSource = readFileSync(path.join(assets, 'native-smart-repair-codec70z.js'), 'utf8');
const bridgeSource = readFileSync(path.join(assets, 'native-smart-repair70z.js'), 'utf8');
const codec = createRequire(import.meta.url)(path.join(assets, 'native-smart-repair-codec70z.js'));

const STOPPED = 'Native Smart Repair stopped. Your design is unchanged. ';
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// ---- codec ----

const original = () => [
  { color: 1, x: 0, y: 0, size: 'SS10' },
  { x: 4, y: 0, color: 2, repairProtected: true },
  { x: 8, y: 0, color: 3 },
];

function proposal(overrides = {}) {
  return {
    version: '3-gap-refinement-review',
    stones: [
      { x: 0, y: 0, color: 1, size: 'SS10' },
      { x: 4.5, y: 0, color: 9 },
      { x: 8, y: 0, color: 3 },
      { x: 12, y: 0, color: 3 },
    ],
    moves: [{ id: 1, displacement: 0.5 }],
    additions: [{ x: 12, y: 0, color: 3 }],
    applicationValidation: { valid: true, reason: '', extra: 1 },
    summary: { moved: 1, added: 1 },
    ...overrides,
  };
}

test('identities drop the position and keep the member order', () => {
  assert.deepEqual(codec.identities(original()), [
    '{"color":1,"size":"SS10"}', '{"color":2,"repairProtected":true}', '{"color":3}',
  ]);
  assert.equal(codec.schema, 1);
});

test('a proposal comes back on the page\'s own stones', () => {
  const stones = original();
  const restored = codec.restoreProposal(proposal(), stones);
  // The host's colour is not taken: every member but the position is the page's.
  assert.deepEqual(restored.stones[1], { x: 4.5, y: 0, color: 2, repairProtected: true });
  assert.deepEqual(restored.moves, [{
    id: 1, displacement: 0.5, from: stones[1], to: { x: 4.5, y: 0, color: 2, repairProtected: true },
  }]);
  assert.deepEqual(restored.additions, [{ x: 12, y: 0, color: 3 }]);
  assert.deepEqual(restored.applicationValidation, { valid: true, reason: '' });
  assert.deepEqual(restored.summary, { moved: 1, added: 1 });
  assert.deepEqual(stones, original(), 'the page stones are not touched');

  // A stone whose saved position is not finite keeps it, whatever the host echoes.
  const odd = [{ x: null, y: 0, color: 1 }];
  const kept = codec.restoreProposal({ version: '3-gap-refinement-review', stones: [{ x: null, y: 0, color: 5 }], moves: [], additions: [] }, odd);
  assert.deepEqual(kept.stones, [{ x: null, y: 0, color: 1 }]);
});

test('each malformed reply is refused with its own sentence', () => {
  const redistribution = { version: 'redistribute-r16-v1', stones: original(), moves: [], additions: [] };
  const cases = [
    ['no result', null, 'Native Smart Repair returned an incomplete proposal.'],
    ['unknown version', proposal({ version: '2' }), 'Native Smart Repair returned an incomplete proposal.'],
    ['too few stones', proposal({ stones: [{ x: 0, y: 0 }] }), 'Native Smart Repair returned an incomplete proposal.'],
    ['additions disagree', proposal({ additions: [] }), 'Native Smart Repair returned an incomplete proposal.'],
    ['moves not a list', proposal({ moves: {} }), 'Native Smart Repair returned an incomplete proposal.'],
    ['redistribution adds a stone', {
      ...redistribution, stones: [...original(), { x: 1, y: 1 }], additions: [{ x: 1, y: 1 }],
    }, 'Redistribution changed the stone count.'],
    ['redistribution removes', { ...redistribution, removals: [1] }, 'Redistribution changed the stone count.'],
    ['validation without a verdict', proposal({ applicationValidation: { reason: 'x' } }),
      'Native Smart Repair returned invalid validation metadata.'],
    ['validation reason not text', proposal({ applicationValidation: { valid: false, reason: 3 } }),
      'Native Smart Repair returned invalid validation metadata.'],
    ['a stone that is not an object', proposal({ stones: [null, ...proposal().stones.slice(1)] }),
      'Native Smart Repair returned an invalid stone.'],
    ['an addition without a position', proposal({ stones: [...proposal().stones.slice(0, 3), { x: 'a', y: 0 }] }),
      'Native Smart Repair returned an invalid addition.'],
    ['a moved stone at infinity', proposal({ stones: [{ x: Infinity, y: 0 }, ...proposal().stones.slice(1)] }),
      'Native Smart Repair returned an invalid position.'],
    ['a move of an unchanged stone', proposal({ moves: [{ id: 1, displacement: 0.5 }, { id: 2, displacement: 0 }] }),
      'Native Smart Repair returned inconsistent move identities.'],
    ['a move twice', proposal({ moves: [{ id: 1, displacement: 0.5 }, { id: 1, displacement: 0.5 }] }),
      'Native Smart Repair returned inconsistent move identities.'],
    ['a move of an addition', proposal({ moves: [{ id: 3, displacement: 0 }] }),
      'Native Smart Repair returned inconsistent move identities.'],
    ['a negative displacement', proposal({ moves: [{ id: 1, displacement: -1 }] }),
      'Native Smart Repair returned inconsistent move identities.'],
    ['a moved stone without a move', proposal({ moves: [] }), 'Native Smart Repair omitted a changed position.'],
  ];
  for (const [name, reply, message] of cases) {
    assert.throws(() => codec.restoreProposal(reply, original()), { message }, name);
  }
  const invalid = [{ x: NaN, y: 0 }];
  assert.throws(() => codec.restoreProposal(
    { version: '3-gap-refinement-review', stones: [{ x: 1, y: 0 }], moves: [], additions: [] }, invalid),
  { message: 'Native Smart Repair changed an invalid position.' });
});

test('coordinate kinds name every kind and refuse an object', () => {
  const stones = [
    { y: null }, { x: NaN, y: Infinity }, { x: -Infinity, y: 2 }, { x: '1', y: false },
  ];
  assert.deepEqual(codec.coordinateKinds(stones), [
    ['undefined', 'null'], ['nan', 'positive-infinity'], ['negative-infinity', 'finite'], ['string', 'boolean'],
  ]);
  assert.throws(() => codec.coordinateKinds([{ x: {}, y: 0 }]),
    { message: 'Unsupported Smart Repair coordinate type. Your design is unchanged.' });
});

// ---- bridge ----

// Decodes a piece as strictly as the host: whole quartets, "=" only at the very end.
function strictBase64(text) {
  assert.match(text, /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/, 'strict base64');
  return Buffer.from(text, 'base64');
}

function fakeClock() {
  const timers = new Map();
  let next = 1;
  return {
    setTimeout(callback, ms) { timers.set(next, { callback, ms }); return next++; },
    clearTimeout(id) { timers.delete(id); },
    fire() { for (const [id, { callback }] of [...timers]) { timers.delete(id); callback(); } },
    get pending() { return timers.size; },
  };
}

function loadBridge({ reply = () => undefined, page = {} } = {}) {
  const calls = [];
  const clock = fakeClock();
  let handles = 0;
  const window = {
    revision: 1, source: { name: 'art' }, sourceSelectionSequence: 1,
    QMSNativeEdit70Z: { project: 'project-1' },
    QMSNativeFilled70X: { backend: 'native' },
    repairFingerprint: () => 'design',
    setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout,
    KVEditorShell: { yieldToPage: settle },
    ...page,
  };
  window.CorvensteadHost = {
    async invoke(name, args, options) {
      const call = { name };
      if (args instanceof Uint8Array) {
        call.bytes = args.length;
        call.headers = options.headers;
      } else {
        call.args = JSON.parse(JSON.stringify(args));
        if (name === 'native_smart_repair_chunk') call.bytes = strictBase64(args.chunk).length;
      }
      calls.push(call);
      const answer = await reply(name, args, window, calls);
      if (answer !== undefined) return answer;
      if (name === 'native_smart_repair_begin') return { handle: ++handles };
      if (name === 'native_smart_repair_prepare') return { ready: true };
      if (name === 'native_smart_repair_run') return { operation: args.operation };
      return null;
    },
  };
  new Function('window', codecSource)(window);
  new Function('window', bridgeSource)(window);
  const names = () => calls.map((call) => call.name.replace('native_smart_repair_', ''));
  return { window, calls, clock, names, bridge: window.QMSNativeSmartRepair70Z };
}

const input = (stones = original()) => ({
  stones, options: { width: 100, height: 100, mode: 'fill' }, layers: [{ color: '#000000' }], colorSettings: null,
  settings: { mode: 'balanced' },
});

function artwork(w, h, withPixels = true) {
  return { mask: new Uint8Array(w * h).fill(1), w, h, pixels: withPixels ? new Uint8Array(4 * w * h) : undefined };
}

test('one session serves an unchanged design; a changed stone begins a new one', async () => {
  const { window, calls, names } = loadBridge();
  await window.repairTask('analyze', input(), 'key', artwork(8, 2));
  await window.repairTask('analyze', input(), 'key', artwork(8, 2));
  assert.deepEqual(names(), ['begin', 'chunk', 'chunk', 'prepare', 'run', 'run']);
  assert.deepEqual(calls.filter((c) => c.name.endsWith('_run')).map((c) => c.args.handle), [1, 1]);
  const first = calls[0].args.request;
  assert.deepEqual(first.image, { width: 8, height: 2, pixels: true });
  assert.equal(first.identity.projectId, 'project-1');
  assert.equal(first.algorithm, 'smart-repair70w-session-v1');

  const changed = input();
  changed.stones[2].x = 9;
  await window.repairTask('analyze', changed, 'key', artwork(8, 2));
  await settle();
  assert.deepEqual(names().slice(6), ['release', 'begin', 'chunk', 'chunk', 'prepare', 'run']);
  assert.deepEqual(calls[6].args, { handle: 1, identity: first.identity });
  assert.notEqual(calls[7].args.request.identity.nonce, first.identity.nonce);
});

test('the artwork goes up in whole pieces, base64 or raw', async () => {
  const base = loadBridge();
  await base.window.repairTask('analyze', input(), 'none', undefined);
  assert.equal(base.calls[0].args.request.image, null);
  assert.deepEqual(base.names(), ['begin', 'prepare', 'run']);

  const chunked = loadBridge();
  await chunked.window.repairTask('analyze', input(), 'k', artwork(300, 200));
  const pieces = chunked.calls.filter((c) => c.name.endsWith('_chunk'))
    .map((c) => [c.args.channel, c.args.offset, c.bytes]);
  assert.deepEqual(pieces, [
    ['mask', 0, 7500], ['pixels', 0, 65536], ['pixels', 65536, 65536], ['pixels', 131072, 65536], ['pixels', 196608, 43392],
  ]);

  const raw = loadBridge({ page: { QMS70ZRepairBinaryAcceptance: true } });
  await raw.window.repairTask('analyze', input(), 'k', artwork(300, 200));
  const bodies = raw.calls.filter((c) => c.name.endsWith('_binary'));
  assert.deepEqual(bodies.map((c) => c.bytes), [7500, 240000]);
  assert.deepEqual(bodies[1].headers, {
    'x-qms-repair-handle': '1', 'x-qms-repair-offset': '0', 'x-qms-repair-channel': 'pixels',
    'x-qms-repair-identity': JSON.stringify(raw.calls[0].args.request.identity),
  });

  // Pixels of another size than the mask are not declared and not sent.
  const odd = loadBridge();
  await odd.window.repairTask('analyze', input(), 'k', { ...artwork(8, 2, false), pixels: new Uint8Array(10) });
  assert.deepEqual(odd.calls[0].args.request.image, { width: 8, height: 2, pixels: false });
  assert.deepEqual(odd.names(), ['begin', 'chunk', 'prepare', 'run']);
});

test('failures reach the panel with the stop prefix and release the session', async () => {
  for (const handle of [0, -1, 1.5, '1']) {
    const { window } = loadBridge({ reply: (name) => (name.endsWith('_begin') ? { handle } : undefined) });
    await assert.rejects(window.repairTask('analyze', input(), 'k'),
      { message: STOPPED + 'Native Smart Repair returned an invalid session.' }, String(handle));
  }

  const host = loadBridge({ reply: (name) => { if (name.endsWith('_prepare')) throw 'Incomplete Smart Repair source upload'; } });
  await assert.rejects(host.window.repairTask('analyze', input(), 'k'),
    { message: STOPPED + 'Incomplete Smart Repair source upload' });
  await settle();
  assert.deepEqual(host.names(), ['begin', 'prepare', 'release']);
  assert.deepEqual(host.bridge.receipts.map((r) => [r.operation, r.error]),
    [['analyze', 'Incomplete Smart Repair source upload']]);

  const infinite = loadBridge();
  const stones = original();
  stones[0].x = Infinity;
  await assert.rejects(infinite.window.repairTask('analyze', input(stones), 'k'),
    { message: STOPPED + 'Native Smart Repair requires finite saved positions. Your design is unchanged.' });
  assert.deepEqual(infinite.calls, []);

  const malformed = loadBridge({ reply: (name) => (name.endsWith('_run') ? proposal({ moves: [] }) : undefined) });
  await assert.rejects(malformed.window.repairTask('preview', input(), 'k'),
    { message: STOPPED + 'Native Smart Repair omitted a changed position.' });
});

test('one request at a time, under one time limit', async () => {
  let answer;
  const { window, clock, names, bridge } = loadBridge({
    reply: (name) => (name.endsWith('_run') ? new Promise((resolve) => { answer = resolve; }) : undefined),
  });
  const first = window.repairTask('analyze', input(), 'k');
  await settle();
  assert.equal(bridge.active, true);
  await assert.rejects(window.repairTask('analyze', input(), 'k'),
    { message: 'Native Smart Repair is already processing. Cancel before starting another request.' });
  clock.fire();
  await assert.rejects(first, { message: STOPPED + 'Native Smart Repair took too long. Try Conservative mode.' });
  await settle();
  assert.deepEqual(names(), ['begin', 'prepare', 'run', 'release']);
  assert.equal(bridge.active, false);
  assert.equal(clock.pending, 0);
  answer({});

  // A begin still in flight when the time runs out: the session it opens later is released.
  let opened;
  const late = loadBridge({
    reply: (name) => (name.endsWith('_begin') ? new Promise((resolve) => { opened = resolve; }) : undefined),
  });
  const waiting = late.window.repairTask('analyze', input(), 'k');
  await settle();
  late.clock.fire();
  await assert.rejects(waiting, { message: STOPPED + 'Native Smart Repair took too long. Try Conservative mode.' });
  opened({ handle: 41 });
  await settle();
  assert.deepEqual(late.names(), ['begin', 'release']);
  assert.equal(late.calls[1].args.handle, 41);
});

test('a cancel during the upload aborts quietly and releases', async () => {
  let bridge;
  const { window, names } = loadBridge({
    reply: (name, args) => { if (name.endsWith('_chunk') && args.channel === 'mask') bridge.cancel(); },
  });
  bridge = window.QMSNativeSmartRepair70Z;
  const refused = await window.repairTask('analyze', input(), 'k', artwork(8, 2)).catch((error) => error);
  assert.equal(refused.name, 'AbortError');
  assert.equal(refused.message, 'Native Smart Repair cancelled or superseded.');
  await settle();
  assert.deepEqual(names(), ['begin', 'chunk', 'release']);

  // The panel's cancel cancels unless it starts a fresh run while nothing is in flight.
  const panel = [];
  const wrapped = loadBridge({ page: { cancelRepairWork: (message) => panel.push(message) } });
  await wrapped.window.repairTask('analyze', input(), 'k');
  wrapped.window.cancelRepairWork('Analyzing your design\u2026');
  await settle();
  assert.deepEqual(wrapped.names(), ['begin', 'prepare', 'run']);
  wrapped.window.cancelRepairWork('Cancelled. Your design is unchanged.');
  await settle();
  assert.deepEqual(wrapped.names(), ['begin', 'prepare', 'run', 'release']);
  assert.deepEqual(panel, ['Analyzing your design\u2026', 'Cancelled. Your design is unchanged.']);
});

test('a design that changed while the run was out is dropped as an abort', async () => {
  const { window } = loadBridge({
    reply: (name, args, page) => { if (name.endsWith('_run')) page.repairFingerprint = () => 'edited'; },
  });
  await assert.rejects(window.repairTask('analyze', input(), 'k'), { name: 'AbortError' });
  const moved = loadBridge({ reply: (name, args, page) => { if (name.endsWith('_prepare')) page.revision = 2; } });
  await assert.rejects(moved.window.repairTask('analyze', input(), 'k'), { name: 'AbortError' });
});

test('preview proposes and restores; validate sends both identity lists', async () => {
  const { window, calls } = loadBridge({
    reply: (name, args) => {
      if (!name.endsWith('_run')) return undefined;
      return args.operation === 'propose' ? proposal() : { valid: false, reason: 'Overlap', extra: 1 };
    },
  });
  const restored = await window.repairTask('preview', input(), 'k');
  assert.equal(calls.at(-1).args.operation, 'propose');
  assert.equal(calls.at(-1).args.proposal, null);
  assert.equal(restored.stones[1].color, 2);
  const verdict = await window.repairTask('validate', { ...input(), proposal: restored }, 'k');
  assert.deepEqual(verdict, { valid: false, reason: 'Overlap' });
  const run = calls.at(-1).args;
  assert.equal(run.operation, 'validate');
  assert.deepEqual(run.identities, {
    original: codec.identities(original()), proposed: codec.identities(restored.stones.slice(0, 3)),
  });
});

test('the receipts keep the last two hundred', async () => {
  const { window, bridge } = loadBridge();
  for (let i = 0; i < 201; i++) await window.repairTask('analyze', input(), 'k');
  const receipts = bridge.receipts;
  assert.equal(receipts.length, 200);
  assert.deepEqual(Object.keys(receipts[0]).sort(), ['handle', 'ms', 'operation', 'stones']);
});

test('the native path off hands the request to the panel, except redistribution', async () => {
  const { window, names } = loadBridge({ page: { QMS70ZSmartRepairAcceptance: false } });
  await assert.rejects(window.repairTask('analyze', input(), 'k'), { message: 'Smart Repair is unavailable.' });
  await assert.rejects(window.repairTask('redistribute', input(), 'k'),
    { message: STOPPED + 'Native Smart Repair returned an incomplete proposal.' });
  assert.deepEqual(names(), ['begin', 'prepare', 'run', 'release']);
});

test('the transport policy', () => {
  const { window } = loadBridge();
  const policy = window.QMSNativeRepairPolicy70Z;
  assert.deepEqual(policy.state(), {
    version: 'repair-policy70z-v1', policy: 'native', native: true, raw: false, active: false, generationBackend: 'native',
  });
  assert.throws(() => policy.set('reference'), {
    message: 'Reference processing is unavailable in this private native-only candidate. Use the preserved accepted application for rollback.',
  });
  assert.throws(() => policy.set('x'), { message: 'Unknown private Smart Repair policy.' });
  window.busy70a = true;
  assert.throws(() => policy.set('native-raw'), { message: 'Finish or cancel the current operation before changing Smart Repair.' });
  window.busy70a = false;
  assert.equal(policy.set('native-raw').raw, true);
  assert.equal(window.QMS70ZRepairBinaryAcceptance, true);
  assert.equal(policy.policy, 'native-raw');
  window.busy70a = true;
  assert.equal(policy.set('native-raw').policy, 'native-raw', 'the current policy needs no idle page');
});
