// The text composition and preservation bridges as pure page logic: the scripts run against a
// stand-in window (with the manual bridge's codec) whose host bridge is a fake `invoke`; no browser
// and no host needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { lendShell } from './shell-stand-in.mjs';

const web = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');
const source = (name) => readFileSync(path.join(web, 'assets', name), 'utf8');
const codecSource = source('native-manual70z.js');
const sharedSource = source('text-object-bridge.js');
const compositionSource = source('native-text-composition-g135.js');
const preservationSource = source('native-text-preservation-g137.js');

const MARKER = '$ugtDcwujydjq35n';

// A page with a small design and two text objects; `reply(name, args, window)` answers the host.
function loadPage({ reply = () => null, page = {}, withCodec = true } = {}) {
  const calls = [];
  const cancels = [];
  const window = {
    crypto: webcrypto,
    revision: 1,
    sourceSelectionSequence: 1,
    source: { data: 'png', colorSettings: { clusters: [{ id: 1, manual: false }] } },
    stones: [{ x: 0, y: 0, color: 0 }, { x: 3, y: 0, color: 1, text65: 't1' }, { x: 6, y: 0, color: 1, text65: 't1' }],
    layers: [{ color: '#112233', hidden: false }, { color: '#445566', hidden: false }],
    options: { width: 100, height: 80, diameter: 3, holeExtra: 0.5, gap: 0.5, density: 100 },
    type65: [{ id: 't1', text: 'Hi', color: '#445566' }, { id: 't2', text: 'Yo', color: '#112233' }],
    config70: { mode: 'original', cap: 6 },
    cancelGeometryTasks(...args) {
      cancels.push(args);
      return 'page cancel';
    },
    ...page,
  };
  window.CorvensteadHost = {
    async invoke(name, args) {
      calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      return reply(name, args, window);
    },
  };
  const scripts = withCodec ? [codecSource, sharedSource, compositionSource, preservationSource]
    : [sharedSource, compositionSource, preservationSource];
  lendShell(window);
  for (const script of scripts) new Function('window', 'document', script)(window, undefined);
  return { window, calls, cancels };
}

const answer = (args, out) => ({ schema: 1, algorithm: args.request.algorithm, operation: args.request.operation,
  jobId: args.jobId, out });

// The two bridges side by side: how each is called and what it says.
const bridges = [
  {
    noun: 'composition',
    command: 'native_text_composition_g135',
    base: 935000000,
    call: (window) => window.QMSTextCompositionG135.budget({ points: [], layers: [] }),
    out: { points: [], layers: [] },
  },
  {
    noun: 'preservation',
    command: 'native_text_preservation_g137',
    base: 937000000,
    call: (window) => window.QMSTextPreservationG137.fit([{ id: 't1' }]),
    out: { allowed: true },
  },
];

test('each bridge sends one request per call and answers the decoded out', async () => {
  for (const bridge of bridges) {
    const { window, calls } = loadPage({ reply: (name, args) => (name === bridge.command ? answer(args, bridge.out) : null) });
    assert.deepEqual(await bridge.call(window), bridge.out, bridge.noun);
    await bridge.call(window);
    assert.deepEqual(calls.map((c) => c.args.jobId), [bridge.base + 1, bridge.base + 2]);
    const { request } = calls[0].args;
    assert.equal(request.schema, 1);
    assert.equal(request.algorithm, `text-${bridge.noun}-${bridge.noun === 'composition' ? 'g135' : 'g137'}-v1`);
    assert.match(request.undefinedToken, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.notEqual(request.undefinedToken, calls[1].args.request.undefinedToken);
  }
});

test('each bridge refuses a reply for another job, ends superseded calls and keeps host sentences', async () => {
  for (const bridge of bridges) {
    const invalid = `Invalid native text ${bridge.noun} response. Existing artwork retained.`;
    const superseded = { name: 'AbortError', message: `Text ${bridge.noun} cancelled or superseded` };
    // The page changes while the host works; the answer itself is right.
    const afterChange = (change) => (args, page) => {
      change(page);
      return answer(args, bridge.out);
    };
    const cases = [
      ['another job', (args) => ({ ...answer(args, bridge.out), jobId: args.jobId + 1 }), { message: invalid }],
      ['another algorithm', (args) => ({ ...answer(args, bridge.out), algorithm: 'x' }), { message: invalid }],
      ['no out', (args) => ({ ...answer(args, bridge.out), out: null }), { message: invalid }],
      ['stones changed', afterChange((page) => { page.stones = page.stones.slice(1); }), superseded],
      ['text objects changed, host failed', (args, page) => {
        page.type65 = [];
        throw 'Native job limit reached';
      }, superseded],
      ['configuration changed', afterChange((page) => { page.config70 = { mode: 'original', cap: 7 }; }), superseded],
      ['a new revision', afterChange((page) => { page.revision += 1; }), superseded],
      ['another source', afterChange((page) => { page.source = { ...page.source }; }), superseded],
      ['the source data replaced', afterChange((page) => { page.source.data = 'other png'; }), superseded],
      ['another source selection', afterChange((page) => { page.sourceSelectionSequence += 1; }), superseded],
      ['host failure', () => {
        throw 'Native job limit reached';
      }, { message: 'Native job limit reached' }],
    ];
    for (const [name, reply, expected] of cases) {
      const { window } = loadPage({ reply: (_, args, page) => reply(args, page) });
      await assert.rejects(bridge.call(window), expected, `${bridge.noun}: ${name}`);
    }
    const { window, calls } = loadPage({ withCodec: false });
    await assert.rejects(bridge.call(window),
      { message: `Native text ${bridge.noun} is unavailable. Existing artwork retained.` });
    assert.equal(calls.length, 0);
  }
});

test('cancelling geometry work cancels every running job, aborts it and calls the page cancel', async () => {
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  const { window, calls, cancels } = loadPage({
    reply: async (name, args) => {
      if (name === 'native_filled_cancel') return true;
      await gate;
      return answer(args, name === bridges[0].command ? bridges[0].out : bridges[1].out);
    },
  });
  const running = bridges.map((bridge) => bridge.call(window));
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(window.cancelGeometryTasks('why'), 'page cancel');
  assert.deepEqual(cancels, [['why']]);
  const cancelled = calls.filter((c) => c.name === 'native_filled_cancel').map((c) => c.args.jobId).sort();
  assert.deepEqual(cancelled, [935000001, 937000001]);
  release();
  for (const [i, call] of running.entries()) {
    await assert.rejects(call, { name: 'AbortError', message: `Text ${bridges[i].noun} cancelled or superseded` });
  }
});

test('composition: assemble checks the assembly, budget sends the source presence and the cap', async () => {
  const { window, calls } = loadPage({
    reply: (_, args) => answer(args, args.request.operation === 'assemble' ? { points: [] } : args.request.input.out),
  });
  await assert.rejects(window.QMSTextCompositionG135.assemble([], [], []),
    { message: 'Invalid native text assembly. Existing artwork retained.' });
  const design = { points: [{ x: 1, note: undefined }], layers: [] };
  assert.deepEqual(await window.QMSTextCompositionG135.budget(design), design);
  const { input, undefinedToken } = calls[1].args.request;
  assert.equal(input.hasSource, true);
  assert.equal(input.cap, 6);
  assert.deepEqual(input.out.points[0].note, { [MARKER]: undefinedToken });
  // A value the codec cannot carry ends the call before any request.
  await assert.rejects(window.QMSTextCompositionG135.assemble([{ x: Infinity }], [], []));
  assert.equal(calls.length, 2);
});

test('preservation: prepare keeps reused and recoloured rows and builds new text with the page generator', async () => {
  const plans = {
    t1: { action: 'reuse', prepared: { points: [{ x: 3 }], hex: '#445566', physical: '', warning: '' } },
    t2: { action: 'recolor', prepared: { points: [], hex: '#000000', physical: '', warning: 'w' } },
    t3: { action: 'generate' },
    t4: { action: 'reuse' },
  };
  const reply = (_, args) => answer(args, plans[args.request.input.spec.id]);
  const { window, calls } = loadPage({ reply });
  const rows = await window.QMSTextPreservationG137.prepare(window.type65, window.options);
  assert.deepEqual(rows, [plans.t1.prepared, plans.t2.prepared]);
  const { input } = calls[0].args.request;
  assert.equal(input.specKey, JSON.stringify(window.type65[0]));
  assert.deepEqual(input.previousKeys, window.type65.map((o) => JSON.stringify(o)));
  assert.equal(input.physical, '[100,80,3,0.5,0.5,100,null,null]');
  assert.equal(input.force, false);
  assert.deepEqual(input.clusters, [{ id: 1, manual: false }]);
  assert.equal(input.existing.length, 3);

  await assert.rejects(window.QMSTextPreservationG137.prepare([{ id: 't3' }], window.options),
    { message: 'Native text preservation is unavailable. Existing artwork retained.' });
  await assert.rejects(window.QMSTextPreservationG137.prepare([{ id: 't4' }], window.options),
    { message: 'Invalid native text preparation plan. Existing artwork retained.' });
  const generated = loadPage({ reply, page: { type65Generate: async (spec) => ({ points: [], built: spec.id }) } });
  assert.deepEqual(await generated.window.QMSTextPreservationG137.prepare([{ id: 't3' }], window.options, [], true),
    [{ points: [], built: 't3' }]);
});

test('preservation: remove changes the page only after every check passed', async () => {
  const editor = () => {
    const log = [];
    return {
      log,
      page: { checkpoint: () => log.push('checkpoint'), refreshType65: (how) => log.push(['refresh', how]) },
    };
  };
  const cases = [
    ['keep not increasing', { exists: true, keep: [0, 0], keepObjects: [1] }, 'Invalid native text deletion projection.'],
    ['keep out of range', { exists: true, keep: [0, 3], keepObjects: [1] }, 'Invalid native text deletion projection.'],
    ['keepObjects fractional', { exists: true, keep: [0], keepObjects: [0.5] }, 'Invalid native text deletion projection.'],
    ['exists missing', { keep: [0] }, 'Invalid native text deletion result.'],
  ];
  for (const [name, out, message] of cases) {
    const { log, page } = editor();
    const { window } = loadPage({ reply: (_, args) => answer(args, out), page });
    const before = [window.stones, window.type65];
    await assert.rejects(window.QMSTextPreservationG137.remove('t1'), { message }, name);
    assert.deepEqual([window.stones, window.type65], before, name);
    assert.deepEqual(log, [], name);
  }

  const { log, page } = editor();
  const { window } = loadPage({ reply: (_, args) => answer(args, { exists: true, keep: [0], keepObjects: [1] }), page });
  const [kept, other] = [window.stones[0], window.type65[1]];
  assert.equal(await window.QMSTextPreservationG137.remove('t1'), true);
  assert.deepEqual(window.stones, [kept]);
  assert.deepEqual(window.type65, [other]);
  assert.deepEqual(log, ['checkpoint', ['refresh', { resetForm: true }]]);

  const absent = loadPage({ reply: (_, args) => answer(args, { exists: false }) });
  assert.equal(await absent.window.QMSTextPreservationG137.remove('t9'), false);
  // Without the lettering editor's undo and refresh the page is left as it was.
  const bare = loadPage({ reply: (_, args) => answer(args, { exists: true, keep: [0], keepObjects: [1] }) });
  await assert.rejects(bare.window.QMSTextPreservationG137.remove('t1'),
    { message: 'Native text preservation is unavailable. Existing artwork retained.' });
  assert.equal(bare.window.stones.length, 3);
});

test('the page loads both bridges after the codec they encode with and the pattern they share', () => {
  const html = readFileSync(path.join(web, 'START.html'), 'utf8');
  const at = (name) => html.indexOf(`src="assets/${name}"`);
  assert.ok(at('native-manual70z.js') > 0);
  assert.ok(at('text-object-bridge.js') > 0);
  for (const name of ['native-text-composition-g135.js', 'native-text-preservation-g137.js']) {
    assert.ok(at(name) > at('native-manual70z.js'), name);
    assert.ok(at(name) > at('text-object-bridge.js'), name);
  }
});
