// The fit driver (assets/native-fit70z.js) as pure page logic on the shared lettering pattern: a
// window of its own with a fake host bridge that answers each operation, stand-ins for the page's
// rasteriser and stone generator, and the page's fit entry points it takes over.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { lendShell } from './shell-stand-in.mjs';

const assets = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'assets');
const sharedSource = readFileSync(path.join(assets, 'lettering-bridge.js'), 'utf8');
const fitSource = readFileSync(path.join(assets, 'native-fit70z.js'), 'utf8');

const ALGORITHM = 'fit67-assessment-v1';
const OPTIONS = Object.freeze({
  width: 40, height: 20, diameter: 2, holeExtra: 0.2, gap: 0.5, density: 100, spaceX: 0, spaceY: 0, mode: 'fill',
});
const REGION = Object.freeze({ x: 0, y: 0, width: 40, height: 20 });
const SPEC = Object.freeze({ id: 't', text: 'AT', font: 'lora', size: 8, x: 20, y: 10, rotation: 90, color: '#ff0000' });
const BOXES = [{ text: 'AT', width: 12, inkHeight: 8, left: -6, right: 6, top: -4, bottom: 4 }];

// RGBA pixels whose alpha is the pixel index modulo 256.
function image(width, height) {
  const data = new Uint8Array(width * height * 4);
  for (let p = 0; p < width * height; p += 1) data[4 * p + 3] = p % 256;
  return { width, height, data };
}

const plain = (value) => JSON.parse(JSON.stringify(value));
const envelope = (args, result) => Promise.resolve({ algorithm: ALGORITHM, jobId: args.jobId, result, schema: 1 });
const layout = { points: [{ x: 1, y: 2 }], hex: '#ff0000' };

// A host that answers "measure" with `measured`, "probes" with `indices` and a final call with a
// representable assessment of the lettering it was sent.
function answers({ issues = [], diagnostic = null, indices = [3, 7] } = {}) {
  return (name, args) => {
    const { request } = args;
    if (request.operation === 'measure') return envelope(args, { measured: { issues }, diagnostic });
    if (request.operation === 'probes') return envelope(args, { indices });
    return envelope(args, {
      spec: request.originalSpec, state: 'representable', label: 'Reasonably representable', reasons: [],
      generated: request.generated ?? null, occupied: { width: 1, height: 1 },
    });
  };
}

function fitPage(answer, page = {}) {
  const log = [];
  const rasters = [];
  const window = {
    revision: 1,
    type65Revision: 1,
    fit67Revision: 1,
    sourceSelectionSequence: 1,
    QMSNativeFilled70X: { backend: 'native' },
    fit67Analyze() { return 'page analysis'; },
    QMS67: { analyze() { return 'page analysis'; } },
    type65Raster(spec, options) {
      rasters.push({ spec: plain(spec), options: plain(options) });
      return { boxes: BOXES, ...image(8, 4) };
    },
    async type65Generate(spec) { return { ...layout, hex: spec.color }; },
    CorvensteadHost: {
      invoke(name, args) {
        log.push({ name, args: plain(args) });
        return answer(name, args);
      },
    },
    ...page,
  };
  const context = vm.createContext({ window, setTimeout: (run, ms) => { if (!ms) Promise.resolve().then(run); return 1; }, clearTimeout() {} });
  // The shell's turn for the page runs on the page's own timer.
  window.KVEditorShell ??= { yieldToPage: () => new Promise((resolve) => context.setTimeout(resolve, 0)) };
  lendShell(window);
  vm.runInContext(sharedSource, context);
  vm.runInContext(fitSource, context);
  const operations = () => log.filter((entry) => entry.name === 'native_fit_assess').map((entry) => entry.args.request.operation);
  return { window, log, rasters, operations, fit: window.QMSNativeFit70Z };
}

test('a clean text: measure, page generation, probes, then final with the named pixels in order', async () => {
  const { window, log, fit, operations } = fitPage(answers({ indices: [31, 3, 7] }));
  assert.equal(window.fit67Analyze, fit.analyze);
  assert.equal(window.QMS67.analyze, fit.analyze);

  const result = await window.fit67Analyze(SPEC, OPTIONS, REGION);
  assert.equal(result.state, 'representable');
  assert.deepEqual(operations(), ['measure', 'probes', 'final']);
  assert.deepEqual(log.map((entry) => entry.args.jobId), [5000000000001, 5000000000002, 5000000000003]);

  const [measure, probes, final] = log.map((entry) => entry.args.request);
  assert.deepEqual(Object.keys(measure), ['schema', 'algorithm', 'operation', 'physical', 'region', 'spec', 'originalSpec', 'boxes']);
  assert.deepEqual(measure.physical, { width: 40, height: 20, diameter: 2, holeExtra: 0.2, gap: 0.5, density: 100, spaceX: 0, spaceY: 0 });
  assert.equal(measure.spec.co.toFixed(12), '0.000000000000');
  assert.equal(measure.spec.si, 1);
  assert.deepEqual(measure.originalSpec, plain(SPEC));
  assert.deepEqual(measure.boxes, BOXES);
  assert.deepEqual([probes.width, probes.height, probes.generated], [8, 4, layout]);
  assert.deepEqual(final.samples, [[31, 31], [3, 3], [7, 7]]);
  assert.equal(final.generated.hex, '#ff0000');
  assert.deepEqual(plain(fit.receipts.map((r) => [r.operation, r.size])), [['measure', 0], ['probes', 0], ['final', 3]]);
  assert.deepEqual(plain(fit.counts), { reuses: 0, generations: 1 });
});

test('the probes must name at most 50,000 pixels inside the raster, else no final call', async () => {
  const cases = [
    { name: '50,001 indices', indices: Array.from({ length: 50001 }, (_, i) => i % 32) },
    { name: 'an index equal to width × height', indices: [0, 32] },
    { name: 'a fractional index', indices: [1.5] },
    { name: 'no list', indices: { 0: 1 } },
  ];
  for (const { name, indices } of cases) {
    const { window, operations } = fitPage(answers({ indices }));
    await assert.rejects(window.fit67Analyze(SPEC, OPTIONS, REGION), { message: 'Native fit pixel-address contract mismatch' }, name);
    assert.deepEqual(operations(), ['measure', 'probes'], name);
  }
  const { window } = fitPage(answers({ indices: [0, 31] }));
  assert.equal((await window.fit67Analyze(SPEC, OPTIONS, REGION)).state, 'representable');
});

test('a cached assessment is returned recoloured after its measurement, and the 49th entry drops the oldest', async () => {
  const { window, operations, fit } = fitPage(answers());
  const first = await window.fit67Analyze(SPEC, OPTIONS, REGION);
  assert.equal(first.generated.hex, '#ff0000');
  const blue = await window.fit67Analyze({ ...SPEC, color: '#0000ff' }, OPTIONS, REGION);
  assert.deepEqual(operations(), ['measure', 'probes', 'final', 'measure']);
  assert.equal(blue.spec.color, '#0000ff');
  assert.equal(blue.generated.hex, '#0000ff');
  assert.equal(first.generated.hex, '#ff0000');  // the caller's copy is its own
  assert.equal(fit.counts.reuses, 1);

  // 48 more texts: the first one's entry is dropped, the second one's kept.
  for (let i = 1; i <= 48; i += 1) await window.fit67Analyze({ ...SPEC, text: `T${i}` }, OPTIONS, REGION);
  const before = operations().length;
  await window.fit67Analyze({ ...SPEC, text: 'T1' }, OPTIONS, REGION);
  assert.deepEqual(operations().slice(before), ['measure']);
  await window.fit67Analyze(SPEC, OPTIONS, REGION);
  assert.deepEqual(operations().slice(before + 1), ['measure', 'probes', 'final']);
});

test('a text with issues: a diagnostic projection on the larger canvas, or a final verdict at once', async () => {
  const diagnostic = { options: { width: 116, height: 40 }, spec: { x: 58, y: 20, rotation: 0, align: 'center' } };
  const measuredGlyphs = (spec) => [{ char: 'A', measuredAt: spec.x }];
  const projected = fitPage(answers({ issues: ['Too wide'], diagnostic }), { QMSNativeTypography70Z: { measuredGlyphs } });
  await projected.window.fit67Analyze(SPEC, OPTIONS, REGION);
  assert.deepEqual(projected.operations(), ['measure', 'projected']);
  const request = projected.log[1].args.request;
  assert.equal(projected.rasters[1].options.width, 116);
  assert.equal(projected.rasters[1].spec.rotation, 0);
  assert.deepEqual(request.study.physical, { width: 116, height: 40, diameter: 2, holeExtra: 0.2, gap: 0.5, density: 100, spaceX: 0, spaceY: 0 });
  assert.deepEqual([request.study.width, request.study.height, request.study.alpha.length], [8, 4, 32]);
  assert.equal(request.study.alpha[31], 31);
  assert.deepEqual(request.study.baseline, []);
  assert.deepEqual([request.projectedSpec.x, request.projectedSpec.co], [58, 1]);
  assert.deepEqual(request.glyphs, [{ char: 'A', measuredAt: 58 }]);
  assert.equal(projected.fit.receipts[1].size, 32);

  const direct = fitPage(answers({ issues: ['Too small'] }));
  await direct.window.fit67Analyze(SPEC, OPTIONS, REGION);
  assert.deepEqual(direct.operations(), ['measure', 'final']);
  assert.equal(direct.log[1].args.request.samples, undefined);

  const huge = fitPage(answers({ issues: ['Too wide'], diagnostic }), {
    type65Raster: (spec) => ({ boxes: BOXES, width: spec.align === 'center' ? 3000 : 8, height: spec.align === 'center' ? 1001 : 4, data: [] }),
  });
  await assert.rejects(huge.window.fit67Analyze(SPEC, OPTIONS, REGION), { message: 'Native fit diagnostic raster exceeds supported limits' });
  assert.deepEqual(huge.operations(), ['measure']);
});

test('a page generation failure becomes the final reason; an abort and a changed page end the assessment', async () => {
  const failing = fitPage(answers(), { async type65Generate() { throw new Error('Too few stones'); } });
  await failing.window.fit67Analyze(SPEC, OPTIONS, REGION);
  assert.deepEqual(failing.operations(), ['measure', 'final']);
  assert.equal(failing.log[1].args.request.error, 'Too few stones');

  const aborting = fitPage(answers(), {
    async type65Generate() { const e = new Error('Generation cancelled.'); e.name = 'AbortError'; throw e; },
  });
  await assert.rejects(aborting.window.fit67Analyze(SPEC, OPTIONS, REGION), { name: 'AbortError' });
  assert.deepEqual(aborting.operations(), ['measure']);

  let fingerprint = 'a';
  const moving = fitPage(answers(), {
    fit67Fingerprint: () => fingerprint,
    async type65Generate(spec) { fingerprint = 'b'; return { ...layout, hex: spec.color }; },
  });
  await assert.rejects(moving.window.fit67Analyze(SPEC, OPTIONS, REGION), { name: 'AbortError' });
  assert.deepEqual(moving.operations(), ['measure']);

  const stale = fitPage(answers());
  await assert.rejects(stale.window.fit67Analyze(SPEC, OPTIONS, REGION, () => { throw new Error('caller says stale'); }),
    { message: 'caller says stale' });
  assert.deepEqual(stale.operations(), []);
});

test('without the native backend the page is told so, and host failures arrive unchanged', async () => {
  const other = fitPage(answers(), { QMSNativeFilled70X: { backend: 'page' } });
  await assert.rejects(other.window.fit67Analyze(SPEC, OPTIONS, REGION),
    { message: 'Native fit analysis is unavailable. Existing lettering is retained.' });
  assert.deepEqual(other.log, []);

  const refused = fitPage(() => Promise.reject('Unsupported native fit assessment contract'));
  await assert.rejects(refused.window.fit67Analyze(SPEC, OPTIONS, REGION), { message: 'Unsupported native fit assessment contract' });

  const wrong = fitPage((name, args) => Promise.resolve({ algorithm: 'fit67-assessment-v2', jobId: args.jobId, result: {}, schema: 1 }));
  await assert.rejects(wrong.window.fit67Analyze(SPEC, OPTIONS, REGION), { message: 'Native fit assessment identity mismatch' });

  // No page fit entry points: nothing is replaced, the driver stays reachable on its own object.
  const bare = fitPage(answers(), { fit67Analyze: undefined, QMS67: undefined });
  assert.equal(bare.window.fit67Analyze, undefined);
  assert.equal((await bare.fit.analyze(SPEC, OPTIONS, REGION)).state, 'representable');
});
