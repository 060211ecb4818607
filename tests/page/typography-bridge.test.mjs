// The typography bridge (assets/native-typography70z.js) as pure page logic on the shared lettering
// pattern: a window of its own with a fake host bridge, the page's glyph measurer over a stub canvas,
// fake timers and stand-ins for the page's geometry task, its improvement hook and its cancel chain.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { lendShell } from './shell-stand-in.mjs';

const assets = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'assets');
const sharedSource = readFileSync(path.join(assets, 'lettering-bridge.js'), 'utf8');
const typographySource = readFileSync(path.join(assets, 'native-typography70z.js'), 'utf8');
// The page's one glyph measurer, which the bridge measures with.
const renderSource = readFileSync(path.join(assets, 'lettering-render.js'), 'utf8');

const STUDY = 'glyph66-study-v1';
const REFINE = 'typography66-refinement-v1';
const OPTIONS = Object.freeze({
  width: 40, height: 20, diameter: 2, holeExtra: 0.2, gap: 0.5, density: 100, spaceX: 0, spaceY: 0, other: 1,
});
const SPEC = Object.freeze({ id: 't65-word', text: 'AB C', font: 'lora', size: 10, x: 5, y: 6, rotation: 90, align: 'left' });

// Every character is one em wide, 0.7 em above the middle and 0.3 em below it (the em is the size of
// the font set on the context).
function stubCanvas(log) {
  const context = {
    font: '',
    textBaseline: '',
    letterSpacing: '',
    measureText(text) {
      log.push({ measured: text, font: context.font, baseline: context.textBaseline, spacing: context.letterSpacing });
      const em = Number(/([0-9.]+)px/.exec(context.font)[1]);
      return { width: em * Array.from(text).length, actualBoundingBoxAscent: 0.7 * em, actualBoundingBoxDescent: 0.3 * em };
    },
  };
  return { width: 2, height: 2, getContext: () => context };
}

// A page whose host answers through `answer(name, args)`; calls are logged in order. Timers of 0 ms
// (the bridge's yields) run on the next turn after `onYield`; the others are only recorded.
function typographyPage(answer, page = {}) {
  const log = [];
  const timers = [];
  const own = [];
  const window = {
    revision: 1,
    type65Revision: 1,
    fit67Revision: 1,
    sourceSelectionSequence: 1,
    QMSNativeFilled70X: { backend: 'native' },
    cancelGeometryTasks() { log.push('page cancel'); },
    geometryTask(type) { own.push(['geometryTask', type]); return 'page task'; },
    type66Improve() { own.push(['type66Improve']); return 'page improve'; },
    type65FontCSS: (spec) => `bold ${spec.size}px ${spec.font}`,
    offscreen: (w, h) => { log.push({ offscreen: [w, h] }); return stubCanvas(log); },
    CorvensteadHost: {
      invoke(name, args) {
        log.push({ name, args });
        return answer(name, args);
      },
    },
    ...page,
  };
  const context = vm.createContext({
    window,
    performance: { now: () => 0 },
    setTimeout(run, ms) {
      timers.push({ run, ms, cleared: false });
      if (ms === 0) {
        if (typeof window.onYield === 'function') window.onYield();
        Promise.resolve().then(run);
      }
      return timers.length;
    },
    clearTimeout(id) { if (timers[id - 1]) timers[id - 1].cleared = true; },
  });
  // The shell's turn for the page runs on the page's own timer.
  window.KVEditorShell ??= { yieldToPage: () => new Promise((resolve) => context.setTimeout(resolve, 0)) };
  lendShell(window);
  vm.runInContext(renderSource, context);
  vm.runInContext(sharedSource, context);
  vm.runInContext(typographySource, context);
  return { window, log, timers, own, bridge: window.QMSNativeTypography70Z };
}

const envelope = (args, algorithm, result) => ({ algorithm, jobId: args.jobId, result, schema: 1 });
const calls = (log, name) => log.filter((entry) => typeof entry === 'object' && entry.name === name);
const plain = (value) => JSON.parse(JSON.stringify(value));
const raster = (w, h, alpha = 0) => {
  const data = new Uint8ClampedArray(w * h * 4);
  for (let p = 0; p < w * h; p += 1) data[4 * p + 3] = alpha;
  return { data };
};

test('glyphs are measured by code point; blanks move the next glyph but give none', () => {
  const { bridge, log } = typographyPage(() => null);
  const glyphs = plain(bridge.measuredGlyphs({ ...SPEC, spacing: 2 }));
  assert.deepEqual(glyphs.map((glyph) => [glyph.char, glyph.line, glyph.index]), [['A', 1, 1], ['B', 1, 2], ['C', 1, 4]]);
  assert.deepEqual(glyphs[2], {
    char: 'C', line: 1, index: 4, box: { left: 30, right: 40, top: -7, bottom: 3 }, advanceMM: 10, inkHeightMM: 10,
  });
  assert.deepEqual(log[0], { offscreen: [2, 2] });
  // The measurer works at 16 times the em size and scales back.
  assert.deepEqual(log[1], { measured: 'AB C', font: 'bold 160px lora', baseline: 'middle', spacing: '32px' });
  // Two centred lines: each is offset by half its width and sits 6.5 (0.65 em) from the middle.
  const centred = plain(bridge.measuredGlyphs({ ...SPEC, text: 'AB\n\u{1F600}', align: 'center' }));
  assert.deepEqual(centred.map((glyph) => [glyph.char, glyph.box.left, glyph.box.top]),
    [['A', -10, -13.5], ['B', 0, -13.5], ['\u{1F600}', -5, -0.5]]);
});

test('the study request carries the alpha and the eight physical settings; the raster is bounded in the page', async () => {
  const { window, log, bridge } = typographyPage((name, args) => envelope(args, STUDY, { points: [{ x: 1, y: 1 }] }));
  const result = await window.geometryTask('glyph66', raster(1500, 2000, 200), 1500, 2000,
    { ...OPTIONS, baseline66: [{ x: 3, y: 4, id: 9 }] });
  assert.deepEqual(plain(result), { points: [{ x: 1, y: 1 }] });
  const [sent] = calls(log, 'native_glyph_study');
  assert.equal(sent.args.jobId, 4000000000001);
  const { alpha, ...rest } = sent.args.request;
  assert.equal(alpha.length, 3000000);
  assert.ok(alpha.every((value) => value === 200));
  const { other, ...physical } = OPTIONS;
  assert.deepEqual(plain(rest), {
    schema: 1, algorithm: STUDY, width: 1500, height: 2000, physical, baseline: [{ x: 3, y: 4 }],
  });
  assert.deepEqual(plain(bridge.receipts).map(({ totalMS, ...receipt }) => receipt),
    [{ jobId: 4000000000001, operation: 'study', algorithm: STUDY, nativeOnly: true, points: 1 }]);

  for (const [image, w, h] of [[raster(1501, 2000), 1501, 2000], [raster(2, 2), 2.5, 2], [raster(1, 4), 1, 4],
    [{ data: new Uint8ClampedArray(15) }, 2, 2]]) {
    await assert.rejects(window.geometryTask('glyph66', image, w, h, OPTIONS), { message: 'Invalid bounded native typography raster' });
  }
  assert.equal(calls(log, 'native_glyph_study').length, 1);
  assert.deepEqual(plain(bridge.activeJobs), []);
});

test('a change of page state while the alpha is copied aborts before anything is sent', async () => {
  let yields = 0;
  const { window, log } = typographyPage(() => null, {
    onYield() { yields += 1; if (yields === 2) window.sourceSelectionSequence += 1; },
  });
  await assert.rejects(window.geometryTask('glyph66', raster(400, 400), 400, 400, OPTIONS), { name: 'AbortError' });
  assert.equal(yields, 2);
  assert.deepEqual(calls(log, 'native_glyph_study'), []);
});

test('on time-out the host job is cancelled and the existing layout kept', async () => {
  const { window, log, timers } = typographyPage((name) => (name === 'native_filled_cancel' ? true : new Promise(() => {})));
  const result = { stones: [{ x: 1, y: 2 }] };
  const pending = window.type66Improve(result, raster(4, 4), 4, 4, SPEC, OPTIONS);
  while (!timers.some((timer) => timer.ms === 90000)) await new Promise((resolve) => setImmediate(resolve));
  timers.find((timer) => timer.ms === 90000).run();
  await assert.rejects(pending, { message: 'Native typography timed out; existing layout retained.' });
  assert.deepEqual(plain(calls(log, 'native_filled_cancel').map((call) => call.args)), [{ jobId: 4000000000001 }]);
  assert.deepEqual(plain(result), { stones: [{ x: 1, y: 2 }] });
});

test('a refusal keeps the stones but records the audit; an accepted refinement replaces them', async () => {
  const audit = { selected: 'unchanged Build65' };
  let refusal = 'Likely unreadable text "AB C": A@1:1. Essential stroke coverage or glyph centers are insufficient.';
  const { window, log, bridge } = typographyPage((name, args) =>
    envelope(args, REFINE, { points: [{ x: 7, y: 8 }], audit, refusal }));
  const result = { stones: [{ x: 1, y: 2, color: 'red' }] };
  await assert.rejects(window.type66Improve(result, raster(4, 4, 255), 4, 4, SPEC, OPTIONS), { message: refusal });
  assert.deepEqual(plain(result.stones), [{ x: 1, y: 2, color: 'red' }]);
  assert.deepEqual(plain(result.audit66), audit);
  assert.deepEqual(plain(window.type66Audit), { 't65-word': audit });

  const [sent] = calls(log, 'native_typography_refine');
  const request = plain(sent.args.request);
  assert.equal(request.schema, 1);
  assert.equal(request.algorithm, REFINE);
  assert.deepEqual(request.study.baseline, [{ x: 1, y: 2 }]);
  assert.equal(request.study.algorithm, STUDY);
  assert.deepEqual(Object.keys(request.spec), ['id', 'text', 'font', 'size', 'x', 'y', 'co', 'si']);
  assert.ok(Math.abs(request.spec.co) < 1e-15);
  assert.equal(request.spec.si, 1);
  assert.deepEqual(request.glyphs.map((glyph) => glyph.index), [1, 2, 4]);

  refusal = null;
  assert.deepEqual(plain(await window.type66Improve(result, raster(4, 4), 4, 4, SPEC, OPTIONS)), audit);
  assert.deepEqual(plain(result.stones), [{ x: 7, y: 8 }]);
  assert.deepEqual(plain(bridge.receipts).map((receipt) => [receipt.operation, receipt.jobId, receipt.points]),
    [['refine', 4000000000001, 1], ['refine', 4000000000002, 1]]);
});

test('other backends and other task types keep the page\'s own functions; a wrong reply is refused', async () => {
  const { window, own, log } = typographyPage((name, args) => envelope(args, REFINE, {}));
  assert.equal(await window.geometryTask('outline', raster(2, 2), 2, 2, OPTIONS), 'page task');
  window.QMSNativeFilled70X.backend = 'page';
  assert.equal(await window.geometryTask('glyph66', raster(2, 2), 2, 2, OPTIONS), 'page task');
  assert.equal(await window.type66Improve({ stones: [] }, raster(2, 2), 2, 2, SPEC, OPTIONS), 'page improve');
  assert.deepEqual(own, [['geometryTask', 'outline'], ['geometryTask', 'glyph66'], ['type66Improve']]);
  assert.deepEqual(calls(log, 'native_glyph_study'), []);

  window.QMSNativeFilled70X.backend = 'native';
  await assert.rejects(window.geometryTask('glyph66', raster(2, 2), 2, 2, OPTIONS),
    { message: 'Native typography result identity mismatch' });
});

test('the page\'s cancel ends running jobs with the abort and cancels them on the host', async () => {
  let refuse;
  const { window, log } = typographyPage((name) => {
    if (name === 'native_filled_cancel') {
      refuse('Native glyph study cancelled');
      return true;
    }
    return new Promise((_, reject) => { refuse = reject; });
  });
  const pending = window.geometryTask('glyph66', raster(2, 2), 2, 2, OPTIONS);
  while (calls(log, 'native_glyph_study').length === 0) await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(plain(window.QMSNativeTypography70Z.activeJobs), [4000000000001]);
  window.cancelGeometryTasks();
  assert.deepEqual(calls(log, 'native_filled_cancel').map((call) => call.args.jobId), [4000000000001]);
  assert.equal(log.at(-1), 'page cancel');
  await assert.rejects(pending, { name: 'AbortError' });
  assert.deepEqual(plain(window.QMSNativeTypography70Z.activeJobs), []);
});
