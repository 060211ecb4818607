// The editor actions bridge as pure page logic: the script runs against a stand-in editor that owns
// its stones (list, layers, selection, undo checkpoints) and a fake `invoke`; no browser, no host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { lendShell } from './shell-stand-in.mjs';

const assets = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'assets');
const source = readFileSync(path.join(assets, 'native-editor-actions-g134.js'), 'utf8');
// The page's shared reading of hidden layers and protection flags, which the bridge asks.
const rulesSource = readFileSync(path.join(assets, 'stone-rules.js'), 'utf8');
const PROFILE = 'rr22-portable-rounded-rgb-research-v1';

// `reply(name, args, window)` answers each host call (a thrown string is a host failure).
function loadEditor({ reply = () => null, editor = {} } = {}) {
  const calls = [];
  const statuses = [];
  const window = {
    stones: [
      { x: 10, y: 10, color: 0, homeX: 10, homeY: 10, generationId: 'g1', anchorId: 'a1', locked: false },
      { x: 11, y: 10, color: 0 },
      { x: 30, y: 10, color: 1 },
    ],
    layers: [{ color: '#112233', hidden: false }, { color: '#445566', hidden: false }],
    selected: new Set([1, 0]),
    options: { width: 100, height: 100, diameter: 2, holeExtra: 0.5, gap: 0.5, density: 100 },
    checkpoints: [],
    renders: 0,
    cancels: 0,
    QMSNativeColor70Z: { resolveProfile: async () => PROFILE },
    // The shell's count writer, as the page's shell writes counts.
    KVEditorShell: { countText: (count) => count.toLocaleString('en-US') },
    cancelGeometryTasks() { window.cancels += 1; },
    ...editor,
  };
  window.checkpoint = (label) => window.checkpoints.push(label);
  window.render = () => { window.renders += 1; };
  window.status = (text, tone) => statuses.push({ text, tone });
  window.CorvensteadHost = {
    async invoke(name, args) {
      calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      return reply(name, args, window);
    },
  };
  lendShell(window);
  new Function('window', rulesSource)(window);
  new Function('window', 'document', source)(window, undefined);
  return { window, calls, statuses, bridge: window.QMSEditorActionsG134 };
}

// The answer the host gives to a request, with the fields the test chooses.
const answer = (args, fields) => ({
  schema: 1, algorithm: 'editor-actions-g134-v1', jobId: args.jobId, operation: args.request.operation,
  sourceCount: args.request.points.length, ...fields,
});
const cleanupAnswer = (args, keptIndices) => answer(args, {
  kernelAlgorithm: 'editor-cleanup-g63-v1', keptIndices, removedCount: args.request.points.length - keptIndices.length,
});
const transformAnswer = (args, found, points) => answer(args, {
  kernelAlgorithm: 'editor-transform-g102-v1', mode: args.request.mode, selected: args.request.selected, found,
  attempts: 1, points,
});

test('the request carries every stone, the selection in its order, protection and the physical settings', async () => {
  const { window, calls, bridge } = loadEditor({
    editor: { layers: [{ color: '#112233', hidden: false }, { color: '#445566', hidden: true }] },
    reply: (_, args) => transformAnswer(args, true, [{ x: 10, y: 12 }, { x: 10, y: 10 }]),
  });
  window.stones[0].repairProtected = 1;
  assert.equal(await bridge.run('align', 'left'), true);
  assert.equal(calls.length, 1);
  const { jobId, request } = calls[0].args;
  assert.equal(jobId, 920000001);
  assert.deepEqual(request, {
    schema: 1, algorithm: 'editor-actions-g134-v1', operation: 'align', mode: 'left',
    points: [{ x: 10, y: 10 }, { x: 11, y: 10 }, { x: 30, y: 10 }], selected: [1, 0],
    protected: [true, false, true],
    physical: { width: 100, height: 100, diameter: 2, hole_extra: 0.5, gap: 0.5, density: 100 },
    mathProfile: PROFILE, mixed: false,
  });
  // An alignment moves the selected stones, in selection order, under one undo step.
  assert.deepEqual(window.stones.map((s) => [s.x, s.y]), [[10, 10], [10, 12], [30, 10]]);
  assert.deepEqual(window.checkpoints, ['Align']);

  await bridge.run('remove_overlap').catch(() => {});
  assert.equal(calls[1].args.jobId, 920000002);
  assert.deepEqual(calls[1].args.request.selected, []);
  assert.equal(calls[1].args.request.mode, '');
});

test('refusals before any call, and no call for a selection too small', async () => {
  const cases = [
    ['mixed flag', { mixed70a: true }, 'This action remains guarded for mixed-size projects. Existing stones retained.'],
    ['a stone with its own size', { stones: [{ x: 0, y: 0, color: 0, size70a: 'SS10' }] },
      'This action remains guarded for mixed-size projects. Existing stones retained.'],
    ['another operation', { busy70a: true }, 'Finish the current operation first.'],
  ];
  for (const [name, editor, message] of cases) {
    const { calls, bridge } = loadEditor({ editor });
    await assert.rejects(bridge.run('remove_isolated'), { message }, name);
    assert.equal(calls.length, 0, name);
  }
  const { window, calls, bridge } = loadEditor();
  window.selected = new Set([2]);
  assert.equal(await bridge.run('align', 'top'), false);
  window.selected.clear();
  assert.equal(await bridge.run('duplicate'), false);
  assert.equal(calls.length, 0);

  let release;
  const held = loadEditor({ reply: (_, args) => new Promise((resolve) => { release = () => resolve(cleanupAnswer(args, [0, 1, 2])); }) });
  const first = held.bridge.run('remove_overlap');
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.equal(held.bridge.busy, true);
  await assert.rejects(held.bridge.run('remove_isolated'), { message: 'Wait for the current native editor action to finish.' });
  release();
  assert.equal(await first, true);
  assert.equal(held.bridge.busy, false);
});

// The stage draws any truthy `hidden` as a hidden layer (a file may carry 1 or "yes"), so the
// clean-ups must send those stones as protected too, or the host would be free to drop them.
test('a stone on a layer the stage shows as hidden is sent as protected', async () => {
  const cases = [[true, true], [1, true], ['yes', true], [false, false], [0, false], ['', false], [null, false]];
  for (const [hidden, expected] of cases) {
    const { calls, bridge } = loadEditor({
      editor: { layers: [{ color: '#112233', hidden: false }, { color: '#445566', hidden }] },
      reply: (_, args) => cleanupAnswer(args, [0, 1, 2]),
    });
    await bridge.run('remove_overlap');
    assert.deepEqual(calls[0].args.request.protected, [false, false, expected], `hidden ${JSON.stringify(hidden)}`);
  }
});

test('the cleanup answer is checked before anything is removed', async () => {
  const cases = [
    ['another job', (args) => ({ ...cleanupAnswer(args, [0]), jobId: args.jobId + 1 }),
      'Native editor response mismatch. Existing layout retained.'],
    ['wrong count', (args) => ({ ...cleanupAnswer(args, [0]), removedCount: 1 }),
      'Invalid native cleanup response. Existing layout retained.'],
    ['not increasing', (args) => cleanupAnswer(args, [1, 0]), 'Invalid native cleanup identities.'],
    ['repeated', (args) => cleanupAnswer(args, [0, 0]), 'Invalid native cleanup identities.'],
    ['outside', (args) => cleanupAnswer(args, [0, 3]), 'Invalid native cleanup identities.'],
    ['protected dropped', (args) => cleanupAnswer(args, [1, 2]), 'Protected or hidden stones must be retained.'],
  ];
  for (const [name, reply, message] of cases) {
    const { window, bridge } = loadEditor({ reply: (_, args) => reply(args) });
    window.stones[0].locked = true;
    const before = window.stones;
    await assert.rejects(bridge.run('remove_overlap'), { message }, name);
    assert.equal(window.stones, before, name);
    assert.deepEqual(window.checkpoints, [], name);
  }
});

test('a cleanup keeps the listed stones and reports what it removed', async () => {
  const removed = loadEditor({ reply: (_, args) => cleanupAnswer(args, [0, 2]) });
  assert.equal(await removed.bridge.run('remove_overlap'), true);
  assert.deepEqual(removed.window.stones.map((s) => s.x), [10, 30]);
  assert.deepEqual([...removed.window.selected], []);
  assert.deepEqual(removed.window.checkpoints, ['Remove overlapping holes']);
  assert.deepEqual(removed.statuses, [{ text: '1 overlapping stones removed.', tone: 'success' }]);

  // The count is the shell's, grouped by thousands as every other count on the page.
  const many = loadEditor({
    editor: { stones: Array.from({ length: 1235 }, (_, i) => ({ x: i, y: 0, color: 0 })), selected: new Set() },
    reply: (_, args) => cleanupAnswer(args, [0]),
  });
  assert.equal(await many.bridge.run('remove_isolated'), true);
  assert.deepEqual(many.statuses, [{ text: '1,234 isolated stones removed.', tone: 'success' }]);

  const none = loadEditor({ reply: (_, args) => cleanupAnswer(args, [0, 1, 2]) });
  assert.equal(await none.bridge.run('remove_isolated'), true);
  assert.equal(none.window.stones.length, 3);
  assert.deepEqual(none.window.checkpoints, []);
  assert.deepEqual(none.statuses, [{ text: 'No isolated stones found.', tone: 'success' }]);
});

test('a found duplicate appends unanchored copies and selects them; none found changes nothing', async () => {
  const { window, bridge, statuses } = loadEditor({
    reply: (_, args) => transformAnswer(args, true, [{ x: 14, y: 10 }, { x: 13, y: 10 }]),
  });
  assert.equal(await bridge.run('duplicate'), true);
  assert.equal(window.stones.length, 5);
  // Selection order [1, 0]: the first point is the copy of stone 1.
  assert.deepEqual(window.stones[3], { x: 14, y: 10, color: 0 });
  assert.deepEqual(window.stones[4], { x: 13, y: 10, color: 0, locked: false });
  assert.equal(window.stones[0].homeX, 10, 'the original keeps its home');
  assert.deepEqual([...window.selected], [3, 4]);
  assert.deepEqual(window.checkpoints, ['Duplicate']);
  assert.deepEqual(statuses, []);

  const full = loadEditor({ reply: (_, args) => transformAnswer(args, false, []) });
  assert.equal(await full.bridge.run('duplicate'), false);
  assert.equal(full.window.stones.length, 3);
  assert.deepEqual(full.statuses, [{
    text: 'No nearby space for a duplicate. Enlarge the design area or move some stones.', tone: 'error' }]);
  const crowded = loadEditor({ reply: (_, args) => transformAnswer(args, false, []) });
  assert.equal(await crowded.bridge.run('align', 'top'), false);
  assert.equal(crowded.statuses[0].text,
    'This alignment would overlap holes. Select stones with more space between them.');

  const cases = [
    ['points without found', (args) => transformAnswer(args, false, [{ x: 1, y: 1 }])],
    ['one point short', (args) => transformAnswer(args, true, [{ x: 1, y: 1 }])],
    ['not finite', (args) => transformAnswer(args, true, [{ x: 1, y: null }, { x: 1, y: 1 }])],
    ['another selection', (args) => ({ ...transformAnswer(args, false, []), selected: [0, 1] })],
    ['another mode', (args) => ({ ...transformAnswer(args, false, []), mode: 'left' })],
  ];
  for (const [name, reply] of cases) {
    const bad = loadEditor({ reply: (_, args) => reply(args) });
    await assert.rejects(bad.bridge.run('duplicate'),
      { message: 'Invalid native transform response. Existing layout retained.' }, name);
    assert.equal(bad.window.stones.length, 3, name);
  }
});

test('an answer to a changed layout or after a cancel is dropped, and the cancel reaches the host', async () => {
  const changed = loadEditor({
    reply: (_, args, window) => {
      window.stones = window.stones.concat([{ x: 50, y: 50, color: 0 }]);
      return cleanupAnswer(args, [0]);
    },
  });
  await assert.rejects(changed.bridge.run('remove_overlap'),
    { name: 'AbortError', message: 'Editor operation cancelled or superseded' });
  assert.equal(changed.window.stones.length, 4);

  const moved = loadEditor({
    reply: (_, args, window) => {
      window.stones[2].x = 31;  // the same list, edited in place
      return cleanupAnswer(args, [0, 2]);
    },
  });
  await assert.rejects(moved.bridge.run('remove_overlap'), { name: 'AbortError' });

  let cancelled;
  const { window, calls, bridge } = loadEditor({
    reply: (name, args, page) => {
      if (name === 'native_filled_cancel') return true;
      page.cancelGeometryTasks();
      cancelled = page.cancels;
      return cleanupAnswer(args, [0]);
    },
  });
  await assert.rejects(bridge.run('remove_overlap'), { name: 'AbortError' });
  assert.equal(cancelled, 1, 'the wrapped cancel still runs');
  assert.deepEqual(calls.map((c) => c.name), ['native_editor_actions_g134', 'native_filled_cancel']);
  assert.deepEqual(calls[1].args, { jobId: 920000001 });
  assert.equal(window.stones.length, 3);
});

test('dormant in the project workspace and on a page without the editor shell', () => {
  const cases = [
    ['project workspace', { QMSProjectAuthorityG139: {} }],
    ['no shell', { KVEditorShell: undefined }],
    ['a shell without the count writer', { KVEditorShell: {} }],
  ];
  for (const [name, editor] of cases) {
    const { bridge } = loadEditor({ editor });
    assert.equal(bridge, undefined, name);
  }
});
