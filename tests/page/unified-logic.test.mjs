// The Text and Effects dialog's rules and the studio bridge operations without a browser:
// unified-rr06.js and project-session-g139.js run in stand-in windows whose host bridge is a fake
// `invoke` the test answers, with a hand-moved clock for the preview scheduling.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, webcrypto } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { decodePng } from './test-images.mjs';
import { stoneHoleRows, bodyOf } from './stone-holes.mjs';
import { lendStatusRules } from './shell-stand-in.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const assets = path.join(here, '..', '..', 'web', 'assets');
const dialogSource = readFileSync(path.join(assets, 'unified-rr06.js'), 'utf8');
const sessionSource = readFileSync(path.join(assets, 'project-session-g139.js'), 'utf8');
// The page's shared reading of hidden layers and protection flags, which both scripts ask.
const rulesSource = readFileSync(path.join(assets, 'stone-rules.js'), 'utf8');
const sizeRulesSource = readFileSync(path.join(assets, 'radius70a.js'), 'utf8');
const heldLocksSource = readFileSync(path.join(assets, 'held-locks.js'), 'utf8');

const TEXT = {
  studioLayer: 'Use layer actions here. The original radial recipe can be edited in Text Studio.',
  expansion: 'Enter dimensions at least as large as this design and no greater than 600 mm.',
  tint: 'Using a design color to fit this project\'s color limit.',
  preparing: 'Preparing preview...',
  canceled: 'Preview canceled. The project is unchanged.',
  letteringReview: 'Invalid native lettering preview.',
  combinedReview: 'Invalid native combined preview.',
  finishEditing: 'Finish the current editing operation first.',
  designChanged: 'The active design changed. Refresh the preview.',
  saveAndReopen: 'Save and reopen the current artwork before adding a composition layer.',
  finishArtwork: 'Finish creating the artwork before opening composition editing.',
  mismatch: 'The native composition does not match the reviewed design.',
};

// Values made in the scripts' own context, compared by their JSON shape.
const plain = (value) => JSON.parse(JSON.stringify(value));

// Debian 12's node 18 has Event but not yet CustomEvent as a global; the page only reads `detail`.
const PageCustomEvent = globalThis.CustomEvent ?? class CustomEvent extends Event {
  constructor(type, init = {}) {
    super(type, init);
    this.detail = init.detail ?? null;
  }
};

// A small stand-in element: attributes, children, listeners and a click.
class FakeElement {
  constructor(tag, registry) {
    this.tagName = tag.toUpperCase();
    this.attributes = {};
    this.children = [];
    this.listeners = {};
    this.dataset = {};
    this.classList = { add: () => undefined, toggle: () => undefined };
    this.textContent = '';
    this.open = false;
    this.registry = registry;
    this.isConnected = false;
  }
  setAttribute(name, value) {
    this.attributes[name] = String(value);
    if (name === 'id') this.registry.set(String(value), this);
  }
  get id() { return this.attributes.id; }
  append(...nodes) { for (const node of nodes) if (node instanceof FakeElement) this.children.push(node); }
  after() {}
  addEventListener(type, handler) { (this.listeners[type] ??= []).push(handler); }
  click() { for (const handler of this.listeners.click ?? []) handler({ target: this, preventDefault() {} }); }
  showModal() { this.open = true; }
  close() { this.open = false; }
  getContext() { return null; }
}

// The dialog's script in a window with the shell it reads; `logic` is what the tests hold to.
function loadDialog() {
  const registry = new Map();
  const context = {
    QMSUnifiedRC: true,
    Promise, JSON, Object, Error, TypeError, Number, String, Array, Set, Map, Math, Date, Symbol,
    setTimeout, clearTimeout,
    status: () => undefined,
    safe: (body) => body,
  };
  context.document = {
    body: { classList: { add: () => undefined }, append: () => undefined },
    getElementById: (id) => registry.get(id) ?? null,
    querySelector: () => null,
    addEventListener: () => undefined,
    createElement: (tag) => new FakeElement(tag, registry),
    createTextNode: () => null,
  };
  context.KVEditorShell = {
    byId: (id) => registry.get(id) ?? null,
    isObject: (value) => value !== null && typeof value === 'object' && !Array.isArray(value),
    element(tag, attributes = {}, text) {
      const node = new FakeElement(tag, registry);
      for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
      if (text !== undefined) node.textContent = text;
      return node;
    },
    failureText: (failure) => (typeof failure === 'string' ? failure : failure.message),
    firstCharacters: (value, limit) => Array.from(String(value)).slice(0, limit).join(''),
    isBusy: () => false,
  };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(rulesSource, context, { filename: 'stone-rules.js' });
  vm.runInContext(sizeRulesSource, context, { filename: 'radius70a.js' });
  vm.runInContext(dialogSource, context, { filename: 'unified-rr06.js' });
  return context.QMSUnifiedDialogRR07.logic;
}

const logic = loadDialog();

// ---- Intents ----------------------------------------------------------------------------------------------

const effectForm = (changes = {}) => ({
  preset: 'soft_halo', target: 'artwork', size: 'mixed', seed: 17, density: '', band: '', useColor: false,
  color: '#7655c5', placement: 'preset', angle: '0', strength: '0.85', ...changes,
});
const letteringForm = (changes = {}) => ({
  text: 'SHINE', font: 'Arial', mode: 'auto', layout: 'straight', alignment: 'center', size: 'SS10', height: '',
  x: '0', y: '0', tracking: '0', wordSpacing: '0', rowCap: '', color: '#287b91', overlap: 'preserve', clearance: '1',
  position: 'below', ...changes,
});
const committed = {
  text: 'SHINE', font: 'Arial', mode: 'auto', layout: 'straight', alignment: 'center', size: 'SS10', height: null,
  x: 12.5, y: 40, tracking: 0, wordSpacing: 0, rowCap: null, color: '#287b91',
};

test('intents: what each control state sends', () => {
  const cases = [
    ['preset placement leaves placement, angle and strength out',
      () => logic.scatterIntent(effectForm(), null),
      { action: 'scatter', layer: null, settings: { preset: 'soft_halo', target: 'artwork', size: 'mixed', seed: 17,
        density: null, band: null, color: null } }],
    ['a placement other than preset is sent, without angle and strength',
      () => logic.scatterIntent(effectForm({ placement: 'top', density: '0.4', band: '12' }), 'layer-2').settings,
      { preset: 'soft_halo', target: 'artwork', size: 'mixed', seed: 17, density: 0.4, band: 12, color: null, placement: 'top' }],
    ['custom placement carries angle and strength',
      () => logic.scatterIntent(effectForm({ placement: 'custom', angle: '-45', strength: '0.3' }), null).settings,
      { preset: 'soft_halo', target: 'artwork', size: 'mixed', seed: 17, density: null, band: null, color: null,
        placement: 'custom', angle: -45, strength: 0.3 }],
    ['the effect colour only with "Use one color"',
      () => logic.scatterIntent(effectForm({ useColor: true, color: '#112233' }), null).settings.color, '#112233'],
    ['no project: no overlap, position null',
      () => logic.textIntent(letteringForm({ overlap: 'clear', position: 'below' }), null, { withProject: false }),
      { action: 'text', layer: null, position: null, settings: { text: 'SHINE', font: 'Arial', mode: 'auto',
        layout: 'straight', alignment: 'center', size: 'SS10', height: null, x: 0, y: 0, tracking: 0, wordSpacing: 0,
        rowCap: null, color: '#287b91' } }],
    ['with a project, preserve sends no overlap',
      () => Object.keys(logic.textIntent(letteringForm(), null, { withProject: true }).settings).includes('overlap'), false],
    ['replace sends the overlap without clearance',
      () => {
        const { settings } = logic.textIntent(letteringForm({ overlap: 'replace' }), null, { withProject: true });
        return [settings.overlap, 'extraClearance' in settings];
      }, ['replace', false]],
    ['clear sends the clearance, 1 by default',
      () => logic.textIntent(letteringForm({ overlap: 'clear', clearance: '' }), null, { withProject: true }).settings.extraClearance, 1],
    ['clear sends the chosen clearance',
      () => logic.textIntent(letteringForm({ overlap: 'clear', clearance: '2.5' }), null, { withProject: true }).settings.extraClearance, 2.5],
    ['position with a project', () => logic.textIntent(letteringForm({ position: 'left' }), null, { withProject: true }).position, 'left'],
    ['custom position with a project is null',
      () => logic.textIntent(letteringForm({ position: 'custom' }), null, { withProject: true }).position, null],
    ['height and rows at most as numbers',
      () => {
        const { settings } = logic.textIntent(letteringForm({ height: '20', rowCap: '2' }), null, { withProject: true });
        return [settings.height, settings.rowCap];
      }, [20, 2]],
    ['a colour change alone on a committed layer is a recolour',
      () => logic.textIntent(letteringForm({ x: '12.5', y: '40', color: '#d62828', position: 'custom' }), 'layer-1',
        { withProject: true, committed }),
      { action: 'recolor', layer: 'layer-1', color: '#d62828' }],
    ['colour and offset change: a text intent',
      () => logic.textIntent(letteringForm({ x: '13', y: '40', color: '#d62828', position: 'custom' }), 'layer-1',
        { withProject: true, committed }).action, 'text'],
    ['colour change with a named position: a text intent',
      () => logic.textIntent(letteringForm({ x: '12.5', y: '40', color: '#d62828', position: 'below' }), 'layer-1',
        { withProject: true, committed }).action, 'text'],
    ['colour change with the larger area ticked: a text intent',
      () => logic.textIntent(letteringForm({ x: '12.5', y: '40', color: '#d62828', position: 'custom' }), 'layer-1',
        { withProject: true, committed, expanding: true }).action, 'text'],
    ['colour change with another overlap: a text intent',
      () => logic.textIntent(letteringForm({ x: '12.5', y: '40', color: '#d62828', position: 'custom', overlap: 'replace' }),
        'layer-1', { withProject: true, committed }).action, 'text'],
    ['colour change with the committed clear clearance: a recolour',
      () => logic.textIntent(letteringForm({ x: '12.5', y: '40', color: '#d62828', position: 'custom', overlap: 'clear' }),
        'layer-1', { withProject: true, committed: { ...committed, overlap: 'clear' } }).action, 'recolor'],
    ['colour change with another clearance: a text intent',
      () => logic.textIntent(letteringForm({ x: '12.5', y: '40', color: '#d62828', position: 'custom', overlap: 'clear',
        clearance: '2' }), 'layer-1', { withProject: true, committed: { ...committed, overlap: 'clear' } }).action, 'text'],
    // A text box gives its lines back ended by line feeds alone, whatever the saved text ends them with.
    ['colour change on lettering saved with CR LF or CR line ends: a recolour',
      () => ['SHINE\r\nON', 'SHINE\rON'].map((text) => logic.textIntent(letteringForm({ text: 'SHINE\nON', x: '12.5', y: '40',
        color: '#d62828', position: 'custom' }), 'layer-1', { withProject: true, committed: { ...committed, text } }).action),
      ['recolor', 'recolor']],
    ['colour change on lettering saved with mixed or trailing line ends: a recolour; with its words or lines changed too: a text intent',
      () => [['SHINE\r\nON\rNOW\n', 'SHINE\nON\nNOW\n'], ['SHINE\r\n', 'SHINE\n'], ['SHINE\r\nON', 'SHINE\nOFF'],
        ['SHINE\r\nON', 'SHINE ON'], ['SHINE\r\nON\r\n', 'SHINE\nON']].map(([text, typed]) => logic.textIntent(
        letteringForm({ text: typed, x: '12.5', y: '40', color: '#d62828', position: 'custom' }), 'layer-1',
        { withProject: true, committed: { ...committed, text } }).action),
      ['recolor', 'recolor', 'text', 'text', 'text']],
    ['nothing changed: a text intent, not an empty recolour',
      () => logic.textIntent(letteringForm({ x: '12.5', y: '40', position: 'custom' }), 'layer-1',
        { withProject: true, committed }).action, 'text'],
  ];
  for (const [name, make, expected] of cases) assert.deepEqual(plain(make()), expected, name);
});

test('intents: a Text Studio layer takes layer actions only; the larger area is checked before any request', () => {
  const studio = (kind) => ({ id: 'layer-3', count: 4, visible: true, recipe: { kind, settings: {} } });
  for (const kind of ['studio_scatter', 'studio_text']) {
    for (const action of ['text', 'scatter', 'studio_text']) {
      assert.equal(logic.intentRefusal({ action }, studio(kind)), TEXT.studioLayer, `${kind} ${action}`);
    }
    for (const action of ['visibility', 'recolor', 'remove']) assert.equal(logic.intentRefusal({ action }, studio(kind)), null);
  }
  assert.equal(logic.intentRefusal({ action: 'text' }, studio('text')), null);
  assert.equal(logic.intentRefusal({ action: 'scatter' }, null), null);

  const frame = [200, 150];
  const cases = [
    [false, '', '', { expansion: null }],
    [true, '200', '150', { expansion: [200, 150] }],
    [true, '600', '600', { expansion: [600, 600] }],
    [true, '199.9', '150', { error: TEXT.expansion }],
    [true, '200', '149', { error: TEXT.expansion }],
    [true, '600.1', '300', { error: TEXT.expansion }],
    [true, '300', '', { error: TEXT.expansion }],
  ];
  for (const [on, w, h, expected] of cases) assert.deepEqual(plain(logic.readExpansion(on, w, h, frame)), expected, `${w} × ${h}`);
});

// ---- Tint, labels and targets -----------------------------------------------------------------------

test('tint: a project at its colour cap uses a design colour; labels, targets and preset groups', () => {
  const rows = [{ color: '#AA0000', hidden: true }, { color: '#00aa00', hidden: false }, { color: '#0000aa', hidden: false },
    { color: '#00AA00', hidden: false }];
  const capped = { colorCap: 4, colorCount: 3 };
  assert.deepEqual(plain(logic.automaticTint(capped, rows, ['#111111', '#222222'])),
    { useColor: true, color: '#00aa00', note: true });
  // The preset's colours already in the design do not count twice; a colour compared in lower case.
  assert.deepEqual(plain(logic.automaticTint(capped, rows, ['#aa0000'])), { useColor: false, color: null, note: false });
  assert.deepEqual(plain(logic.automaticTint(capped, rows, ['#123456'])), { useColor: false, color: null, note: false });
  assert.deepEqual(plain(logic.automaticTint(null, rows, ['#123456', '#654321'])), { useColor: false, color: null, note: false });
  assert.equal(logic.TEXT.tint, TEXT.tint);
  assert.equal(logic.firstVisibleColor(rows), '#00aa00');
  // A row a file hides with 1 or a text is hidden on the stage: neither its colour nor its stones show.
  for (const hidden of [1, 'yes']) {
    assert.equal(logic.firstVisibleColor([{ color: '#AA0000', hidden }, ...rows.slice(1)]), '#00aa00', `hidden ${hidden}`);
    const body = { options: { width: 10, height: 10 }, layers: [{ color: '#111111', hidden }, { color: '#222222', hidden: 0 }],
      stones: [{ x: 1, y: 1, color: 0 }, { x: 2, y: 2, color: 1 }] };
    assert.deepEqual(plain(logic.basePreview(null, body).stones.map((stone) => stone.slice(0, 2))), [[2, 2]], `hidden ${hidden}`);
  }
  assert.equal(logic.proposedHeight(177.8), 17.8);
  assert.equal(logic.proposedHeight(100), 12.7);
  assert.equal(logic.proposedHeight(600), 24);

  const presets = [{ id: 'soft_halo', name: 'Soft Halo', family: 'artwork_aware' }, { id: 'rain', name: 'Rain', family: 'atmospheric' },
    { id: 'hearts', name: 'Hearts', family: 'motif' }, { id: 'odd', name: 'Odd', family: 'other' },
    { id: 'glow', name: 'Glow', family: 'artwork_aware' }];
  const layer = (id, kind, settings) => ({ id, count: 1, visible: true, recipe: { kind, settings } });
  const layers = [
    layer('layer-1', 'text', { text: '  Happy\n\tbirthday   to you, dear friend of many long years ago  ' }),
    layer('layer-2', 'studio_text', { draft: { words: 'LOVE' } }),
    layer('layer-3', 'studio_text', { draft: {} }),
    layer('layer-4', 'studio_scatter', {}),
    layer('layer-5', 'scatter', { preset: 'rain' }),
    layer('layer-6', 'scatter', { preset: 'gone' }),
  ];
  assert.deepEqual(layers.map((entry) => logic.layerLabel(entry, presets)), [
    'Happy birthday to you, dear friend of many lo', 'LOVE', 'Text', 'Text Studio Scatter', 'Rain', 'Scatter']);
  assert.equal(logic.layerLabel(layers[0], presets).length, 45);
  // Cut in whole characters: the 45th is an emoji of two UTF-16 units, neither of them dropped alone.
  assert.equal(logic.layerLabel(layer('layer-7', 'text', { text: `${'x'.repeat(44)}\u{1F600}\u{1F601}` }), presets),
    `${'x'.repeat(44)}\u{1F600}`);
  assert.deepEqual(plain(logic.scatterTargets({ artwork: true, layers }, presets)), [
    { value: 'artwork', label: 'Artwork' },
    { value: 'layer-1', label: 'Text \u00b7 Happy birthday to you, dear friend of many lo' }]);
  assert.deepEqual(plain(logic.scatterTargets({ artwork: false, layers: layers.slice(1) }, presets)), []);
  assert.deepEqual(plain(logic.scatterTargets(null, presets)), []);
  assert.deepEqual(plain(logic.groupPresets(presets)).map((group) => [group.label, group.presets.map((p) => p.id)]), [
    ['Artwork-aware', ['soft_halo', 'glow']], ['Atmospheric', ['rain']], ['Motifs', ['hearts']], [null, ['odd']]]);
});
// A stone of a mixed-size design resized to a size of its own is drawn with that size's hole, as it
// is cut; the others with their owner's, and one whose size the rules refuse keeps its owner's.
test('the base preview draws a resized mixed-size stone with its own size\'s hole', () => {
  const mixed70a = { version: 1, catalog70s: 'nominal70s-v1', objects: {
    image: { kind: 'image', size: 'SS10', diameter70s: 2.8, holeExtra: 0.2, holeDiameter70s: 3 } } };
  const body = { options: { width: 100, height: 80, diameter: 2.8, holeExtra: 0.2 }, layers: [{ color: '#111111' }],
    stones: [
      { x: 10, y: 5, color: 0, owner70a: 'image', size70a: 'SS40' },
      { x: 20, y: 5, color: 0, owner70a: 'image' },
      { x: 30, y: 5, color: 0, owner70a: 'image', size70a: 'SS7' },
    ] };
  assert.deepEqual(plain(logic.basePreview({ mixed70a }, body).stones.map((stone) => stone[2])), [4.35, 1.5, 1.5]);
  // Without a mixed-size record every stone has the project's hole.
  assert.deepEqual(plain(logic.basePreview({}, body).stones.map((stone) => stone[2])), [1.5, 1.5, 1.5]);
});


// The base preview draws every stone with the hole the host's export cuts for the same documents.
test('the base preview draws the holes the host cuts for its rows', () => {
  for (const row of stoneHoleRows) {
    const root = structuredClone(row.document);
    assert.deepEqual(plain(logic.basePreview(root, bodyOf(root)).stones.map((stone) => stone[2])), row.radii, row.name);
  }
});

// ---- Scheduling -------------------------------------------------------------------------------------------

// A hand-moved clock for the flow's timers.
function fakeClock() {
  let now = 0;
  let next = 1;
  const timers = new Map();
  return {
    setTimeout(fn, delay) {
      const id = next++;
      timers.set(id, { at: now + delay, fn });
      return id;
    },
    clearTimeout(id) { timers.delete(id); },
    async advance(ms) {
      now += ms;
      for (const [id, timer] of [...timers].sort((a, b) => a[1].at - b[1].at)) {
        if (timer.at <= now && timers.has(id)) {
          timers.delete(id);
          timer.fn();
        }
      }
      await settle();
    },
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, no) => { resolve = ok; reject = no; });
  return { promise, resolve, reject };
}

// A flow with a bridge whose previews the test answers by hand, and a view that records.
function flowUnderTest({ applyUnified = () => Promise.resolve({ session: 1, revision: 2 }), current = () => true } = {}) {
  const clock = fakeClock();
  const sent = [];
  const cancels = [];
  const applies = [];
  const statuses = [];
  const shown = [];
  let applyEnabled = false;
  const bridge = {
    previewUnified(request) {
      const answer = deferred();
      sent.push({ request, answer });
      return answer.promise;
    },
    cancelUnified(token) {
      cancels.push(token);
      return Promise.resolve(null);
    },
    applyUnified(token, binding) {
      applies.push({ token, binding });
      return applyUnified(token, binding);
    },
  };
  const view = {
    status: (text, tone) => statuses.push({ text, tone }),
    applyEnabled: (on) => { applyEnabled = on; },
    drawBase: () => undefined,
    show: (preview) => shown.push(preview),
  };
  const flow = logic.createPreviewFlow({ bridge, view, current, timers: clock, now: () => 1000 });
  return { flow, clock, sent, cancels, applies, statuses, shown, get applyEnabled() { return applyEnabled; } };
}

const request = (n) => ({ intent: { action: 'visibility', layer: `layer-${n}`, visible: false }, binding: { session: 1, revision: 1 },
  width: null, height: null, expansion: null });
const preview = (changes = {}) => ({ frame: [100, 100], stones: [[1, 1, 0.5, '#112233', null], [5, 5, 0.5, '#112233', 'layer-1']],
  layers: [], pendingLayer: null, canApply: true, problem: null, diagnostics: null, replacedStones: 0, ...changes });

test('scheduling: two quick edits send one request, tokens rise from the clock × 1000', async () => {
  const t = flowUnderTest();
  t.flow.schedule(request(1));
  await t.clock.advance(100);
  t.flow.schedule(request(2));
  await t.clock.advance(219);
  assert.equal(t.sent.length, 0);
  assert.equal(t.statuses.at(-1).text, TEXT.preparing);
  await t.clock.advance(1);
  assert.equal(t.sent.length, 1);
  assert.equal(t.sent[0].request.intent.layer, 'layer-2');
  assert.equal(t.sent[0].request.token, 1000 * 1000 + 1);
  t.sent[0].answer.resolve({ token: t.sent[0].request.token, preview: preview() });
  await settle();
  assert.equal(t.applyEnabled, true);
  assert.deepEqual(t.statuses.at(-1), { text: '2 visible holes. Review and apply.', tone: 'success' });
  await t.flow.apply();
  assert.deepEqual(plain(t.applies), [{ token: 1000001, binding: { session: 1, revision: 1 } }]);
});

test('scheduling: an edit while a request runs is sent after it ends, and the older token is cancelled', async () => {
  const t = flowUnderTest();
  t.flow.schedule(request(1), { delay: 0 });
  await t.clock.advance(0);
  assert.equal(t.sent.length, 1);
  const first = t.sent[0].request.token;
  t.flow.schedule(request(2));
  await settle();
  assert.deepEqual(t.cancels, [first]);
  await t.clock.advance(220);
  assert.equal(t.sent.length, 1, 'one request in flight at most');
  // The older reply comes back late: dropped, and the next request goes out.
  t.sent[0].answer.resolve({ token: first, preview: preview() });
  await settle();
  assert.equal(t.shown.length, 0);
  assert.equal(t.applyEnabled, false);
  assert.equal(t.sent.length, 2);
  assert.equal(t.sent[1].request.intent.layer, 'layer-2');
  assert.equal(t.sent[1].request.token, first + 1);
  // A reply that names another token is ignored too.
  t.sent[1].answer.resolve({ token: first + 7, preview: preview() });
  await settle();
  assert.equal(t.shown.length, 0);
  assert.equal(t.applyEnabled, false);
});

test('scheduling: a host failure of an older generation is not shown; a cancel says so and cancels the ready token', async () => {
  const t = flowUnderTest();
  t.flow.schedule(request(1), { delay: 0 });
  await t.clock.advance(0);
  t.flow.schedule(request(2));
  t.sent[0].answer.reject('Preview canceled.');
  await settle();
  assert.ok(!t.statuses.some((s) => s.text === 'Preview canceled.'));
  await t.clock.advance(220);
  t.sent[1].answer.resolve({ token: t.sent[1].request.token, preview: preview({ replacedStones: 1 }) });
  await settle();
  assert.equal(t.statuses.at(-1).text, '1 underlying stone will be replaced.');
  assert.equal(t.flow.cancel(), true);
  await settle();
  assert.deepEqual(t.statuses.at(-1), { text: TEXT.canceled, tone: 'info' });
  assert.equal(t.cancels.at(-1), t.sent[1].request.token);
  assert.equal(t.applyEnabled, false);
  assert.equal(await t.flow.apply(), null);
  assert.equal(t.applies.length, 0);
});

test('scheduling: a preview that cannot be applied never enables Apply and shows its problem', async () => {
  const t = flowUnderTest();
  const problem = 'Lettering extends outside the design area. Drag it inward, reduce its height, or expand the area to the right or bottom.';
  t.flow.schedule(request(1), { delay: 0 });
  await t.clock.advance(0);
  t.sent[0].answer.resolve({ token: t.sent[0].request.token, preview: preview({ canApply: false, problem }) });
  await settle();
  assert.deepEqual(t.statuses.at(-1), { text: problem, tone: 'error' });
  assert.equal(t.applyEnabled, false);
  assert.equal(await t.flow.apply(), null);
  // A refusal before any request (the larger area) cancels the older work and sends nothing.
  t.flow.schedule(request(2), { refusal: TEXT.expansion });
  await t.clock.advance(500);
  assert.equal(t.sent.length, 1);
  assert.deepEqual(t.statuses.at(-1), { text: TEXT.expansion, tone: 'error' });
  // A Text Studio layer holds back everything but the layer actions.
  const studio = { id: 'layer-4', recipe: { kind: 'studio_scatter', settings: {} } };
  assert.equal(t.flow.schedule({ ...request(3), intent: { action: 'scatter', layer: 'layer-4', settings: {} } }, { layer: studio }), false);
  assert.equal(t.statuses.at(-1).text, TEXT.studioLayer);
  assert.equal(t.flow.schedule(request(3), { layer: studio }), true);
});

test('apply: a refusal of the page keeps Apply on while the design is the previewed one; any other turns it off', async () => {
  const kept = (sentence) => Object.assign(new Error(sentence), { previewKept: true });
  // [name, failure, design still the previewed one, Apply stays on, the page cancels the preview on the host]
  const cases = [
    ['page refusal', kept(TEXT.finishEditing), true, true, false],
    ['page refusal, design changed since', kept(TEXT.designChanged), false, false, true],
    ['host refusal', new Error('Preview superseded.'), true, false, false],
    ['host sentence as text', 'The design could not be applied.', true, false, false],
  ];
  for (const [name, failure, same, enabled, cancelled] of cases) {
    const bindings = [];
    const t = flowUnderTest({ applyUnified: () => Promise.reject(failure), current: (binding) => bindings.push(binding) > 0 && same });
    t.flow.schedule(request(1), { delay: 0 });
    await t.clock.advance(0);
    const { token } = t.sent[0].request;
    t.sent[0].answer.resolve({ token, preview: preview() });
    await settle();
    await assert.rejects(t.flow.apply());
    await settle();
    assert.equal(t.applyEnabled, enabled, name);
    assert.equal(t.flow.ready !== null, enabled, name);
    assert.equal(t.statuses.at(-1).tone, 'error', name);
    assert.deepEqual(t.cancels, cancelled ? [token] : [], name);
    if (bindings.length > 0) assert.deepEqual(bindings, [request(1).binding], name);
    assert.equal(await t.flow.apply().catch(() => 'refused again'), enabled ? 'refused again' : null, name);
    assert.equal(t.applies.length, enabled ? 2 : 1, name);
  }
});

test('status: replaced stones, else the first warning, else the visible holes in the user\'s number format', () => {
  assert.equal(logic.readyStatus(preview({ replacedStones: 3 })), '3 underlying stones will be replaced.');
  assert.equal(logic.readyStatus(preview({ replacedStones: 1 })), '1 underlying stone will be replaced.');
  assert.equal(logic.readyStatus(preview({ diagnostics: { warnings: ['Tight fit.', 'Other.'] } })), 'Tight fit.');
  assert.equal(logic.readyStatus(preview({ diagnostics: { warnings: [] } })), '2 visible holes. Review and apply.');
  const many = preview({ stones: Array.from({ length: 12345 }, () => [1, 1, 1, '#000000', null]) });
  assert.equal(logic.readyStatus(many), `${(12345).toLocaleString()} visible holes. Review and apply.`);
});

// ---- Reply checks -----------------------------------------------------------------------------------------

test('reply checks: the Text Studio review refuses what is not this token\'s lettering on this frame', () => {
  const frame = [254, 177.8];
  const reply = (changes = {}, stones = [[10, 10, 1.5, '#aabbcc', 'layer-1']]) =>
    ({ token: 5, preview: { ...preview(), frame: [254, 177.8], stones, ...changes } });
  assert.equal(logic.readLetteringReview(reply(), 5, frame).stones.length, 1);
  assert.equal(logic.readLetteringReview(reply({}, Array.from({ length: 50000 }, () => [1, 1, 1, '#aabbcc', null])), 5, frame)
    .stones.length, 50000);
  const refused = [
    ['another token', { ...reply(), token: 6 }],
    ['another frame', reply({ frame: [254, 177.9] })],
    ['50,001 stones', reply({}, Array.from({ length: 50001 }, () => [1, 1, 1, '#aabbcc', null]))],
    ['radius 0', reply({}, [[1, 1, 0, '#aabbcc', null]])],
    ['radius 7.5', reply({}, [[1, 1, 7.5, '#aabbcc', null]])],
    ['a coordinate null', reply({}, [[null, 1, 1, '#aabbcc', null]])],
    ['a coordinate not finite', reply({}, [[1, Infinity, 1, '#aabbcc', null]])],
    ['colour #abc', reply({}, [[1, 1, 1, '#abc', null]])],
    ['no preview', { token: 5 }],
  ];
  for (const [name, value] of refused) {
    assert.throws(() => logic.readLetteringReview(value, 5, frame), { message: TEXT.letteringReview }, name);
  }
});

// ---- Drawing and snapping ---------------------------------------------------------------------------------

test('drawing: the frame and stones fit with a 17-pixel margin; discs of at least half a pixel; snapping within 7 pixels', () => {
  const view = logic.fitView([100, 50], [[0, 0, 1, '#000000', null]], 534, 200);
  // The box spans -1..100 × -1..50: 101 × 51 mm into 500 × 166 pixels.
  assert.equal(view.scale, Math.min(500 / 101, 166 / 51));
  assert.ok(Math.abs(view.originX + -1 * view.scale - (534 - 101 * view.scale) / 2) < 1e-9);
  const calls = [];
  const recorder = new Proxy({}, {
    get: (target, name) => (name in target ? target[name] : (...args) => calls.push([name, ...args])),
    set: (target, name, value) => {
      calls.push([`set ${String(name)}`, value]);
      return true;
    },
  });
  logic.drawPreview(recorder, 200, 200, { frame: [100, 100], stones: [[50, 50, 0.0001, '#112233', 'layer-1']] },
    { active: 'layer-1', unsafe: true });
  assert.ok(calls.some(([name, value]) => name === 'set fillStyle' && value === '#e6eaf0'));
  assert.ok(calls.some(([name, value]) => name === 'set strokeStyle' && value === '#8299a7'));
  assert.ok(calls.some(([name, value]) => name === 'set strokeStyle' && value === '#ff755f'));
  const disc = calls.find(([name, , , r]) => name === 'arc' && r === 0.5);
  assert.ok(disc, 'a tiny stone is drawn with half a pixel');
  logic.drawPreview(recorder, 200, 200, { frame: [100, 100], stones: [] }, { dark: true });
  assert.ok(calls.some(([name, value]) => name === 'set fillStyle' && value === '#586575'));

  const box = { left: 10, top: 10, right: 30, bottom: 20 };
  const reference = { left: 0, top: 0, right: 100, bottom: 100 };
  // Dragged 38 mm right: the nearest pull is the left edge (48) onto the reference centre (50); the top
  // edge (10) is 10 mm from the reference's (0), just within reach.
  assert.deepEqual(plain(logic.snapShift(box, reference, 38, 0, 10)), { dx: 40, dy: -10, guides: { x: 50, y: 0 } });
  assert.deepEqual(plain(logic.snapShift(box, reference, 25, 25, 2)), { dx: 25, dy: 25, guides: { x: null, y: null } });
  for (const [value, rounded] of [[7.77777777, 7.7778], [0.123449, 0.1234], [-3.00006, -3.0001], [-0.00005, -0.0001], [250, 250]]) {
    assert.equal(logic.round4(value), rounded, String(value));
  }
});

// ---- The bridge --------------------------------------------------------------------------------------------

const FORMAT = 'Corvenstead70ADevelopment';
const studioDocument = (changes = {}) => ({
  format: FORMAT, version: 1,
  integration: { color: { mode: 'legacy', cap: 4 } },
  compositionRR06: { schema: 1, next: 2, layers: [{ id: 'layer-1', count: 2, visible: true, recipe: { kind: 'text', settings: {} } }] },
  base: {
    name: 'Brooch', options: { width: 100, height: 80, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100 },
    layers: [{ color: '#112233', hidden: false }, { color: '#445566', hidden: true }, { color: '#112233', hidden: false }],
    stones: [{ x: 10, y: 10, color: 0 }, { x: 20, y: 10, color: 2, layerRR06: 'layer-1' },
      { x: 30, y: 10, color: 1, layerRR06: 'layer-1' }, { x: 40, y: 10, color: 0, layerRR06: 'layer-1' }],
  },
  ...changes,
});
const snapshot = (session, revision, document = studioDocument()) => ({
  schema: 1, algorithm: 'project-authority-g138-v1', session, revision, projectionRevision: revision,
  documentText: JSON.stringify(document), undoDepth: 0, redoDepth: 0,
});

// project-session-g139.js in a stand-in page whose host the test answers per command.
// `sessionStorage`: the tab's storage, kept across pages loaded into it (none unless given).
function loadSession(answers = {}, sessionStorage = undefined) {
  const calls = [];
  const events = [];
  const statuses = [];
  const registry = new Map();
  const context = {
    CustomEvent: PageCustomEvent, TextEncoder, Uint8Array, crypto: webcrypto,
    Promise, JSON, Object, Error, TypeError, Number, String, Array, Set, Map, Math, setTimeout, performance,
    requestAnimationFrame: (step) => setTimeout(step, 0),
    // The page's own window events (it coming to the front) are not played here.
    addEventListener: () => undefined,
    dirty: false,
    status: (text, tone) => statuses.push({ text, tone }),
    safe: (body) => body,
    flush: async () => undefined,
    markDirty() { context.dirty = true; },
    cancelGeometryTasks: () => undefined,
    confirmAction: async () => true,
    sessionStorage,
  };
  context.document = {
    body: { toggleAttribute: () => undefined, hasAttribute: () => false, append: () => undefined },
    readyState: 'complete',
    activeElement: null,
    addEventListener: () => undefined,
    dispatchEvent: (event) => events.push({ type: event.type, detail: event.detail }),
    querySelector: () => null,
    querySelectorAll: () => [],
    createElement: (tag) => new FakeElement(tag, registry),
  };
  let busy = 0;
  context.KVEditorShell = {
    countText: (count) => count.toLocaleString('en-US'),
    stonesText: (count) => `${count.toLocaleString('en-US')} ${count === 1 ? 'stone' : 'stones'}`,
    byId: () => null,
    isObject: (value) => value !== null && typeof value === 'object' && !Array.isArray(value),
    element(tag, attributes = {}, text) {
      const node = new FakeElement(tag, registry);
      for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
      if (text !== undefined) node.textContent = text;
      return node;
    },
    async invoke(name, args) {
      calls.push({ name, args: plain(args) });
      const answer = answers[name];
      if (answer === undefined) throw new Error(`unexpected command ${name}`);
      return typeof answer === 'function' ? answer(args) : answer;
    },
    bindAction: () => undefined,
    setActionEnabled: () => undefined,
    noteFileCopy: () => undefined,
    heldFileCopy: () => null,
    unsavedMark: () => 0,
    async runOperation(operation) {
      busy += 1;
      try {
        return await operation();
      } finally {
        busy -= 1;
      }
    },
    trackEdit: (work) => work,
    isBusy: () => busy > 0,
    unlessBusy: (action) => (...args) => (busy > 0 ? undefined : action(...args)),
    isAbortError: (error) => error !== null && typeof error === 'object' && error.name === 'AbortError',
    failureSaid: () => undefined,
  };
  lendStatusRules(context, context.KVEditorShell, () => statuses.at(-1)?.text ?? '');
  context.window = context;
  vm.createContext(context);
  vm.runInContext(rulesSource, context, { filename: 'stone-rules.js' });
  vm.runInContext(heldLocksSource, context, { filename: 'held-locks.js' });
  vm.runInContext(sessionSource, context, { filename: 'project-session-g139.js' });
  return { window: context, session: context.QMSProjectAuthorityG139, calls, events, statuses, registry };
}

async function withStudioProject(answers = {}) {
  const page = loadSession({ native_project_create_g142: snapshot(41, 3), native_project_close_g139: null, ...answers });
  await page.session.newProject();
  return page;
}

const failureOf = (promise) => promise.then(() => null, (failure) => failure.message);

test('bridge: the project view, the catalogue, preview and cancel calls', async () => {
  const page = await withStudioProject({
    native_unified_catalog: { fonts: ['Arial'], presets: [] },
    native_unified_preview: ({ request }) => ({ token: request.token, preview: preview() }),
    native_unified_cancel: null,
  });
  assert.deepEqual(plain(page.session.unifiedProject), {
    session: 41, revision: 3, artwork: true, colorCap: 4, colorCount: 2,
    layers: [{ id: 'layer-1', count: 2, visible: true, recipe: { kind: 'text', settings: {} } }],
  });
  assert.deepEqual(plain(await page.session.unifiedCatalog()), { fonts: ['Arial'], presets: [] });
  await page.session.previewUnified({ token: 9 });
  await page.session.cancelUnified(9);
  assert.deepEqual(page.calls.slice(1).map(({ name, args }) => [name, args]), [
    ['native_unified_catalog', {}], ['native_unified_preview', { request: { token: 9 } }], ['native_unified_cancel', { token: 9 }]]);

  const bare = loadSession({});
  assert.equal(bare.session.unifiedProject, null);
  const plainProject = await withStudioProject({ native_project_create_g142: snapshot(42, 0, {
    format: 'CorvensteadDivurarozoRurade', version: 1, layers: [], options: { width: 10, height: 10 }, stones: [] }) });
  assert.deepEqual(plain(plainProject.session.unifiedProject), { session: 42, revision: 0, artwork: false, colorCap: 8, colorCount: 0, layers: [] });
});

test('bridge: selectUnifiedLayer selects the layer\'s visible stones; unifiedSelection names their layers', async () => {
  const page = await withStudioProject();
  page.session.selectUnifiedLayer('layer-1');
  assert.deepEqual(plain(page.session.selection), [1, 3]);
  assert.deepEqual(plain(page.session.unifiedSelection()), ['layer-1']);
  page.session.selection = [0, 3, 1];
  assert.deepEqual(plain(page.session.unifiedSelection()), ['layer-1']);
  page.session.selection = [0];
  assert.deepEqual(plain(page.session.unifiedSelection()), []);
  page.session.selectUnifiedLayer('layer-9');
  assert.deepEqual(plain(page.session.selection), []);
  // A colour row hidden by 1 or a text from a file keeps its stones out of the selection too.
  for (const hidden of [1, 'yes']) {
    const document = studioDocument();
    document.base.layers[1].hidden = hidden;
    const odd = await withStudioProject({ native_project_create_g142: snapshot(41, 3, document) });
    odd.session.selectUnifiedLayer('layer-1');
    assert.deepEqual(plain(odd.session.selection), [1, 3], `hidden ${hidden}`);
  }

  // Ignored while a project operation runs.
  const held = deferred();
  const slow = await withStudioProject({ native_project_read_g139: () => held.promise });
  slow.session.selection = [0];
  const refreshing = slow.session.refresh();
  slow.session.selectUnifiedLayer('layer-1');
  assert.deepEqual(plain(slow.session.selection), [0]);
  held.resolve(snapshot(41, 3));
  await refreshing;
});

test('bridge: applyUnified refuses while busy or for a moved design, applies the preview and announces it', async () => {
  const held = deferred();
  const page = await withStudioProject({
    native_unified_apply: ({ token }) => (token === 5 ? snapshot(41, 4) : held.promise),
    native_project_read_g139: () => held.promise,
  });
  const cases = [
    [null, TEXT.designChanged],
    [{ session: 41, revision: 2 }, TEXT.designChanged],
    [{ session: 40, revision: 3 }, TEXT.designChanged],
  ];
  // Refused on the page, before any request: the host still holds the preview.
  const keptOf = (promise) => promise.then(() => null, (failure) => [failure.message, failure.previewKept]);
  for (const [binding, sentence] of cases) assert.deepEqual(await keptOf(page.session.applyUnified(5, binding)), [sentence, true]);
  const refreshing = page.session.refresh();
  assert.deepEqual(await keptOf(page.session.applyUnified(5, { session: 41, revision: 3 })), [TEXT.finishEditing, true]);
  held.resolve(snapshot(41, 3));
  await refreshing;
  assert.ok(!page.calls.some(({ name }) => name === 'native_unified_apply'));

  const done = await page.session.applyUnified(5, { session: 41, revision: 3 });
  assert.deepEqual(plain(done), { session: 41, revision: 4 });
  // A bound apply goes with the name the page shows for its step.
  assert.deepEqual(page.calls.filter(({ name }) => name === 'native_unified_apply').map(({ args }) => args),
    [{ token: 5, stepLabel: 'add text or effects' }]);
  assert.deepEqual(plain(page.events.filter(({ type }) => type === 'corvenstead:unified-applied')),
    [{ type: 'corvenstead:unified-applied', detail: { session: 41, revision: 4 } }]);
  assert.equal(page.session.status.revision, 4);
  assert.equal(page.window.dirty, true);
});

test('bridge: a standalone apply needs a clean page, and a new session the page cannot take is closed', async () => {
  const cases = [
    ['a source', (w) => { w.source = { data: 'x' }; }],
    ['stones', (w) => { w.stones = [{ x: 1, y: 1 }]; }],
    ['unsaved changes', (w) => { w.dirty = true; }],
    ['Text Studio artwork', (w) => { w.KVGuided102 = { state: { hasArtworkPreview: true } }; }],
  ];
  for (const [name, hold] of cases) {
    const page = loadSession({ native_unified_apply: snapshot(50, 0) });
    hold(page.window);
    assert.equal(await failureOf(page.session.applyUnified(8, null)), TEXT.saveAndReopen, name);
    assert.equal(page.calls.length, 0, name);
  }
  const page = loadSession({ native_unified_apply: snapshot(50, 0), native_project_close_g139: null });
  assert.equal(await failureOf(page.session.applyUnified(8, { session: 50, revision: 0 })), TEXT.designChanged);
  assert.deepEqual(plain(await page.session.applyUnified(8, null)), { session: 50, revision: 0 });
  assert.equal(page.session.active, true);
  assert.equal(page.events.filter(({ type }) => type === 'corvenstead:unified-applied').length, 1);

  const broken = loadSession({ native_unified_apply: { ...snapshot(51, 0), documentText: '{"nothing":1}' },
    native_project_close_g139: null });
  // The host took the preview: its project came back but the page cannot take it.
  const failure = await broken.session.applyUnified(8, null).then(() => null, (error) => error);
  assert.equal(failure.message, 'Unsupported native document view.');
  assert.equal(failure.previewKept, undefined);
  assert.deepEqual(broken.calls.map(({ name, args }) => [name, args]), [
    ['native_unified_apply', { token: 8 }], ['native_project_close_g139', { session: 51, expectedRevision: 0 }]]);
  assert.equal(broken.session.active, false);
  assert.equal(broken.events.filter(({ type }) => type === 'corvenstead:unified-applied').length, 0);
});

// A project the studio makes holds the page's cutting machine from its creation, as New's does: a
// standalone apply asks for it beside the token, an adopted design carries it in its root; a bound
// apply keeps the project's own, and a page without a machine asks for none.
test('studio: a new project is made with the page\'s cutting machine', async () => {
  const machine = { version: 1, profile: { name: 'Mat' }, units: 'mm', format: 'svg', smart: true, seamsX: null, seamsY: null };
  const cases = [
    ['standalone apply', machine, async (page) => {
      await page.session.applyUnified(8, null);
      return page.calls.find(({ name }) => name === 'native_unified_apply').args.exportCutterCT01;
    }, machine],
    ['standalone apply without a machine', null, async (page) => {
      await page.session.applyUnified(8, null);
      return page.calls.find(({ name }) => name === 'native_unified_apply').args.exportCutterCT01;
    }, null],
    ['bound apply', machine, async (page) => {
      await page.session.newProject();
      await page.session.applyUnified(5, { session: 41, revision: 3 });
      return page.calls.find(({ name }) => name === 'native_unified_apply').args.exportCutterCT01;
    }, null],
    ['adopted design', machine, async (page) => {
      holdGenerated(page.window);
      await page.session.adoptGuidedArtwork();
      return JSON.parse(page.calls.find(({ name }) => name === 'native_unified_adopt_generated').args.documentText).exportCutterCT01;
    }, machine],
    ['adopted design without a machine', null, async (page) => {
      holdGenerated(page.window);
      await page.session.adoptGuidedArtwork();
      return JSON.parse(page.calls.find(({ name }) => name === 'native_unified_adopt_generated').args.documentText).exportCutterCT01;
    }, null],
  ];
  for (const [name, config, run, sent] of cases) {
    const page = loadSession({
      native_project_create_g142: snapshot(41, 3),
      native_unified_apply: ({ token }) => (token === 5 ? snapshot(41, 4) : snapshot(50, 0)),
      native_unified_adopt_generated: ({ documentText }) => ({ ...snapshot(60, 0), documentText }),
      native_project_close_g139: null,
    });
    page.window.QMSCutterCT01 = { config };
    assert.deepEqual(plain((await run(page)) ?? null), sent, name);
  }
});

// The host refuses a machine a new project cannot hold before it takes the preview, and the page
// refuses it first, so that the refusal is known to keep the preview: the same token then applies
// with a machine the project can hold. The limit is the host's, 65,536 bytes of compact JSON text in
// UTF-8 (a two-byte letter counts twice); a bound apply sends no machine and never reads it.
test('studio: a standalone apply with a machine a new project cannot hold keeps its preview', async () => {
  // A machine whose text is `bytes` long, its name made of `letter` (one or two bytes each).
  const machineOf = (bytes, letter = 'a') => {
    const shell = JSON.stringify({ version: 1, profile: { name: '' } });
    const width = new TextEncoder().encode(letter).length;
    assert.equal((bytes - shell.length) % width, 0);
    return { version: 1, profile: { name: letter.repeat((bytes - shell.length) / width) } };
  };
  // [name, machine, binding, refused on the page]
  const cases = [
    ['at the limit', machineOf(65536), null, false],
    ['one byte over', machineOf(65537), null, true],
    ['two-byte letters over the limit in bytes, not in characters', machineOf(65537, 'é'), null, true],
    ['bound apply over the limit', machineOf(65537), { session: 41, revision: 3 }, false],
  ];
  for (const [name, machine, binding, refused] of cases) {
    const page = loadSession({
      native_project_create_g142: snapshot(41, 3),
      native_unified_apply: ({ token }) => (token === 5 ? snapshot(41, 4) : snapshot(50, 0)),
    });
    if (binding !== null) await page.session.newProject();
    page.window.QMSCutterCT01 = { config: machine };
    const token = binding === null ? 8 : 5;
    const applies = () => page.calls.filter((call) => call.name === 'native_unified_apply');
    const failure = await page.session.applyUnified(token, binding).then(() => null, (error) => error);
    if (!refused) {
      assert.equal(failure, null, name);
      assert.equal(applies().length, 1, name);
      assert.equal(applies()[0].args.exportCutterCT01 !== undefined, binding === null, name);
      continue;
    }
    assert.deepEqual([failure.message, failure.previewKept], ['Invalid cutting machine snapshot; project not created.', true], name);
    assert.equal(applies().length, 0, name);
    assert.equal(page.session.active, false, name);
    page.window.QMSCutterCT01 = { config: machineOf(200) };
    assert.deepEqual(plain(await page.session.applyUnified(token, null)), { session: 50, revision: 0 }, name);
    assert.deepEqual(applies().map((call) => call.args.token), [token], name);
  }
});

// A page's storage of its own, as a tab keeps it across a reload.
function tabStorage() {
  const items = new Map();
  return {
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => { items.set(key, String(value)); },
    removeItem: (key) => { items.delete(key); },
  };
}

// The host makes the new project of an apply without a bound project even when the page that asked
// is lost before the answer; the page started again in the tab lets that unreachable session go.
test('apply: a new project made for a page lost before its answer is let go by the page started again', async () => {
  const storage = tabStorage();
  const lost = loadSession({ native_unified_apply: () => new Promise(() => {}) }, storage);
  lost.session.applyUnified(8, null).catch(() => undefined);
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(lost.calls.map(({ name }) => name), ['native_unified_apply']);

  const again = loadSession({
    native_project_read_g139: ({ session }) => {
      if (session !== 1) throw new Error('Native project owner/session mismatch');
      return snapshot(1, 0);
    },
    native_project_close_g139: null,
  }, storage);
  for (let turn = 0; turn < 50 && !again.calls.some(({ name }) => name === 'native_project_close_g139'); turn += 1) {
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  assert.deepEqual(again.calls.filter(({ name }) => name === 'native_project_close_g139').map(({ args }) => args),
    [{ session: 1, expectedRevision: 0 }]);
  assert.equal(again.session.active, false);
});

// ---- Adoption ---------------------------------------------------------------------------------------------

const sha256 = (text) => createHash('sha256').update(text).digest('hex');
const guidedSource = (effects) => ({ kind: 'image', data: 'data:image/png;base64,AAAA',
  textStudioTS07: { schema: 1, kind: 'CorvensteadTextStudio', artworkSha256: 'a'.repeat(64), composition: { effects }, settings: {} } });

function holdGenerated(window, effects = []) {
  window.source = guidedSource(effects);
  window.stones = [{ x: 10, y: 10, color: 0 }];
  window.layers = [{ color: '#7655c5', hidden: false }];
  window.options = { width: 100, height: 80 };
}

const adoptedDocument = (source) => ({ format: 'Corvenstead70Development', version: 1,
  base: { name: 'Design', source, options: { width: 100, height: 80 }, layers: [{ color: '#7655c5', hidden: false }],
    stones: [{ x: 10, y: 10, color: 0 }] } });

test('adoption: with a session open it is that session; it needs generated artwork and no running operation', async () => {
  const page = await withStudioProject();
  assert.deepEqual(plain(await page.session.adoptGuidedArtwork()), { session: 41, revision: 3 });
  const empty = loadSession({});
  assert.equal(await failureOf(empty.session.adoptGuidedArtwork()), TEXT.finishArtwork);
  empty.window.source = guidedSource([]);
  assert.equal(await failureOf(empty.session.adoptGuidedArtwork()), TEXT.finishArtwork);
  const importing = loadSession({});
  holdGenerated(importing.window);
  importing.window.KVGuided102 = { state: { importing: true } };
  assert.equal(await failureOf(importing.session.adoptGuidedArtwork()), TEXT.finishArtwork);
});

test('adoption without effects registers the document unchanged, and refuses another one', async () => {
  const page = loadSession({ native_unified_adopt_generated: ({ documentText }) => ({ ...snapshot(60, 0), documentText }) });
  holdGenerated(page.window);
  assert.deepEqual(plain(await page.session.adoptGuidedArtwork()), { session: 60, revision: 0 });
  assert.deepEqual(page.calls.map(({ name, args }) => [name, Object.keys(args)]), [['native_unified_adopt_generated', ['documentText']]]);
  assert.deepEqual(JSON.parse(page.calls[0].args.documentText), adoptedDocument(guidedSource([])));

  const changed = loadSession({
    native_unified_adopt_generated: () => snapshot(61, 0, adoptedDocument({ kind: 'image', data: 'other' })),
    native_project_close_g139: null,
  });
  holdGenerated(changed.window);
  assert.equal(await failureOf(changed.session.adoptGuidedArtwork()), TEXT.mismatch);
  assert.deepEqual(changed.calls.at(-1), { name: 'native_project_close_g139', args: { session: 61, expectedRevision: 0 } });
  assert.equal(changed.session.active, false);
});

test('adoption with effects: the host\'s review is checked and shown, and the adopted text must be the reviewed one', async () => {
  const effects = [{ id: 'effect-1' }];
  const composed = JSON.stringify(adoptedDocument(guidedSource(effects)));
  const review = (changes = {}) => ({ schema: 1, kind: 'studio-scatter-review', digest: sha256(composed), frame: [100, 80],
    stones: [[10, 10, 1.5, '#7655c5'], [20, 20, 1, '#a65a80']], total: 2, baseCount: 1, ...changes });

  const refused = [
    ['schema 2', review({ schema: 2 })],
    ['another kind', review({ kind: 'studio-review' })],
    ['a digest of 63 digits', review({ digest: 'a'.repeat(63) })],
    ['an upper-case digest', review({ digest: 'A'.repeat(64) })],
    ['a frame of 9', review({ frame: [9, 80] })],
    ['a frame above 600', review({ frame: [100, 600.5] })],
    ['no stones', review({ stones: [] })],
    ['a radius above 7', review({ stones: [[1, 1, 7.01, '#7655c5']] })],
    ['a colour #abc', review({ stones: [[1, 1, 1, '#abc']] })],
  ];
  for (const [name, forged] of refused) {
    const page = loadSession({ native_unified_adopt_generated: forged });
    holdGenerated(page.window, effects);
    assert.equal(await failureOf(page.session.adoptGuidedArtwork()), TEXT.combinedReview, name);
    assert.equal(page.calls.length, 1, name);
  }

  // Reviewed and created: the second call names the digest; the session holds the reviewed text.
  const adopt = (args) => (args.studioPreview ? review() : { ...snapshot(70, 0), documentText: composed });
  const page = loadSession({ native_unified_adopt_generated: adopt });
  holdGenerated(page.window, effects);
  const adopting = page.session.adoptGuidedArtwork();
  await settle();
  const dialog = page.registry.get('kv-rr06-adopt');
  assert.equal(dialog.open, true);
  assert.equal(page.registry.get('kv-rr06-adopt-title').textContent, 'Review text and Scatter');
  page.registry.get('kv-rr06-adopt-create').click();
  assert.deepEqual(plain(await adopting), { session: 70, revision: 0 });
  assert.deepEqual(page.calls.map(({ args }) => [args.studioPreview, args.studioDigest]),
    [[true, undefined], [undefined, sha256(composed)]]);

  // Back from the review: no session.
  const back = loadSession({ native_unified_adopt_generated: adopt });
  holdGenerated(back.window, effects);
  const going = back.session.adoptGuidedArtwork();
  await settle();
  back.registry.get('kv-rr06-adopt-back').click();
  assert.equal(await going, null);
  assert.equal(back.calls.length, 1);

  // A text whose digest differs from the review's, or whose source changed: the new session is closed.
  for (const [name, text] of [['another digest', composed.replace('Design', 'Other')],
    ['another source', JSON.stringify(adoptedDocument({ kind: 'image', data: 'x' }))]]) {
    const reviewed = name === 'another source' ? review({ digest: sha256(text) }) : review();
    const wrong = loadSession({
      native_unified_adopt_generated: (args) => (args.studioPreview ? reviewed : { ...snapshot(71, 0), documentText: text }),
      native_project_close_g139: null,
    });
    holdGenerated(wrong.window, effects);
    const trying = wrong.session.adoptGuidedArtwork();
    await settle();
    wrong.registry.get('kv-rr06-adopt-create').click();
    assert.equal(await failureOf(trying), TEXT.mismatch, name);
    assert.deepEqual(wrong.calls.at(-1), { name: 'native_project_close_g139', args: { session: 71, expectedRevision: 0 } }, name);
    assert.equal(wrong.session.active, false, name);
  }
});

// ---- The gallery ------------------------------------------------------------------------------------------

test('gallery: the eighteen preset images exist and decode', () => {
  const folder = path.join(assets, 'rr07-presets');
  const names = readdirSync(folder).filter((name) => name.endsWith('.png')).sort();
  assert.deepEqual(names, Array.from({ length: 18 }, (_, i) => `${String(i).padStart(2, '0')}.png`));
  for (const name of names) {
    const image = decodePng(readFileSync(path.join(folder, name)));
    assert.ok(image.width > 0 && image.height > 0, name);
  }
});
