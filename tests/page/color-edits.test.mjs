// The colour policy, manual recolour and palette remap bridges as pure page logic: the scripts run
// against a stand-in window whose host bridge is a fake `invoke`; no browser and no host needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { lendShell } from './shell-stand-in.mjs';

const assets = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'assets');
const source = (name) => readFileSync(path.join(assets, name), 'utf8');
const codecSource = source('native-manual70z.js');
// The page's shared reading of hidden layers and protection flags.
const rulesSource = source('stone-rules.js');
const policySource = source('native-color-policy-g136.js');
const recolorSource = source('native-manual-color-g140.js');
const remapSource = source('native-palette-remap-r10.js');

// An ordinary editor's page: stones, layers, a selection, undo checkpoints and a remap function.
function loadPage({ reply = () => null, editor = {}, scripts = [policySource, recolorSource, remapSource] } = {}) {
  const calls = [];
  const statuses = [];
  const window = {
    crypto: webcrypto,
    revision: 1,
    colorRevision: 1,
    sourceSelectionSequence: 1,
    source: { data: 'png', colorSettings: { clusters: [], allowedIds: ['red'], onlySelected: false } },
    stones: [
      { x: 0, y: 0, color: 0 },
      { x: 3, y: 0, color: 0 },
      { x: 6, y: 0, color: 1 },
    ],
    layers: [{ color: '#112233', hidden: false }, { color: '#445566', hidden: false }],
    selected: new Set([2, 0, 1]),
    options: { width: 100, height: 100, diameter: 3 },
    config70: { mode: 'legacy', cap: 8 },
    undoStack: [],
    checkpoints: 0,
    QMSNativeFilled70X: { backend: 'native' },
    cancelGeometryTasks() {},
    remapPalette() { return 'page remap'; },
    ...editor,
  };
  window.checkpoint = () => { window.checkpoints += 1; };
  window.status = (text, tone) => statuses.push({ text, tone });
  window.CorvensteadHost = {
    async invoke(name, args) {
      calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      return reply(name, args, window);
    },
  };
  lendShell(window);
  for (const script of [rulesSource, codecSource, ...scripts]) new Function('window', 'document', script)(window, undefined);
  return { window, calls, statuses };
}

const policyReply = (args, out) => ({ schema: 1, algorithm: 'color-policy-g136-v1', operation: args.request.operation,
  jobId: args.jobId, out });

test('the policy bridge checks the reply, the plan and that nothing changed meanwhile', async () => {
  const cases = [
    ['another job', (args) => ({ ...policyReply(args, {}), jobId: args.jobId + 1 }),
      'Invalid native color policy response. Existing artwork retained.'],
    ['no object out', (args) => policyReply(args, []), 'Invalid native color policy response. Existing artwork retained.'],
    ['free not ascending', (args) => policyReply(args, { free: [1, 1], availableCap: 8 }),
      'Invalid native color allocation plan. Existing artwork retained.'],
    ['cap above 256', (args) => policyReply(args, { free: [], availableCap: 257 }),
      'Invalid native color allocation plan. Existing artwork retained.'],
    ['short composition', (args) => policyReply(args, args.request.operation === 'prepare'
      ? { free: [0], availableCap: 7 } : { stones: [], layers: [] }),
    'Invalid native color composition. Existing artwork retained.'],
  ];
  for (const [name, reply, message] of cases) {
    const { window } = loadPage({ reply: (_, args) => reply(args) });
    await assert.rejects(window.QMSColorPolicyG136.map(), { message }, name);
  }

  const { window, calls } = loadPage({
    reply: (_, args, page) => {
      page.stones = page.stones.concat([{ x: 9, y: 0, color: 0 }]);  // the design changed meanwhile
      return policyReply(args, { free: [], availableCap: 8 });
    },
  });
  await assert.rejects(window.QMSColorPolicyG136.map(), { name: 'AbortError', message: 'Color policy cancelled or superseded' });
  const request = calls[0].args.request;
  assert.equal(calls[0].args.jobId, 936000001);
  assert.equal(request.schema, 1);
  assert.equal(request.algorithm, 'color-policy-g136-v1');
  assert.match(request.undefinedToken, /^[0-9a-f-]{36}$/);
  assert.equal(request.input.sameList, true);
});

test('map in mode "original" samples the free stones with the plan\'s cap and sends them as assigned', async () => {
  const sampled = [];
  const { window, calls } = loadPage({
    editor: {
      config70: { mode: 'original', cap: 8 },
      source: { data: 'png', frame: { rgba: new Uint8Array(4), width: 1, height: 1 }, colorSettings: { clusters: [] } },
      stones: [{ x: 0, y: 0, color: 0 }, { x: 3, y: 0, color: 0, diameter: 4 }],
      QMSNativeColor70Z: {
        resolveProfile: async () => 'v8-rounded-static-rgb-v1',
        run: async (operation, request) => {
          sampled.push({ operation, request });
          return { colors: ['#AA0000'] };
        },
      },
    },
    reply: (_, args) => (args.request.operation === 'prepare'
      ? policyReply(args, { free: [1], availableCap: 5 })
      : policyReply(args, { stones: [{}, {}], layers: [] })),
  });
  await window.QMSColorPolicyG136.map();
  assert.equal(sampled.length, 1);
  assert.equal(sampled[0].operation, 'original');
  assert.equal(sampled[0].request.cap, 5);
  assert.deepEqual(sampled[0].request.points, [{ x: 3, y: 0, diameter: 4 }]);
  assert.deepEqual(calls[1].args.request.input.assigned, ['#AA0000']);
  assert.equal(calls[1].args.jobId, 936000002);
});

const plan = (args, changes = {}) => ({
  schema: 1, algorithm: 'manual-color-g140-v1', jobId: args.jobId, sourceCount: args.request.colors.length,
  selected: args.request.selected, hex: args.request.hex.toLowerCase(), noop: false, keep: [0, 1], target: 2,
  append: true, replace: false, colors: [2, 2, 2], ...changes,
});

test('a recolour plan is checked, then applied as one undo step', async () => {
  const refusals = [
    ['descending keep', { keep: [1, 0] }, 'Invalid native layer identity.'],
    ['append and replace', { replace: true }, 'Invalid native recolor palette.'],
    ['upper-case hex', { hex: '#ABCDEF' }, 'Invalid native recolor response. Existing design retained.'],
  ];
  for (const [name, changes, message] of refusals) {
    const { window } = loadPage({ reply: (_, args) => plan(args, changes) });
    await assert.rejects(window.QMSManualColorG140.apply('#ABCDEF'), { message }, name);
    assert.equal(window.layers.length, 2, name);
  }

  const { window, calls, statuses } = loadPage({ reply: (_, args) => plan(args) });
  assert.equal(await window.QMSManualColorG140.apply('#ABCDEF'), true);
  assert.equal(calls[0].args.jobId, 940000001);
  assert.deepEqual(calls[0].args.request.selected, [2, 0, 1]);
  assert.deepEqual(calls[0].args.request.colors, [0, 0, 1]);
  assert.deepEqual(statuses.at(-1), { text: 'Recolored 3 stones. Positions and spacing unchanged.', tone: 'success' });
  assert.ok(window.stones.every((stone) => stone.perStoneManual59 === '#abcdef' && stone.color === 2));
  assert.deepEqual(window.layers[2], { color: '#abcdef', hidden: false });
  assert.equal(window.activeColor, 2);
  assert.equal(window.checkpoints, 1);

  const empty = loadPage({ editor: { selected: new Set() } });
  assert.equal(await empty.window.QMSManualColorG140.apply('#abcdef'), false);
  assert.equal(empty.calls.length, 0);
});

test('a remap rebuilds the layers, refuses a ninth colour and keeps the latest 100 receipts', async () => {
  const { window, calls } = loadPage({
    reply: () => ({ algorithm: 'manual-palette-remap-r10-v1', clusters: [{ id: 'a' }], hexes: ['#D32F2F', '#d32f2f', '#112233'] }),
  });
  assert.equal(await window.remapPalette(), true);
  assert.equal(calls[0].name, 'native_palette_remap');
  assert.equal(calls[0].args.request.fidelity, false);
  assert.deepEqual(window.layers, [{ color: '#d32f2f', hidden: false }, { color: '#112233', hidden: false }]);
  assert.deepEqual(window.stones.map((stone) => stone.color), [0, 0, 1]);
  assert.deepEqual(window.source.colorSettings.clusters, [{ id: 'a' }]);
  for (let i = 0; i < 120; i += 1) await window.remapPalette();
  assert.equal(window.QMSNativePaletteRemapR10.receipts().length, 100);
  assert.equal(window.QMSNativePaletteRemapR10.reference(), 'page remap');

  const nine = Array.from({ length: 9 }, (_, i) => ({ x: i, y: 0, color: 0 }));
  const crowded = loadPage({
    editor: { stones: nine },
    reply: () => ({ algorithm: 'manual-palette-remap-r10-v1', clusters: [], hexes: nine.map((_, i) => `#00000${i}`) }),
  });
  await assert.rejects(crowded.window.remapPalette({ onlySelected: true, allowedIds: ['red', 'blue'] }),
    { message: 'This project supports eight colors. Merge a color or choose one already used.' });
  assert.equal(crowded.window.source.colorSettings.onlySelected, false, 'a failed remap restores the restriction');
  assert.deepEqual(crowded.window.source.colorSettings.allowedIds, ['red']);
  await assert.rejects(crowded.window.remapPalette({ onlySelected: true, allowedIds: [] }),
    { message: 'Keep at least one selected color.' });

  const other = loadPage({ editor: { QMSNativeFilled70X: { backend: 'page' } } });
  await assert.rejects(other.window.remapPalette(),
    { message: 'Native palette remapping is unavailable. Existing colors are retained.' });
});

// A layer a file hides with 1 or a text is hidden on the stage; the rebuilt layer of that colour
// must stay hidden, or a remap would show stones the user had hidden.
test('a remap keeps a layer hidden whatever form its flag takes', async () => {
  for (const [hidden, kept] of [[true, true], [1, true], ['yes', true], [0, false], ['', false]]) {
    const { window } = loadPage({
      editor: { layers: [{ color: '#112233', hidden: false }, { color: '#445566', hidden }] },
      reply: () => ({ algorithm: 'manual-palette-remap-r10-v1', clusters: [], hexes: ['#112233', '#112233', '#445566'] }),
    });
    assert.equal(await window.remapPalette(), true);
    assert.deepEqual(window.layers, [{ color: '#112233', hidden: false }, { color: '#445566', hidden: kept }],
      `hidden ${JSON.stringify(hidden)}`);
  }
});

test('on the project session page the editor bridges stay dormant', () => {
  const { window } = loadPage({ editor: { QMSProjectAuthorityG139: {} } });
  assert.equal(window.QMSManualColorG140, undefined);
  assert.equal(window.QMSNativePaletteRemapR10, undefined);
  assert.equal(typeof window.QMSColorPolicyG136.map, 'function');
});
