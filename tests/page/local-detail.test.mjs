// The local detail script as pure page logic: loaded into a vm context with stand-in editor globals,
// a fake DOM just deep enough for the dialog, fake timers and a fake host bridge. No browser and no
// host needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { lendShell } from './shell-stand-in.mjs';

const assets = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'assets');
const source = readFileSync(path.join(assets, 'local-detail-l02.js'), 'utf8');

// Values made inside the page's context compared by their JSON form (their prototypes are that context's).
const plain = (value) => JSON.parse(JSON.stringify(value));

const settle = async () => { for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setImmediate(resolve)); };

const RETIRED = 'Legacy local-detail mutation is retired; retained project integration is required.';
const AWAITING = 'Local detail is awaiting private native lifecycle acceptance. Existing generation is unchanged.';
const INVALID = 'Invalid saved local detail recipe; project retained.';

// Elements that keep their children and listeners; canvases hand out a 2D context whose image data
// is white pixels of the canvas's size.
function fakeDocument() {
  const elements = new Map();
  const make = (tag) => {
    const listeners = {};
    const node = {
      tag,
      children: [],
      width: 0,
      height: 0,
      open: false,
      append(...kids) { this.children.push(...kids); for (const k of kids) if (k && k.id) elements.set(k.id, k); },
      addEventListener(type, handler) { (listeners[type] ??= []).push(handler); },
      fire(type, event = {}) { for (const handler of listeners[type] ?? []) handler(event); },
      getBoundingClientRect: () => ({ left: 0, top: 0, width: node.width || 1, height: node.height || 1 }),
      showModal() { node.open = true; },
      close() { node.open = false; },
      getContext: () => ({
        fillRect() {}, strokeRect() {}, drawImage() {}, beginPath() {}, arc() {}, fill() {}, putImageData() {},
        getImageData: (x, y, w, h) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4).fill(255) }),
      }),
    };
    return node;
  };
  const body = make('body');
  return {
    body,
    createElement: make,
    getElementById: (id) => elements.get(id) ?? null,
  };
}

// A page with an image layout. `reply(name, args)` answers each host call (may return a promise).
function loadPage({ reply = () => null, globals = {}, accepted = true } = {}) {
  const calls = [];
  const timers = [];
  const statuses = [];
  const original = { save: 0, cancel: 0 };
  const context = {
    document: fakeDocument(),
    btoa: (text) => Buffer.from(text, 'binary').toString('base64'),
    setTimeout: (fn, ms) => { timers.push({ fn, ms }); return timers.length; },
    clearTimeout: () => {},
    QMSLocalDetailL02Acceptance: accepted,
    QMSNativeRadius70Z: { enabled: () => true, lifecycleEnabled: () => true, prepare: async () => ({ pass: true }) },
    KVSourceFrame: { rasterSize: () => ({ width: 300, height: 200 }), render: (image, options, canvas) => { canvas.width = 300; canvas.height = 200; } },
    source: { kind: 'image', image: {} },
    stones: [{ x: 10, y: 10, color: 0 }],
    layers: [{ color: '#ff0000' }],
    options: { width: 150, height: 100, gap: 0.5, size: 'SS10', holeExtra: 0.2, diameter: 2.8 },
    snapshot: () => ({ stones: context.stones }),
    status: (text) => statuses.push(text),
    saveProject: () => { original.save += 1; return 'saved'; },
    cancelGeometryTasks: () => { original.cancel += 1; },
    CorvensteadHost: {
      invoke: async (name, args) => {
        calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
        return reply(name, args);
      },
    },
    ...globals,
  };
  context.window = context;
  lendShell(context);
  vm.createContext(context);
  vm.runInContext(source, context);
  return { window: context, calls, timers, statuses, original, bridge: context.QMSLocalDetailL02 };
}

const validRecipe = () => ({
  algorithm: 'local-detail-l02-v1', region: [10, 10, 20, 10], destination: [10, 10, 20, 10], size: 'SS3', scale: 1,
  offsetX: 0, offsetY: 0, sourceHash: 'a'.repeat(64), pixelWidth: 300, pixelHeight: 200, frameWidth: 150,
  frameHeight: 100, holeExtra: 0.2, gap: 0.5,
});

// A host that proposes one stone for whatever job it is asked about.
const proposingHost = (overrides = {}) => (name, args) => {
  if (name !== 'native_local_detail_finish') return null;
  return {
    schema: 1, jobId: args.jobId, algorithm: 'local-detail-l02-v1', nativeMS: 3,
    result: {
      schema: 1, algorithm: 'local-detail-l02-v1', nativeOnly: true,
      points: [{ x: 10, y: 10, color: 0 }, { x: 15, y: 15, color: 1, localDetailL02: true }],
      layers: [{ color: '#ff0000' }, { color: '#000000', hidden: false }],
      model: {}, recipe: validRecipe(),
      report: { placed: 1, keptExact: 1, holeDiameterMM: 1.6, gapMM: 0.5, blockedByNeighbors: 0, resolution: { qualityWarning: null } },
    },
    ...overrides,
  };
};

// Opens the dialog and draws the area from (10, 10) to (30, 20) mm on the 760 x 500 canvas.
function openAndDraw(page) {
  page.bridge.open();
  const canvas = page.window.document.getElementById('localDetailL02Dialog').children.find((c) => c.tag === 'canvas');
  const at = (x, y) => ({ clientX: x / 150 * 760, clientY: y / 100 * 500 });
  canvas.fire('pointerdown', at(10, 10));
  canvas.fire('pointermove', at(30, 20));
  canvas.fire('pointerup', {});
}

test('validateRecipe keeps null, refuses what is out of contract and copies a valid recipe', () => {
  const { bridge } = loadPage();
  assert.equal(bridge.validateRecipe(null), null);
  const bad = [
    { pixelWidth: 1000, pixelHeight: 1001 },
    { sourceHash: 'a'.repeat(63) },
    { sourceHash: 'A'.repeat(64) },
    { size: 'SS8' },
    { scale: 3.5 },
    { region: [0, 0, 0, 1] },
  ];
  for (const change of bad) {
    assert.throws(() => bridge.validateRecipe({ ...validRecipe(), ...change }), { message: INVALID }, JSON.stringify(change));
  }
  const recipe = validRecipe();
  const copy = bridge.validateRecipe(recipe);
  assert.deepEqual(plain(copy), recipe);
  assert.notEqual(copy, recipe);
  assert.notEqual(copy.region, recipe.region);
});

test('the wrappers keep the recipe through projects and refuse inconsistent ones', () => {
  const checked = [];
  const page = loadPage({
    globals: {
      validateProject70a: (project) => { checked.push(project); return project; },
      restore: (snap) => snap,
      project70a: () => ({ base: { stones: [], model70s: { objects: { image: { holeExtra: 0.2 } } } } }),
    },
  });
  const { window, bridge } = page;
  const repaired = { base: { stones: [{ x: 1, y: 1, localDetailL02: true }], options: { width: 150, height: 100, gap: 0.5 } } };
  assert.throws(() => window.validateProject70a(repaired), { message: 'Local detail recipe is missing; project was not opened.' });
  assert.equal(checked.length, 0);
  const model70s = { objects: { image: { holeExtra: 0.2 } } };
  const other = { localDetailL02: { ...validRecipe(), frameWidth: 151 }, base: { ...repaired.base, model70s } };
  assert.throws(() => window.validateProject70a(other), { message: 'Saved local detail physical recipe does not match this project.' });
  const matching = { localDetailL02: validRecipe(), base: { ...repaired.base, model70s } };
  assert.deepEqual(plain(window.validateProject70a(matching).base.localDetailL02), validRecipe());

  window.restore({ stones: [], localDetailL02: validRecipe() });
  assert.deepEqual(plain(bridge.recipe), validRecipe());
  assert.deepEqual(plain(window.snapshot().localDetailL02), validRecipe());
  assert.deepEqual(plain(window.project70a().localDetailL02), validRecipe());
  assert.throws(() => window.restore({ localDetailL02: { algorithm: 'x' } }), { message: INVALID });
  window.restore({ stones: [] });
  assert.equal(bridge.recipe, null);
});

test('apply is retired, the dialog waits for its switch and a bare page loads', async () => {
  const { bridge, window, original } = loadPage({ accepted: false });
  await assert.rejects(bridge.apply(), { message: RETIRED });
  assert.throws(() => bridge.open(), { message: AWAITING });
  assert.equal(bridge.enabled(), false);
  window.cancelGeometryTasks();
  assert.equal(original.cancel, 1, 'the chained cancel still calls the shell');
  const button = window.document.getElementById('localDetailL02Open');
  assert.equal(button.hidden, true);
  assert.equal(button.disabled, true);

  const bare = { document: undefined };
  bare.window = bare;
  vm.createContext(bare);
  vm.runInContext(source, bare);
  assert.equal(typeof bare.QMSLocalDetailL02.open, 'function');
});

test('a preview sends begin, chunks at their offsets, finish and one abort, then blocks saving', async () => {
  const page = loadPage({ reply: proposingHost() });
  const { bridge, calls, window, original } = page;
  openAndDraw(page);
  const result = await bridge.preview();
  await settle();
  assert.equal(result.report.placed, 1);
  const names = calls.map((c) => c.name);
  const chunks = calls.filter((c) => c.name === 'native_local_detail_chunk');
  assert.deepEqual(names, ['native_local_detail_begin', ...chunks.map(() => 'native_local_detail_chunk'),
    'native_local_detail_finish', 'native_local_detail_abort']);
  assert.deepEqual(chunks.map((c) => c.args.offset), [0, 65536, 131072, 196608]);
  assert.equal(Buffer.from(chunks[3].args.chunk, 'base64').length, 300 * 200 * 4 - 196608);
  const { jobId, request } = calls[0].args;
  assert.equal(request.idPrefix, `s70a-ld02-${jobId}`);
  assert.equal(request.requireSmaller, true);
  assert.deepEqual(request.region, [10, 10, 20, 10]);
  assert.equal(request.width, 300);
  assert.equal(request.state.points[0].owner70a, 'image');
  assert.equal(request.state.model.objects.image.kind, 'image');
  assert.equal(request.previous, null);
  assert.ok(calls.every((c) => c.args.jobId === jobId));
  assert.ok(page.statuses.at(-1).startsWith('Preview only: 1 local stones; 1 surrounding stones retained. Hole 1.6 mm'));

  assert.throws(() => window.saveProject(), { message: 'Apply or cancel the local detail preview before saving.' });
  bridge.cancel();
  assert.equal(window.saveProject(), 'saved');
  assert.equal(original.save, 1);
  await assert.rejects(bridge.apply(), { message: RETIRED });
});

test('a reply for another job is refused; a host that never answers times out with one abort', async () => {
  const wrong = loadPage({ reply: proposingHost({ jobId: 1 }) });
  openAndDraw(wrong);
  await assert.rejects(wrong.bridge.preview(), { message: 'Native local detail identity mismatch.' });
  assert.equal(wrong.bridge.proposal, null);

  const silent = loadPage({ reply: () => new Promise(() => {}) });
  openAndDraw(silent);
  const pending = silent.bridge.preview();
  await settle();
  assert.equal(silent.timers.length, 1);
  assert.equal(silent.timers[0].ms, 90000);
  silent.timers[0].fn();
  await assert.rejects(pending, { message: 'Native repair timed out. Existing layout retained.' });
  await settle();
  assert.equal(silent.calls.filter((c) => c.name === 'native_local_detail_abort').length, 1);
  assert.equal(silent.bridge.job, null);
});
