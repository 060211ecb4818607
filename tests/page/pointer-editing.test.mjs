// The pointer-editing bridges as pure page logic: the drop bridge, the drop hint and the edit bridge
// run against a small ordinary editor written here (stone list, selection, snapshot, undo
// checkpoints, a stage canvas) whose host bridge is a fake `invoke` that records every call and
// answers from the test's script. No browser and no host needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { lendShell } from './shell-stand-in.mjs';

const assets = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'assets');
const rulesSource = readFileSync(path.join(assets, 'stone-rules.js'), 'utf8');
const heldLocksSource = readFileSync(path.join(assets, 'held-locks.js'), 'utf8');
const sources = Object.fromEntries(['native-drop70z.js', 'touch-drop.js', 'native-edit70z.js']
  .map((name) => [name, readFileSync(path.join(assets, name), 'utf8')]));

const SUPERSEDED = { name: 'AbortError', message: 'Placement cancelled or superseded' };
const EDIT_SUPERSEDED = { name: 'AbortError', message: 'Native editing request superseded' };

const settle = async (turns = 20) => {
  for (let i = 0; i < turns; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
};

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, no) => { resolve = ok; reject = no; });
  return { promise, resolve, reject };
}

// ---- A small DOM: elements with listeners, capture before bubble --------------------------------

class FakeElement {
  constructor(tag, id) {
    this.tagName = tag;
    this.id = id ?? '';
    this.children = [];
    this.attributes = {};
    this.dataset = {};
    this.hidden = false;
    this.textContent = '';
    this.listeners = [];
    this.parentNode = null;
  }
  setAttribute(name, value) { this.attributes[name] = String(value); }
  append(...nodes) {
    for (const node of nodes) {
      node.parentNode = this;
      this.children.push(node);
    }
  }
  addEventListener(type, listener, capture = false) { this.listeners.push({ type, listener, capture: capture === true }); }
  dispatch(type, fields = {}) {
    return this.dispatchEvent({ type, button: 0, shiftKey: false, ctrlKey: false, altKey: false, metaKey: false, ...fields });
  }
  dispatchEvent(event) {
    let stopped = false;
    event.defaultPrevented = false;
    event.stopImmediatePropagation = () => { stopped = true; };
    event.preventDefault = () => { event.defaultPrevented = true; };
    for (const phase of [true, false]) {
      for (const { type, listener, capture } of this.listeners) {
        if (type !== event.type || capture !== phase || stopped) continue;
        listener(event);
      }
    }
    return event;
  }
  getBoundingClientRect() { return { left: 0, top: 0 }; }
}

function fakeDocument(ids) {
  const elements = new Map(ids.map((id) => [id, new FakeElement('button', id)]));
  return {
    elements,
    getElementById: (id) => elements.get(id) ?? null,
    createElement: (tag) => new FakeElement(tag),
  };
}

// A 2D context that records the circles drawn, with the state in force for each.
function recordingContext() {
  const state = { strokeStyle: null, lineWidth: null, dash: [] };
  const saved = [];
  const circles = [];
  let pending = null;
  return {
    circles,
    transforms: [],
    get strokeStyle() { return state.strokeStyle; },
    set strokeStyle(value) { state.strokeStyle = value; },
    get lineWidth() { return state.lineWidth; },
    set lineWidth(value) { state.lineWidth = value; },
    save() { saved.push({ ...state, dash: [...state.dash] }); },
    restore() { Object.assign(state, saved.pop()); },
    setTransform(...matrix) { this.transforms.push(matrix); },
    setLineDash(dash) { state.dash = [...dash]; },
    beginPath() { pending = null; },
    arc(x, y, r) { pending = { x, y, r }; },
    stroke() { circles.push({ ...pending, color: state.strokeStyle, width: state.lineWidth, dash: [...state.dash] }); },
  };
}

// ---- The ordinary editor and the fake host ------------------------------------------------------

const OPTIONS = { width: 100, height: 100, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100 };

// Answers like the host: begin hands out handles, a preview finds the spot as asked, a check passes.
function hostAnswers(name, args) {
  switch (name) {
    case 'native_color_profile_rr22': return { schema: 1, profile: 'v8-rounded-static-rgb-v1' };
    case 'native_drop_begin': return { contract: 'retained-drop70z-v1', handle: args.request.identity.session, schema: 1 };
    case 'native_drop_query':
      if (args.query.operation === 'check') return true;
      return { kind: 'valid', changes: args.query.changes.map(({ x, y }) => ({ x, y })), radius: 1 };
    case 'native_drop_validate': return { pass: true, home: null };
    case 'native_radius_run': return { pass: true, count: args.request.points.length };
    case 'native_edit_begin': return { contract: 'retained-edit70z-v1', handle: args.request.identity.session, schema: 1 };
    case 'native_edit_check': return { pass: true, errors: [], comparisons: args.changes.length };
    default: return null;
  }
}

// Loads the given bridges over an editor with `count` stones in a row 5 mm apart. `reply(name,
// args, window)` answers each host call (a thrown string is a host failure); it may return a
// promise. `editor: false` loads them on a page without the ordinary editor.
function loadEditor({ reply = hostAnswers, count = 6, scripts = ['native-drop70z.js'], editor = true, extra = {} } = {}) {
  const calls = [];
  const statuses = [];
  const log = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const document = fakeDocument(['undo', 'redo', 'deleteSelected', 'restoreHome', 'restoreHomeMore', 'save', 'export',
    'exportSVG', 'nativeFilled70xBackend']);
  new FakeElement('div').append(document.elements.get('nativeFilled70xBackend'));
  const stage = new FakeElement('div');
  const canvas = new FakeElement('canvas', 'stage');
  stage.append(canvas);
  const context2d = recordingContext();
  canvas.getContext = () => context2d;
  const window = {
    QMSNativeFilled70X: { backend: 'native' },
    status: (text, tone) => statuses.push({ text, tone }),
    safe: (handler) => (...args) => Promise.resolve().then(() => handler(...args)).catch((failure) => {
      if (failure?.name !== 'AbortError') statuses.push({ text: failure.message ?? String(failure), tone: 'error' });
    }),
    CorvensteadHost: {
      async invoke(name, args) {
        calls.push({ name, args: JSON.parse(JSON.stringify(args ?? null)) });
        inFlight += 1;
        maxInFlight = Math.max(maxInFlight, inFlight);
        try {
          return await reply(name, args, window);
        } finally {
          inFlight -= 1;
        }
      },
    },
    ...extra,
  };
  if (editor) {
    Object.assign(window, {
      stones: Array.from({ length: count }, (_, i) => ({ x: 10 + 5 * i, y: 20, color: 0, homeX: 10 + 5 * i, homeY: 20, tag: i })),
      layers: [{ color: '#ff0000', hidden: false }, { color: '#0000ff', hidden: true }],
      options: { ...OPTIONS },
      selected: new Set(),
      revision: 3,
      sourceSelectionSequence: 2,
      activeColor: 0,
      zoom: 4,
      pan: { x: 0, y: 0 },
      tool: 'select',
      viewMode: 'stones',
      canvas,
      snapshot: () => ({ stones: window.stones, layers: window.layers, options: window.options }),
      restore: () => log.push('restore'),
      checkpoint: () => log.push('checkpoint'),
      update: () => log.push('update'),
      draw: () => log.push('draw'),
      markDirty: () => log.push('markDirty'),
      flush: async () => log.push('flush'),
      undo: () => log.push('undo'),
      redo: () => log.push('redo'),
      deleteSelected: () => log.push('delete'),
      cancelTouch: () => log.push('cancelTouch'),
      stoneAtEvent: (event) => event.stone ?? -1,
      ...extra,
    });
  }
  window.QMSNativeColor70Z = { resolveProfile: async () => 'v8-rounded-static-rgb-v1' };
  class MouseEvent { constructor(type) { this.type = type; } }
  lendShell(window);
  new Function('window', rulesSource)(window);
  new Function('window', heldLocksSource)(window);
  for (const name of scripts) new Function('window', 'document', 'MouseEvent', sources[name])(window, document, MouseEvent);
  const named = (prefix) => calls.filter((call) => call.name.startsWith(prefix));
  return {
    window, calls, statuses, log, document, canvas, stage, context2d, named,
    drop: window.QMSNativeDrop70Z,
    edit: window.QMSNativeEdit70Z,
    get maxInFlight() { return maxInFlight; },
    select(...indices) { window.selected = new Set(indices); },
  };
}

// ---- The drop bridge: command chain and contexts ------------------------------------------------

test('a burst of requests sends only the last; the chain never has two host calls in flight', async () => {
  const gates = [];
  const page = loadEditor({
    reply: (name, args) => {
      const gate = deferred();
      gates.push(gate);
      return gate.promise.then(() => hostAnswers(name, args));
    },
  });
  const { drop, window, named } = page;
  page.select(1);
  const object = drop.context([1]);
  assert.equal(drop.contexts, 1);
  const first = object.request([{ ...window.stones[1], x: 16 }]);
  const second = object.request([{ ...window.stones[1], x: 17 }]);
  await assert.rejects(first, SUPERSEDED);
  // While the begin waits, a validation and a cancel of another context queue behind it.
  const other = drop.context([]);
  other.prepare([{ x: 1, y: 1 }]);
  const check = drop.canPlace([{ ...window.stones[2], x: 26 }], [2]);
  // The calls are answered one at a time, each after the page had every chance to send more.
  for (let round = 0; round < 8; round += 1) {
    await settle();
    const next = gates.find((gate) => !gate.done);
    if (!next) continue;
    next.done = true;
    next.resolve();
  }
  assert.equal((await second).kind, 'valid');
  assert.equal(await check, true);
  assert.equal(page.maxInFlight, 1);
  const queries = named('native_drop_query');
  assert.equal(queries.length, 1);
  assert.deepEqual(queries[0].args.query, { operation: 'preview', changes: [{ i: 1, x: 17, y: 20 }], zoom: 4 });
  const begins = named('native_drop_begin').map((call) => call.args.request);
  assert.deepEqual(begins[0].identity, { schema: 1, projectId: 'editor-drop', revision: 0, sourceRevision: 2, session: 1 });
  assert.deepEqual(begins[0].request.ignore, [1]);
  assert.equal(begins[0].request.mathProfile, 'v8-rounded-static-rgb-v1');
  assert.deepEqual(begins[0].request.points[1], { x: 15, y: 20, homeX: 15, homeY: 20 });
  assert.equal(begins[0].newStone, null);
  assert.deepEqual(begins[1].newStone, { x: 1, y: 1 });
});

test('cancel clears the host once when contexts are open and sends nothing when none are', async () => {
  const page = loadEditor();
  const { drop, named } = page;
  drop.cancel();
  await settle();
  assert.equal(named('native_drop_clear').length, 0);
  const a = drop.context([0]);
  drop.context([1]);
  const waiting = a.request([{ x: 11, y: 20 }]);
  drop.cancel();
  await assert.rejects(waiting, SUPERSEDED);
  await settle();
  assert.equal(named('native_drop_clear').length, 1);
  assert.equal(drop.contexts, 0);
  assert.equal(named('native_drop_begin').length, 0, 'the waiting request never reached the host');
});

test('a begin answered after the editing state changed is released and aborted', async () => {
  const gate = deferred();
  const page = loadEditor({
    reply: async (name, args) => {
      if (name === 'native_drop_begin') await gate.promise;
      return hostAnswers(name, args);
    },
  });
  const { drop, window, named } = page;
  const object = drop.context([2]);
  const asked = object.request([{ x: 21, y: 20 }]);
  await settle();
  window.revision += 1;
  gate.resolve();
  await assert.rejects(asked, SUPERSEDED);
  await settle();
  assert.deepEqual(named('native_drop_release').map((call) => call.args),
    [{ handle: 1, identity: { schema: 1, projectId: 'editor-drop', revision: 0, sourceRevision: 2, session: 1 } }]);
  assert.equal(named('native_drop_query').length, 0);
  // Releasing the object afterwards sends nothing more.
  await object.release();
  assert.equal(named('native_drop_release').length, 1);
});

test('receipts keep the last 1000', async () => {
  const { drop } = loadEditor();
  const object = drop.context([0]);
  for (let i = 0; i < 1001; i += 1) await object.request([{ x: 10 + i / 1000, y: 20 }]);
  const receipts = drop.receipts;
  assert.equal(receipts.length, 1000);
  assert.ok(receipts.every((entry) => entry.operation === 'preview' && entry.changed === 1));
});

// ---- Live preview ---------------------------------------------------------------------------------

test('live previews: the 128-stone limit, stale replies, failures, and the page keeps its own keys', async () => {
  // 128 dragged stones are previewed by the host; 129 are checked on release only.
  for (const [count, queries] of [[128, 1], [129, 0]]) {
    const page = loadEditor({ count: 130 });
    const ids = Array.from({ length: count }, (_, i) => i);
    const stones = ids.map((i) => page.window.stones[i]);
    const preview = page.drop.previewManualPlacement(stones, ids);
    await settle();
    assert.equal(page.named('native_drop_query').length, queries, `${count} stones`);
    if (count === 129) {
      assert.deepEqual({ kind: preview.kind, reason: preview.reason }, { kind: 'pending', reason: 'Large selection: placement checked on release.' });
      assert.equal(page.window.dropPreview, preview);
    }
  }

  // Two moves in one turn: only the second is asked; the first preview stays pending.
  const burst = loadEditor();
  const dragged = burst.drop.context([1]);
  const first = burst.drop.previewManualPlacement([{ ...burst.window.stones[1], x: 16 }], [1], dragged);
  const last = burst.drop.previewManualPlacement([{ ...burst.window.stones[1], x: 17 }], [1], dragged);
  await settle();
  assert.deepEqual(burst.named('native_drop_query').map((call) => call.args.query.changes[0].x), [17]);
  assert.deepEqual([first.kind, last.kind, last.changes[0].x], ['pending', 'valid', 17]);

  // A reply for an older sequence number is dropped; the latest one fills its preview.
  const gates = [];
  const page = loadEditor({
    reply: async (name, args) => {
      if (name === 'native_drop_query') {
        const gate = deferred();
        gates.push(gate);
        await gate.promise;
        return { kind: 'snap', search: 'edge vacancy', changes: args.query.changes.map(({ x, y }) => ({ x: x + 1, y })),
          requested: args.query.changes.map(({ x, y }) => ({ x, y })) };
      }
      return hostAnswers(name, args);
    },
  });
  const { drop, window } = page;
  const object = drop.context([1]);
  const older = drop.previewManualPlacement([{ ...window.stones[1], x: 16 }], [1], object);
  await settle();
  const newer = drop.previewManualPlacement([{ ...window.stones[1], x: 17 }], [1], object);
  gates[0].resolve();
  await settle();
  assert.equal(older.kind, 'pending');
  gates[1].resolve();
  await settle();
  assert.equal(newer.kind, 'snap');
  assert.equal(window.dragInvalid, false);
  // The reply's stones are the page's own with only x and y replaced.
  assert.deepEqual(newer.changes, [{ x: 18, y: 20, color: 0, homeX: 15, homeY: 20, tag: 1 }]);
  assert.deepEqual(newer.requested, [{ x: 17, y: 20, color: 0, homeX: 15, homeY: 20, tag: 1 }]);
  assert.ok(page.log.includes('draw'));

  // Every member of a reply reaches its preview, in the host's order, whatever its kind.
  const stone = { x: 17, y: 20, color: 0, homeX: 15, homeY: 20, tag: 1 };
  const replies = [
    { name: 'snap by the pattern', reply: { changes: [{ x: 18, y: 20 }], coherence: 0.5, kind: 'snap', offset: { x: 1, y: 0 },
      radius: 1.5, requested: [{ x: 17, y: 20 }], rms: 0.1, score: 2, search: 'pattern vacancy', support: 3 }, invalid: false },
    { name: 'invalid', reply: { blockers: [{ x: 15, y: 20 }], kind: 'invalid', reason: 'No nearby placement', requested: [{ x: 17, y: 20 }] },
      invalid: true },
    { name: 'home', reply: { changes: [{ x: 15, y: 20 }], kind: 'home', requested: [{ x: 17, y: 20 }] }, invalid: false },
  ];
  for (const { name, reply, invalid } of replies) {
    const shown = loadEditor({ reply: (call, args) => (call === 'native_drop_query' ? structuredClone(reply) : hostAnswers(call, args)) });
    const preview = shown.drop.previewManualPlacement([{ ...shown.window.stones[1], x: 17 }], [1]);
    await settle();
    const placed = (list) => list.map(({ x, y }) => ({ ...stone, x, y }));
    const expected = { ...reply, ...(reply.changes && { changes: placed(reply.changes) }), requested: placed(reply.requested) };
    assert.deepEqual(Object.keys(preview), Object.keys({ kind: 'pending', requested: [], ...reply }), name);
    assert.deepEqual({ ...preview }, expected, name);
    assert.equal(shown.window.dragInvalid, invalid, name);
  }

  // A reply member named __proto__ (JSON.parse makes one) is stored as Object.assign stores it:
  // the preview takes it as its prototype, not as a member of its own.
  const protoReply = '{"kind":"snap","changes":[{"x":18,"y":20}],"requested":[{"x":17,"y":20}],"__proto__":{"note":"host"}}';
  const odd = loadEditor({ reply: (call, args) => (call === 'native_drop_query' ? JSON.parse(protoReply) : hostAnswers(call, args)) });
  const oddPreview = odd.drop.previewManualPlacement([{ ...odd.window.stones[1], x: 17 }], [1]);
  await settle();
  const assigned = Object.assign({ kind: 'pending', requested: [] }, JSON.parse(protoReply));
  const shape = (value) => ({ own: Object.hasOwn(value, '__proto__'), note: value.note, keys: Object.keys(value) });
  assert.deepEqual(shape(oddPreview), shape(assigned));

  // A host failure turns the preview invalid with the failure as its reason.
  const failing = loadEditor({
    reply: (name, args) => {
      if (name === 'native_drop_query') throw 'Native drop search cancelled or budget exceeded';
      return hostAnswers(name, args);
    },
  });
  const failed = failing.drop.previewManualPlacement([{ x: 12, y: 20 }], [0]);
  await settle();
  assert.deepEqual({ ...failed }, { kind: 'invalid', reason: 'Native drop search cancelled or budget exceeded' });
  assert.equal(failing.window.dragInvalid, true);
});

test('a drag sends only the stones\' own geometry and gets back deep copies of the page\'s stones', async () => {
  // What a begin sends of each stone: its own geometry keys, nothing else.
  const sent = [
    { name: 'generated stone', stone: { x: 1, y: 2, homeX: 1, homeY: 2, color: 0, tag: 5 }, points: { x: 1, y: 2, homeX: 1, homeY: 2 } },
    { name: 'sized stone', stone: { x: 1, y: 2, radius: 1.4, size70a: 'SS10', meta: { a: 1 } }, points: { x: 1, y: 2, radius: 1.4, size70a: 'SS10' } },
    { name: 'inherited home', stone: Object.assign(Object.create({ homeX: 3, homeY: 4 }), { x: 1, y: 2 }), points: { x: 1, y: 2 } },
    { name: 'no coordinates', stone: { color: 1 }, points: {} },
    { name: 'not an object', stone: null, points: {} },
  ];
  const page = loadEditor();
  page.window.stones = [...sent.map((entry) => entry.stone), { x: 40, y: 20, color: 0 }];
  await page.drop.context([sent.length]).prepare([]);
  const [begin] = page.named('native_drop_begin');
  sent.forEach((entry, k) => assert.deepEqual(begin.args.request.request.points[k], entry.points, entry.name));

  // A live preview's stones keep every other key of the page's stone, nested members copied too,
  // and a member named __proto__ stays a member.
  const dragged = loadEditor();
  const stone = JSON.parse('{"x":10,"y":20,"color":0,"meta":{"tags":[1,2]},"__proto__":{"note":"kept"}}');
  dragged.window.stones[0] = stone;
  const preview = dragged.drop.previewManualPlacement([{ ...stone, x: 16 }], [0]);
  await settle();
  stone.meta.tags.push(3);
  const [change] = preview.changes;
  const [requested] = preview.requested;
  for (const [name, copy] of [['changes', change], ['requested', requested]]) {
    assert.deepEqual({ x: copy.x, y: copy.y, color: copy.color, meta: copy.meta }, { x: 16, y: 20, color: 0, meta: { tags: [1, 2] } }, name);
    assert.ok(Object.hasOwn(copy, '__proto__') && Object.getPrototypeOf(copy) === Object.prototype, name);
    assert.deepEqual(copy.__proto__, { note: 'kept' }, name);
    assert.notEqual(copy.__proto__, stone.__proto__, name);
  }
  assert.notEqual(change.meta, requested.meta);
  assert.notEqual(change.meta.tags, requested.meta.tags);
  assert.notEqual(change.__proto__, requested.__proto__);

  // The preview's first copies are the caller's: what it changes in them while the query runs is
  // not in the reply's stones, and the reply's stones are new ones, not those copies moved.
  const held = loadEditor({
    reply: (name, args) => (name === 'native_drop_query'
      ? { kind: 'snap', changes: args.query.changes.map(({ x, y }) => ({ x: x + 1, y })),
        requested: args.query.changes.map(({ x, y }) => ({ x, y: y + 1 })) }
      : hostAnswers(name, args)),
  });
  const early = held.drop.previewManualPlacement([{ ...held.window.stones[2], x: 21 }], [2]);
  const [mine] = early.requested;
  mine.color = 5;
  await settle();
  assert.deepEqual(early.changes, [{ x: 22, y: 20, color: 0, homeX: 20, homeY: 20, tag: 2 }]);
  assert.deepEqual(early.requested, [{ x: 21, y: 21, color: 0, homeX: 20, homeY: 20, tag: 2 }]);
  assert.deepEqual(mine, { x: 21, y: 20, color: 5, homeX: 20, homeY: 20, tag: 2 });
});

// ---- Final placements -------------------------------------------------------------------------------

test('a released drag: what the host answers decides what moves and what the status says', async () => {
  const cases = [
    { name: 'invalid without reason', preview: { kind: 'invalid' }, check: true,
      result: false, status: { text: 'No valid placement. Original positions retained.', tone: 'error' } },
    { name: 'invalid with reason', preview: { kind: 'invalid', reason: 'Outside the design bounds. No valid slot found within snap range.' },
      check: true, result: false, status: { text: 'Outside the design bounds. No valid slot found within snap range.', tone: 'error' } },
    { name: 'snap refused by the check', preview: { kind: 'snap', offset: 1 }, check: false,
      result: false, status: { text: 'Final placement failed exact clearance. Original positions retained.', tone: 'error' } },
    { name: 'home', preview: { kind: 'home', offset: -2 }, check: true,
      result: true, status: { text: 'Original generated positions restored.', tone: 'success' } },
    { name: 'snap', preview: { kind: 'snap', offset: 1 }, check: true,
      result: true, status: { text: 'Placed at the nearby safe position.', tone: 'success' } },
    { name: 'valid', preview: { kind: 'valid', offset: 0 }, check: true,
      result: true, status: { text: 'Selected stones moved.', tone: 'success' } },
    { name: 'layout changed meanwhile', preview: { kind: 'valid', offset: 0 }, check: true, change: true,
      result: false, status: undefined },
  ];
  for (const entry of cases) {
    const page = loadEditor({
      reply: (name, args, window) => {
        if (name !== 'native_drop_query') return hostAnswers(name, args);
        if (args.query.operation === 'check') {
          if (entry.change) window.stones[5].tag = 'changed';
          return entry.check;
        }
        const { offset, ...rest } = entry.preview;
        return offset === undefined ? rest : { ...rest, changes: args.query.changes.map(({ x, y }) => ({ x: x + offset, y })) };
      },
    });
    const { drop, window, log, statuses } = page;
    page.select(1, 2);
    const originals = new Map([[1, window.stones[1]], [2, window.stones[2]]]);
    // The editor moved the dragged stones by 3 mm while the pointer moved.
    window.stones[1] = { ...window.stones[1], x: 18 };
    window.stones[2] = { ...window.stones[2], x: 23 };
    const result = await drop.finishManual(originals, true, false, null, null);
    assert.equal(result, entry.result, entry.name);
    assert.deepEqual(statuses.at(-1), entry.status, entry.name);
    const xs = [window.stones[1].x, window.stones[2].x];
    if (entry.result) {
      assert.deepEqual(xs, [18 + entry.preview.offset, 23 + entry.preview.offset], entry.name);
      assert.deepEqual(log.filter((step) => step === 'checkpoint' || step === 'update'), ['checkpoint', 'update'], entry.name);
      assert.equal(window.stones[1].tag, 1, entry.name);
    } else {
      assert.deepEqual(xs, [15, 20], `${entry.name}: the originals are back`);
      assert.ok(!log.includes('checkpoint'), entry.name);
    }
    assert.equal(drop.busy, 0);
    await settle();
    assert.equal(page.named('native_drop_release').length, 1, `${entry.name}: the context is released`);
  }

  // A cancelled gesture puts the originals back and releases without asking the host.
  const page = loadEditor();
  const object = page.drop.context([0]);
  const original = page.window.stones[0];
  page.window.stones[0] = { ...original, x: 30 };
  assert.equal(await page.drop.finishManual(new Map([[0, original]]), false, false, object, null), false);
  assert.equal(page.window.stones[0], original);
  assert.equal(page.named('native_drop_').length, 0);
});

test('adding a stone', async () => {
  const cases = [
    { name: 'mixed-size layout', editor: { mixed70a: { objects: {} } }, result: false, status: 'Mixed-size Add remains guarded.' },
    { name: 'no changes', preview: { kind: 'snap' }, result: false, status: 'No safe placement.' },
    { name: 'check refused', check: false, result: false, status: 'Final add failed exact clearance.' },
    { name: 'layout full', editor: { count: 50000 }, result: false },
    { name: 'active layer hidden', editor: { activeColor: 1 }, result: false },
    // A file may hide a layer with 1 or a text; the stage draws it hidden, so nothing is added to it.
    ...[1, 'yes'].map((hidden) => ({
      name: `active layer hidden by ${JSON.stringify(hidden)}`,
      editor: { activeColor: 1, layers: [{ color: '#ff0000', hidden: false }, { color: '#0000ff', hidden }] },
      result: false,
    })),
    { name: 'added', result: true, status: 'Stone added.' },
  ];
  for (const entry of cases) {
    const { count, ...extra } = entry.editor ?? {};
    const page = loadEditor({
      count: count ?? 6,
      extra,
      reply: (name, args) => {
        if (name === 'native_drop_query' && args.query.operation === 'check' && entry.check === false) return false;
        if (name === 'native_drop_query' && entry.preview) return entry.preview;
        return hostAnswers(name, args);
      },
    });
    const { drop, window, statuses, named } = page;
    page.select(0, 1);
    const before = window.stones.length;
    const result = await drop.addManualStone({ x: 60, y: 40, color: 0 }, null, null);
    assert.equal(result, entry.result, entry.name);
    assert.equal(statuses.at(-1)?.text, entry.status, entry.name);
    if (entry.result) {
      assert.deepEqual(window.stones.at(-1), { x: 60, y: 40, color: 0 });
      assert.deepEqual([...window.selected], [before]);
      assert.equal(window.dropPreview, null);
      const begin = named('native_drop_begin')[0].args.request;
      assert.deepEqual([begin.request.ignore, begin.newStone], [[], { x: 60, y: 40 }]);
      assert.deepEqual(named('native_drop_query').map((call) => call.args.query.changes), [[{ i: -1, x: 60, y: 40 }], [{ i: -1, x: 60, y: 40 }]]);
    } else {
      assert.equal(window.stones.length, before, entry.name);
    }
  }
});

// The add tool keeps one context while the pointer hovers; one that went stale answers nothing more,
// so the next preview lets it go and opens another for the editor as it is now.
test('the add tool\'s context: kept while hovering, opened again once stale', async () => {
  const cases = [
    { name: 'nothing changed', change: () => undefined, reopened: false },
    { name: 'another active colour', change: (window) => { window.activeColor = 1; }, reopened: true },
    { name: 'a new stone list', change: (window) => { window.stones = [...window.stones]; }, reopened: true },
    { name: 'another selection', change: (window) => { window.selected = new Set([2]); }, reopened: true },
  ];
  for (const entry of cases) {
    const page = loadEditor();
    const { drop, window, named } = page;
    drop.previewAddStone(30, 40);
    await settle();
    entry.change(window);
    const preview = drop.previewAddStone(31, 40);
    await settle();
    const begins = named('native_drop_begin');
    const handles = named('native_drop_query').map((call) => call.args.handle);
    assert.equal(begins.length, entry.reopened ? 2 : 1, entry.name);
    assert.deepEqual(handles, entry.reopened ? [1, 2] : [1, 1], entry.name);
    assert.deepEqual(named('native_drop_release').map((call) => call.args.handle), entry.reopened ? [1] : [], entry.name);
    assert.equal(preview.kind, 'valid', `${entry.name}: the second preview is answered`);
    assert.deepEqual(preview.requested, [{ x: 31, y: 40, color: window.activeColor }], entry.name);
    assert.equal(drop.contexts, 1, entry.name);
  }
});

// An editor a view hands in, of the layout `stones` at revision 7 with the second colour active;
// `members` replace its own.
function handedEditor(stones, members = {}) {
  return {
    stones: () => stones,
    layers: () => [{ color: '#ff0000', hidden: false }, { color: '#0000ff', hidden: false }],
    options: () => OPTIONS,
    selected: () => [],
    revision: () => 7,
    sourceRevision: () => 7,
    activeColor: () => 1,
    zoom: () => 3,
    mixed: () => null,
    snapshot: () => stones,
    showPreview: () => undefined,
    answered: () => undefined,
    append: async () => true,
    appendRefused: async () => false,
    ...members,
  };
}

// A view that keeps its layout elsewhere hands in an editor of its own: the context reads it, not
// the page's globals, and its previews and the final add go back to it.
test('an add through an editor handed in', async () => {
  const page = loadEditor({ editor: false });
  const { drop, named, statuses } = page;
  const shown = [];
  const appended = [];
  const stones = [{ x: 10, y: 20, color: 0 }, { x: 15, y: 20, color: 1, locked: true }];
  const editor = handedEditor(stones, {
    showPreview: (preview) => shown.push(preview === null ? null : preview.kind),
    answered: (preview) => shown.push(`answered ${preview.kind}`),
    append: async (stone) => {
      appended.push(stone);
      return true;
    },
    appendRefused: async (stone) => {
      appended.push({ refused: stone });
      return false;
    },
  });
  drop.previewAddStone(40, 50, editor);
  await settle();
  const begin = named('native_drop_begin')[0].args.request;
  assert.deepEqual([begin.identity.sourceRevision, begin.request.points, begin.protected, begin.request.zoom, begin.newStone],
    [7, [{ x: 10, y: 20 }, { x: 15, y: 20 }], [false, true], 3, { x: 40, y: 50 }]);
  assert.deepEqual(shown, ['pending', 'answered valid']);
  // The context is the editor's: letting go of another editor's leaves it.
  drop.releaseAddContext({});
  assert.equal(drop.contexts, 1);
  assert.equal(await drop.addManualStone({ x: 41, y: 50, color: 1 }, null, null, editor), true);
  assert.deepEqual(appended, [{ x: 41, y: 50, color: 1 }]);
  assert.equal(named('native_drop_begin').length, 1, 'the add went through the hover\'s context');
  assert.deepEqual(named('native_drop_query').slice(-2).map((call) => call.args.query.operation), ['preview', 'check']);
  assert.equal(drop.contexts, 0);
  assert.deepEqual(statuses, []);
  // A hidden colour takes no stone: the editor says so in its own way.
  const shownLayers = editor.layers;
  editor.layers = () => [{ color: '#ff0000', hidden: false }, { color: '#0000ff', hidden: true }];
  assert.equal(await drop.addManualStone({ x: 45, y: 50, color: 1 }, null, null, editor), false);
  assert.deepEqual(appended.at(-1), { refused: { x: 45, y: 50, color: 1 } });
  editor.layers = shownLayers;
  // A mixed-size layout of that editor is refused before any host call.
  editor.mixed = () => ({ objects: {} });
  const calls = named('native_drop_').length;
  assert.equal(await drop.addManualStone({ x: 60, y: 50, color: 1 }, null, null, editor), false);
  assert.deepEqual(statuses.at(-1), { text: 'Mixed-size Add remains guarded.', tone: 'error' });
  assert.equal(named('native_drop_').length, calls);
});

// An editor handed in may have its members replaced while its add context is open (another
// layout, revision or colour handed in): the context reads the editor as it is then, and one that
// went stale is let go and opened again. Members are called on their editor.
test('an add context reads an editor handed in as it is at each preview', async () => {
  const layout = [{ x: 10, y: 20, color: 0 }, { x: 15, y: 20, color: 1 }];
  const otherLayout = [{ x: 70, y: 70, color: 0 }];
  const cases = [
    { name: 'nothing replaced', change: () => undefined, reopened: false },
    { name: 'another layout handed in', change: (editor) => { editor.stones = () => otherLayout; }, reopened: true },
    { name: 'another revision', change: (editor) => { editor.revision = () => 8; }, reopened: true },
    { name: 'another active colour', change: (editor) => { editor.activeColor = () => 0; }, reopened: true },
    { name: 'another selection', change: (editor) => { editor.selected = () => [0]; }, reopened: true },
    { name: 'a mixed-size model', change: (editor) => { editor.mixed = () => ({ objects: {} }); }, reopened: false, mixed: true },
  ];
  for (const entry of cases) {
    const { drop, named } = loadEditor({ editor: false });
    const editor = handedEditor(layout);
    drop.previewAddStone(40, 50, editor);
    await settle();
    entry.change(editor);
    if (entry.mixed) {
      assert.throws(() => drop.previewAddStone(41, 50, editor), { message: 'Native pointer editing is not available for mixed-size layouts.' }, entry.name);
      await settle();
    } else {
      const preview = drop.previewAddStone(41, 50, editor);
      await settle();
      assert.equal(preview.kind, 'valid', entry.name);
    }
    assert.equal(named('native_drop_begin').length, entry.reopened ? 2 : 1, entry.name);
    assert.deepEqual(named('native_drop_release').map((call) => call.args.handle), entry.reopened || entry.mixed ? [1] : [], entry.name);
    if (entry.reopened) assert.deepEqual(named('native_drop_begin')[1].args.request.request.points, editor.stones().map(({ x, y }) => ({ x, y })), entry.name);
  }

  // An editor whose members read its own fields.
  class StageEditor {
    constructor() { this.layout = layout; this.colour = 1; }
    stones() { return this.layout; }
    layers() { return [{ color: '#ff0000', hidden: false }, { color: '#0000ff', hidden: false }]; }
    options() { return OPTIONS; }
    selected() { return []; }
    revision() { return this.layout === layout ? 7 : 8; }
    sourceRevision() { return 7; }
    activeColor() { return this.colour; }
    zoom() { return 3; }
    mixed() { return null; }
    snapshot() { return this.layout; }
    showPreview() {}
    answered() {}
  }
  const { drop, named } = loadEditor({ editor: false });
  const editor = new StageEditor();
  drop.previewAddStone(40, 50, editor);
  await settle();
  const same = drop.previewAddStone(41, 50, editor);
  await settle();
  assert.equal(same.kind, 'valid', 'the same editor as it was');
  assert.equal(named('native_drop_begin').length, 1);
  editor.layout = otherLayout;
  const other = drop.previewAddStone(42, 50, editor);
  await settle();
  assert.equal(other.kind, 'valid', 'the editor with another layout');
  assert.equal(named('native_drop_begin').length, 2);
  assert.deepEqual(named('native_drop_release').map((call) => call.args.handle), [1]);
});

// ---- Arrow moves and home restores ------------------------------------------------------------------

test('arrow moves check and commit the same four-decimal positions', async () => {
  const page = loadEditor();
  const { drop, window, named } = page;
  window.stones[0] = { x: 1, y: 1, color: 0, locked: false, tag: 'a' };
  page.select(0);
  assert.equal(await drop.moveSelection(0.1, 0.2), true);
  assert.equal(await drop.moveSelection(0.1, 0.2), true);
  assert.deepEqual([window.stones[0].x, window.stones[0].y], [1.2, 1.4]);
  const sent = named('native_drop_validate').map((call) => call.args.request.request.changes[0]);
  assert.deepEqual(sent, [{ x: 1.1, y: 1.2 }, { x: 1.2, y: 1.4 }]);
  const request = named('native_drop_validate')[0].args.request;
  assert.deepEqual({ ...request.request, points: request.request.points.length, changes: undefined }, {
    schema: 1, algorithm: 'ordinary-drop-home70w-v1', mathProfile: 'v8-rounded-static-rgb-v1', points: 6, ignore: [0],
    changes: undefined, options: OPTIONS, zoom: 4, operation: 'check',
  });
  assert.equal(request.protected.length, 6);

  // The rounding is the host's: half away from zero, judged on the double's exact binary value
  // (1.00005 lies just above the half step, -2.00005 just below it).
  const round = drop.roundToFourDecimals;
  for (const [value, expected] of [[0.30000000000000004, 0.3], [10.12345, 10.1235], [10.12344, 10.1234], [-2.00005, -2],
    [1.00005, 1.0001], [-10.12345, -10.1235], [0, 0], [-0, -0], [1e-9, 0], [1234.56789, 1234.5679]]) {
    assert.equal(Object.is(round(value), expected), true, `${value} -> ${round(value)}`);
  }
});

test('moves and home restores that the host refuses, or that cannot start', async () => {
  const cases = [
    { name: 'move refused', run: (drop) => drop.moveSelection(1, 0), pass: false, status: 'Move rejected by exact hole spacing or bounds.' },
    { name: 'home without saved positions', stone: { homeX: undefined }, run: (drop) => drop.restoreHomePositions(),
      status: 'Select generated stones with saved original positions.', calls: 0 },
    { name: 'home occupied', stone: { x: 40 }, run: (drop) => drop.restoreHomePositions(), pass: false,
      status: 'Original positions are occupied or no longer fit.' },
    { name: 'already home', run: (drop) => drop.restoreHomePositions(), status: undefined },
    { name: 'validation failure', run: (drop) => drop.moveSelection(1, 0), failure: 'Unsupported drop zoom',
      status: 'Unsupported drop zoom' },
  ];
  for (const entry of cases) {
    const page = loadEditor({
      reply: (name, args) => {
        if (name === 'native_drop_validate' && entry.failure) throw entry.failure;
        if (name === 'native_drop_validate' && entry.pass === false) return { pass: false, home: null };
        return hostAnswers(name, args);
      },
    });
    const { drop, window, statuses, named } = page;
    Object.assign(window.stones[2], entry.stone ?? {});
    page.select(2);
    const before = JSON.stringify(window.stones);
    assert.equal(await entry.run(drop), false, entry.name);
    assert.equal(JSON.stringify(window.stones), before, entry.name);
    assert.equal(statuses.at(-1)?.text, entry.status, entry.name);
    if (entry.calls !== undefined) assert.equal(named('native_drop_validate').length, entry.calls, entry.name);
  }

  // A home restore moves the stones back and says so.
  const page = loadEditor();
  page.window.stones[2].x = 40;
  page.select(2);
  assert.equal(await page.drop.restoreHomePositions(), true);
  assert.equal(page.window.stones[2].x, 20);
  assert.equal(page.statuses.at(-1).text, 'Original generated positions restored.');
  assert.deepEqual(page.named('native_drop_validate')[0].args.request.request.changes, [{ x: 20, y: 20, homeX: 20, homeY: 20 }]);
});

test('a mixed-size layout is checked by the radius command, protected stones before any call', async () => {
  const model = { objects: { a: { size: 'SS10' } } };
  const page = loadEditor({ extra: { mixed70a: model } });
  const { drop, window, named } = page;
  window.stones.forEach((stone, i) => { stone.id70a = `s${i}`; });
  page.select(1, 3);
  assert.equal(await drop.moveSelection(0.1, 0), true);
  const request = named('native_radius_run')[0].args.request;
  assert.deepEqual(request.points.map((stone) => stone.id70a), ['s0', 's2', 's4', 's5', 's1', 's3']);
  assert.deepEqual(request.points.slice(-2).map((stone) => stone.x), [15.1, 25.1]);
  assert.deepEqual({ ...request, points: undefined },
    { schema: 1, algorithm: 'radius70a-v1', operation: 'inspect', points: undefined, options: OPTIONS, model, layers: [] });
  assert.equal(named('native_drop_').length, 0);

  window.stones[3].repairLocked = true;
  assert.equal(await drop.moveSelection(0.1, 0), false);
  assert.equal(page.statuses.at(-1).text, 'Protected stones cannot be moved');
  assert.equal(named('native_radius_run').length, 1);

  // No drag context is opened for mixed-size stones; the capabilities probe goes out once.
  for (let i = 0; i < 2; i += 1) {
    assert.throws(() => drop.context([1]), { message: 'Native pointer editing is not available for mixed-size layouts.' });
  }
  await settle();
  assert.deepEqual(named('native_radius_run').slice(1).map((call) => call.args.request.operation), ['capabilities']);
});

// ---- Hooks on the editor and the selector -----------------------------------------------------------

test('hooks on the editor: flush, delete, presses beyond the selection limit, undo and dirty marks', async () => {
  const gate = deferred();
  const page = loadEditor({
    reply: async (name, args) => {
      if (name === 'native_drop_validate') await gate.promise;
      return hostAnswers(name, args);
    },
  });
  const { drop, window, log, statuses, document, canvas } = page;
  assert.equal(drop.hooked, true);
  page.select(0);
  const moving = drop.moveSelection(1, 0);
  await settle();
  assert.equal(drop.busy, 1);
  await assert.rejects(window.flush(), { message: 'Finish or cancel the placement before saving, exporting or generating.' });
  assert.equal(canvas.dispatch('pointerdown').defaultPrevented, true, 'a press is swallowed while a placement runs');
  window.deleteSelected();
  assert.ok(!log.includes('delete'), 'delete is ignored while busy');
  gate.resolve();
  assert.equal(await moving, true);
  await window.flush();
  assert.ok(log.includes('flush'));
  window.drag = { moved: true, originals: new Map() };
  await assert.rejects(window.flush(), { message: 'Finish or cancel the placement before saving, exporting or generating.' });
  window.drag = null;

  window.stones[1].protected = true;
  page.select(0, 1);
  document.getElementById('deleteSelected').dispatch('click');
  await settle();
  assert.deepEqual(statuses.at(-1), { text: 'Protected stones cannot be deleted.', tone: 'error' });
  assert.ok(!log.includes('delete'));
  page.select(0);
  window.deleteSelected();
  assert.deepEqual(log.slice(-2), ['cancelTouch', 'delete']);

  // More than 50,000 selected: a plain press on a selected stone with the select tool is refused.
  window.selected = new Set(Array.from({ length: 50001 }, (_, i) => i));
  const press = canvas.dispatch('pointerdown', { stone: 7 });
  assert.equal(press.defaultPrevented, true);
  assert.equal(statuses.at(-1).text,
    'Native Beta pointer editing supports up to 50000 selected stones. Reduce the selection, or explicitly choose Reference pointer editing.');
  assert.equal(canvas.dispatch('pointerdown', { stone: 7, shiftKey: true }).defaultPrevented, false);
  assert.throws(() => drop.context(window.selected), { message: 'Native pointer editing supports up to 50000 selected stones. Reduce the selection.' });

  // Undo, redo, restore and a dirty mark supersede every open context first.
  page.select(0);
  for (const step of ['undo', 'redo', 'restore', 'markDirty']) {
    drop.context([0]);
    if (step === 'undo') document.getElementById('undo').dispatch('click');
    else window[step]();
    await settle();
    assert.equal(drop.contexts, 0, step);
    assert.equal(log.at(-1), step);
  }
  assert.equal(page.named('native_drop_clear').length, 4);

  // Without the drop switch the editor's own behaviour stays.
  window.QMS70ZDropAcceptance = false;
  page.select(1);
  window.deleteSelected();
  assert.equal(log.at(-1), 'delete');
});

test('the pointer-editing selector offers only the native method', () => {
  const { window, document, statuses } = loadEditor();
  const policy = window.QMSNativeDropPolicy70Z;
  assert.deepEqual(policy.state(),
    { version: 'pointer-policy70z-v1', policy: 'native', native: true, selectionLimit: 50000, generationBackend: 'native' });
  assert.deepEqual(policy.set('native'), policy.state());
  assert.throws(() => policy.set('reference'), {
    message: 'Reference processing is unavailable in this private native-only candidate. Use the preserved accepted application for rollback.',
  });
  assert.throws(() => policy.set('x'), { message: 'Unknown private pointer editing method.' });
  const parent = document.getElementById('nativeFilled70xBackend').parentNode;
  const select = parent.children.at(-1);
  assert.deepEqual([parent.children.at(-2).tagName, select.id, select.attributes['aria-label'], select.children[0].textContent],
    ['br', 'nativeDropPolicy70z', 'Private pointer editing method', 'Pointer editing: Native Beta (up to 50000)']);
  select.value = 'reference';
  select.dispatch('change');
  assert.equal(select.value, 'native');
  assert.equal(statuses.at(-1).tone, 'error');
});

test('without the ordinary editor nothing is hooked', () => {
  const page = loadEditor({ editor: false, scripts: ['native-drop70z.js', 'touch-drop.js', 'native-edit70z.js'] });
  assert.equal(page.drop.hooked, false);
  assert.equal(page.edit.hooked, false);
  assert.equal(page.window.KVDropHint.installed, false);
  assert.equal(page.window.canPlace, undefined);
  assert.equal(page.window.QMS70ZDropAcceptance, true);
  for (const id of ['undo', 'deleteSelected', 'save', 'export']) assert.equal(page.document.getElementById(id).listeners.length, 0, id);
  // Without the host bridge the scripts publish nothing.
  const bare = {};
  for (const name of Object.keys(sources)) new Function('window', sources[name])(bare);
  assert.deepEqual(Object.keys(bare), []);
});

// ---- The drop hint ------------------------------------------------------------------------------------

test('the drop hint: its text by kind, shown only while placing, blockers and placements drawn', () => {
  const page = loadEditor({ scripts: ['native-drop70z.js', 'touch-drop.js'] });
  const { window, stage, context2d } = page;
  const hint = window.KVDropHint;
  const texts = [
    [{ kind: 'pending' }, 'Checking placement\u2026'],
    [{ kind: 'pending', reason: 'Large selection: placement checked on release.' }, 'Large selection: placement checked on release.'],
    [{ kind: 'valid' }, 'Placement ready'],
    [{ kind: 'home' }, 'Original slot \u00b7 release to restore'],
    [{ kind: 'snap', search: 'pattern vacancy' }, 'Pattern vacancy \u00b7 release to snap'],
    [{ kind: 'snap', search: 'edge vacancy' }, 'Nearby placement \u00b7 release to snap'],
    [{ kind: 'invalid' }, 'No nearby placement \u00b7 returns on release'],
    [{ kind: 'invalid', reason: 'No valid slot found within snap range.' }, 'No valid slot found within snap range.'],
  ];
  for (const [preview, text] of texts) assert.equal(hint.hintText(preview), text, JSON.stringify(preview));

  const element = stage.children.at(-1);
  assert.deepEqual([element.attributes.role, element.attributes['aria-live']], ['status', 'polite']);
  const blockers = Array.from({ length: 8 }, (_, i) => ({ id: i, x: 10 + i, y: 30 }));
  window.dropPreview = { kind: 'invalid', blockers, reason: '<b>Cannot place here</b>' };
  window.draw();
  assert.equal(element.hidden, true, 'no placing gesture');
  assert.equal(context2d.circles.length, 0);
  window.drag = { moved: true };
  window.draw();
  assert.deepEqual([element.hidden, element.dataset.state, element.textContent], [false, 'invalid', '<b>Cannot place here</b>']);
  assert.deepEqual(context2d.circles, blockers.slice(0, 6).map(({ x, y }) => ({ x, y, r: 1.5 + 0.5, color: '#c44724', width: 0.5, dash: [] })));
  assert.deepEqual(context2d.transforms.at(-1), [4, 0, 0, 4, 0, 0]);

  context2d.circles.length = 0;
  window.dropPreview = { kind: 'snap', changes: [{ x: 12, y: 20 }] };
  window.draw();
  assert.deepEqual(context2d.circles, [{ x: 12, y: 20, r: 1.75, color: '#087f8c', width: 0.5, dash: [1, 0.75] }]);
  // In a design of several sizes each stone is ringed on the hole its reader gives; one it gives no
  // hole for keeps the design's (1.5 mm).
  const holes = { 3: 2.5, 7: 0.9 };
  const holeOf = (item, kind, index) => holes[kind === 'blocker' ? item.id : [7, 9][index]];
  const sized = [
    { preview: { kind: 'snap', changes: [{ x: 12, y: 20 }, { x: 18, y: 20 }] },
      circles: [{ x: 12, y: 20, r: 0.9 + 0.25, color: '#087f8c', width: 0.5, dash: [1, 0.75] },
        { x: 18, y: 20, r: 1.5 + 0.25, color: '#087f8c', width: 0.5, dash: [1, 0.75] }] },
    { preview: { kind: 'invalid', blockers: [{ id: 3, x: 10, y: 30 }, { id: 4, x: 16, y: 30 }] },
      circles: [{ x: 10, y: 30, r: 2.5 + 0.5, color: '#c44724', width: 0.5, dash: [] },
        { x: 16, y: 30, r: 1.5 + 0.5, color: '#c44724', width: 0.5, dash: [] }] },
  ];
  for (const { preview, circles } of sized) {
    context2d.circles.length = 0;
    hint.drawPreview(context2d, preview, window.options, 4, holeOf);
    assert.deepEqual(context2d.circles, circles, preview.kind);
  }
  window.stonesHidden = true;
  window.draw();
  assert.equal(element.hidden, true, 'stones hidden');
  window.stonesHidden = false;
  window.drag = null;
  window.draw();
  assert.equal(element.hidden, true);

  // The add tool with a mouse asks for a new stone under the pointer; leaving the canvas clears it.
  window.tool = 'add';
  page.canvas.dispatch('pointermove', { pointerType: 'mouse', clientX: 80, clientY: 40 });
  assert.deepEqual(window.dropPreview.requested, [{ x: 20, y: 10, color: 0 }]);
  assert.equal(element.hidden, false);
  page.canvas.dispatch('pointerleave');
  assert.equal(window.dropPreview, null);
  assert.equal(element.hidden, true);
});

// ---- The edit bridge ------------------------------------------------------------------------------

test('edit checks: one runs, one waits, the latest wins; a changed editing state aborts', async () => {
  const gates = [];
  const page = loadEditor({
    scripts: ['native-edit70z.js'],
    reply: (name, args) => {
      if (name !== 'native_edit_check') return hostAnswers(name, args);
      const gate = deferred();
      gates.push(gate);
      return gate.promise.then(() => hostAnswers(name, args));
    },
  });
  const { edit, window, named } = page;
  window.stones[4].repairProtected = true;
  const object = edit.context(window.stones, [1]);
  const change = (x) => [{ i: 1, stone: { ...window.stones[1], x } }];
  const first = object.check(change(16));
  const second = object.check(change(17));
  const third = object.check(change(18));
  await assert.rejects(second, EDIT_SUPERSEDED);
  await settle();
  gates[0].resolve();
  assert.equal((await first).pass, true);
  await settle();
  gates[1].resolve();
  assert.equal((await third).pass, true);
  assert.deepEqual(named('native_edit_check').map((call) => call.args.changes[0].stone), [{ x: 16, y: 20, radius: 1.5 }, { x: 18, y: 20, radius: 1.5 }]);
  const begin = named('native_edit_begin')[0].args.request;
  assert.deepEqual({ ...begin, request: { ...begin.request, points: begin.request.points.slice(0, 1) } }, {
    identity: { schema: 1, projectId: edit.project, revision: 0, sourceRevision: 2, session: 1 },
    request: { schema: 1, algorithm: 'repair70s-context70w-v1', points: [{ x: 10, y: 20, radius: 1.5 }], ignore: [1], changes: [],
      options: { width: 100, height: 100, gap: 0.6, density: 100 } },
    protected: [false, false, false, false, true, false],
    inspect: false,
  });
  assert.equal(edit.receipts.map((entry) => entry.operation).join(), 'prepare,check,check');

  // A changed option while the host works: the reply is dropped.
  const late = object.check(change(19));
  await settle();
  window.options.gap = 0.8;
  gates[2].resolve();
  await assert.rejects(late, EDIT_SUPERSEDED);
  await object.release();
  assert.equal(edit.pendingContexts, 0);
  assert.deepEqual(named('native_edit_release').map((call) => call.args.handle), [1]);
});

test('inspections: shared while pending, cached by content up to four, failures not kept', async () => {
  const gate = deferred();
  let fail = false;
  const page = loadEditor({
    scripts: ['native-edit70z.js'],
    reply: async (name, args) => {
      if (name === 'native_edit_check') {
        await gate.promise;
        if (fail) throw 'Native edit check cancelled';
      }
      return hostAnswers(name, args);
    },
  });
  const { edit, window, named } = page;
  const a = edit.inspect();
  const b = edit.inspect(window.stones.map((stone) => ({ ...stone })));
  assert.equal(a, b, 'the same list shares one pending inspection');
  assert.throws(() => edit.cached(), { message: 'Native editing geometry validation is pending; keep the existing layout.' });
  gate.resolve();
  assert.equal((await a).pass, true);
  assert.equal(named('native_edit_begin').length, 1);
  const begin = named('native_edit_begin')[0].args.request;
  assert.deepEqual([begin.inspect, begin.request.ignore], [true, [0, 1, 2, 3, 4, 5]]);
  assert.equal(named('native_edit_check')[0].args.changes.length, 6);
  assert.deepEqual(edit.cached(), await a);
  await edit.inspect();
  assert.equal(named('native_edit_begin').length, 1, 'a cached list is not sent again');

  for (let i = 0; i < 5; i += 1) await edit.inspect(window.stones.slice(0, i + 1));
  assert.throws(() => edit.cached(), { message: 'Native editing geometry validation is pending; keep the existing layout.' },
    'the oldest entry was evicted');
  await settle();
  assert.equal(edit.pendingContexts, 0, 'each inspection released its context');

  fail = true;
  const list = window.stones.slice(0, 2).map((stone) => ({ ...stone, x: stone.x + 1 }));
  await assert.rejects(edit.inspect(list), (failure) => failure === 'Native edit check cancelled');
  assert.throws(() => edit.cached(list), { message: 'Native editing geometry validation is pending; keep the existing layout.' });
  fail = false;
  const begins = named('native_edit_begin').length;
  await edit.inspect(list);
  assert.equal(named('native_edit_begin').length, begins + 1, 'a failed inspection is asked again');
});

test('edit hooks: restore renews the project, save and export wait for the inspection', async () => {
  let pass = true;
  const page = loadEditor({
    scripts: ['native-edit70z.js'],
    reply: (name, args) => {
      if (name === 'native_edit_check' && !pass) throw 'Native edit context resident limit exceeded';
      return hostAnswers(name, args);
    },
  });
  const { edit, window, document, named, log, statuses } = page;
  assert.equal(edit.hooked, true);
  const project = edit.project;
  edit.context(window.stones, [0]);
  window.restore();
  assert.notEqual(edit.project, project);
  assert.match(edit.project, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(edit.pendingContexts, 0);
  await settle();
  assert.equal(named('native_edit_clear').length, 1);

  let clicks = 0;
  const button = document.getElementById('exportSVG');
  button.addEventListener('click', () => { clicks += 1; });
  button.dispatch('click');
  await settle();
  assert.equal(clicks, 1, 'the click goes on after the inspection');
  assert.equal(named('native_edit_check').length, 1);

  pass = false;
  window.stones[0].x += 1;
  button.dispatch('click');
  await settle();
  assert.equal(clicks, 1, 'a failed inspection stops the export');
  assert.deepEqual(statuses.at(-1), { text: 'Native edit context resident limit exceeded', tone: 'error' });

  // saveProject is wrapped when the bridge loads, over an editor that has it.
  const saving = loadEditor({ scripts: ['native-edit70z.js'], extra: { saveProject: async () => 'saved' } });
  assert.equal(await saving.window.saveProject(), 'saved');
  assert.equal(saving.named('native_edit_begin').length, 1);
  saving.window.QMS70ZEditAcceptance = false;
  saving.window.stones[0].x += 1;
  await saving.window.saveProject();
  assert.equal(saving.named('native_edit_begin').length, 1, 'disabled: no inspection');
});
