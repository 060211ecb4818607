// The style bridge (assets/native-style70z.js) as pure page logic on the shared lettering pattern:
// the plans' feedback rounds with a fake measuring canvas, the rank's two calls with the page's
// logarithms, and the page-side refusals, each in a window of its own with a fake host bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { lendShell } from './shell-stand-in.mjs';

const assets = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'assets');
const sharedSource = readFileSync(path.join(assets, 'lettering-bridge.js'), 'utf8');
const styleSource = readFileSync(path.join(assets, 'native-style70z.js'), 'utf8');

const FONTS = [
  { id: 'lora', label: 'Lora', family: 'Lora', codePoints: [] },
  { id: 'lorabold', label: 'Lora Bold', family: 'Lora', weight: 700, codePoints: [65, 66] },
];

// A canvas that measures 0.6 em per character, as the host's tests do; every font set is logged.
class FakeCanvas {
  constructor(width, height) { Object.assign(this, { width, height }); }
  getContext() {
    const canvas = this;
    return {
      letterSpacing: '0px',
      set font(text) { canvas.fonts.push(text); },
      measureText(text) {
        const size = Number.parseFloat(canvas.fonts.at(-1).split(' ')[1]);
        const width = 0.6 * size * text.length;
        return { width, actualBoundingBoxLeft: width / 2, actualBoundingBoxRight: width / 2,
          actualBoundingBoxAscent: 0.7 * size, actualBoundingBoxDescent: 0.2 * size };
      },
    };
  }
}

function stylePage(answer, page = {}, Canvas = FakeCanvas) {
  const log = [];
  const fonts = [];
  FakeCanvas.prototype.fonts = fonts;
  const window = {
    QMSNativeFilled70X: { backend: 'native' },
    QMS65Fonts: FONTS,
    ...page,
    CorvensteadHost: {
      invoke(name, args) {
        log.push({ name, args: JSON.parse(JSON.stringify(args)) });
        return answer(name, args);
      },
    },
  };
  const context = vm.createContext({ window, OffscreenCanvas: Canvas, setTimeout: () => 1, clearTimeout() {} });
  lendShell(window);
  vm.runInContext(sharedSource, context);
  vm.runInContext(styleSource, context);
  return { window, log, fonts, bridge: window.QMSNativeStyle70Z };
}

const envelope = (algorithm) => (args, result) => Promise.resolve({ algorithm, jobId: args.jobId, result, schema: 1 });
const planReply = envelope('style69-plans-v1');
const rankReply = envelope('style69-rank-v1');
const plain = (value) => JSON.parse(JSON.stringify(value));
const KEY = { align: 'center', baseline: 'middle', font: 'lorabold', size: 60, spacing: 0, text: 'AB' };
const SPECS = [{ id: 't', text: 'AB', font: 'lora' }];
const OPTIONS = { width: 100, height: 50, diameter: 3, holeExtra: 0.5, gap: 0.5, density: 100, size: 'SS10' };
const REGION = { x: 0, y: 0, width: 100, height: 50 };

test('plans: rounds of measurements until the plans come, numbered from 6,000,000,000,001', async () => {
  const plans = [{ id: 'requested', specs: SPECS }];
  const { bridge, log, fonts } = stylePage((name, args) => planReply(args, args.request.metrics.length === 0
    ? { needs: [KEY], ready: false }
    : { plans, ready: true }));
  assert.deepEqual(plain(await bridge.plans(SPECS, OPTIONS, REGION)), plans);
  const sent = log.map((entry) => entry.args);
  assert.deepEqual(sent.map((args) => args.jobId), [6000000000001, 6000000000002]);
  const first = sent[0].request;
  assert.deepEqual(first.physical, { width: 100, height: 50, diameter: 3, holeExtra: 0.5, gap: 0.5, density: 100 });
  assert.deepEqual(first.labels, { lora: 'Lora', lorabold: 'Lora Bold' });
  assert.deepEqual(first.supportedFonts, ['lora', 'lorabold']);
  assert.equal(first.breadth, 'compact');
  assert.deepEqual(first.metrics, []);
  assert.deepEqual(sent[1].request.metrics, [{ key: KEY, width: 72, left: 36, right: 36, ascent: 42, descent: 12 }]);
  assert.deepEqual(fonts, ['700 60px "Lora"']);
});

test('plans: the page-side refusals', async () => {
  const needs = (count) => Array.from({ length: count }, (_, i) => ({ ...KEY, size: i + 1 }));
  const cases = [
    { name: 'eight rounds without plans', answer: (name, args) => planReply(args, { needs: needs(1).map((k) => ({ ...k, size: args.jobId % 100 })), ready: false }),
      failure: 'Native font-fit planning exceeded its bounded feedback rounds; committed project retained.', calls: 8 },
    { name: 'too many keys', answer: (name, args) => planReply(args, { needs: needs(args.request.metrics.length === 0 ? 250 : 300), ready: false }),
      failure: 'Native font-metric request exceeds supported limits', calls: 2, measured: 250 },
    { name: 'empty needs', answer: (name, args) => planReply(args, { needs: [], ready: false }),
      failure: 'Native font-metric request exceeds supported limits', calls: 1 },
    { name: 'duplicate plan ids', answer: (name, args) => planReply(args, { plans: [{ id: 'a', specs: SPECS }, { id: 'a', specs: SPECS }], ready: true }),
      failure: 'Native layout proposal contract mismatch', calls: 1 },
    { name: 'plan specs of another length', answer: (name, args) => planReply(args, { plans: [{ id: 'a', specs: [] }], ready: true }),
      failure: 'Native layout proposal contract mismatch', calls: 1 },
    { name: 'host refusal', answer: () => Promise.reject('Invalid style plan text'), failure: 'Invalid style plan text', calls: 1 },
  ];
  for (const c of cases) {
    const { bridge, log, fonts } = stylePage(c.answer);
    await assert.rejects(bridge.plans(SPECS, OPTIONS, REGION), { message: c.failure }, c.name);
    assert.equal(log.length, c.calls, c.name);
    assert.equal(fonts.length, c.measured ?? fonts.length, c.name);
  }
  const { bridge, log } = stylePage(() => assert.fail('no call'), { QMSNativeFilled70X: { backend: 'page' } });
  await assert.rejects(bridge.plans(SPECS, OPTIONS, REGION),
    { message: 'Native font-fit planning is unavailable. Existing layout is retained.' });
  await assert.rejects(bridge.rank([]), { message: 'Native style ranking is unavailable. Existing layout is retained.' });
  assert.equal(log.length, 0);
});

test('plans: a canvas without letter spacing refuses only a non-zero spacing', async () => {
  class NoSpacing extends FakeCanvas {
    getContext() { const context = super.getContext(); delete context.letterSpacing; return context; }
  }
  for (const [spacing, failure] of [[0, null], [0.5, 'This browser cannot apply text spacing safely. Use supported Chrome or Edge.']]) {
    const { bridge } = stylePage((name, args) => planReply(args, args.request.metrics.length === 0
      ? { needs: [{ ...KEY, spacing }], ready: false } : { plans: [], ready: true }), {}, NoSpacing);
    const run = bridge.plans(SPECS, OPTIONS, REGION);
    if (failure) await assert.rejects(run, { message: failure });
    else assert.deepEqual(plain(await run), []);
  }
});

const CANDIDATES = [
  { id: 'requested', styleTier: 'requested', accepted: true, changes: [], assessments: [{ ink: { height: 20 }, lines: [], state: 'ok', extra: 1 }], label: 'x' },
  { id: 'same-line', styleTier: 'same-font', accepted: false, changes: [{ property: 'size', before: 1, after: 2 }], assessments: [] },
];

test('rank: probes, then the page logarithms, and the candidates in ranked order', async () => {
  const hierarchy = { logDeviation: 0, warning: false };
  const { bridge, log } = stylePage((name, args) => rankReply(args, args.request.operation === 'probes'
    ? { logArguments: [1.2, null] }
    : { hierarchies: [{ id: 'requested', hierarchy }, { id: 'same-line', hierarchy }], rankedIds: ['requested'] }));
  const candidates = structuredClone(CANDIDATES);
  const ranked = await bridge.rank(candidates);
  assert.equal(ranked.length, 1);
  assert.equal(ranked[0], candidates[0]);
  assert.deepEqual(plain(candidates[0].hierarchy69), hierarchy);
  assert.deepEqual(log.map((entry) => entry.args.jobId), [6000000000001, 6000000000002]);
  assert.deepEqual(log[0].args.request.candidates, [
    { id: 'requested', styleTier: 'requested', accepted: true, changes: [], assessments: [{ ink: { height: 20 }, lines: [], state: 'ok' }] },
    { id: 'same-line', styleTier: 'same-font', accepted: false, changes: [{ property: 'size' }], assessments: [] },
  ]);
  assert.deepEqual(log[1].args.request.logs, [Math.log(1.2), null]);
  assert.equal(log[1].args.request.operation, 'rank');
});

test('rank: the page-side refusals', async () => {
  const hierarchy = { logDeviation: 0, warning: false };
  const rows = [{ id: 'requested', hierarchy }, { id: 'same-line', hierarchy }];
  const cases = [
    { name: 'a zero argument', probes: [0, null], failure: 'Native standard-math argument contract mismatch' },
    { name: 'one argument short', probes: [null], failure: 'Native standard-math argument contract mismatch' },
    { name: 'an unaccepted candidate ranked', probes: [null, null], rank: { hierarchies: rows, rankedIds: ['same-line'] },
      failure: 'Native style result contract mismatch' },
    { name: 'a repeated row', probes: [null, null], rank: { hierarchies: [rows[0], rows[0]], rankedIds: [] },
      failure: 'Native style result contract mismatch' },
  ];
  for (const c of cases) {
    const { bridge } = stylePage((name, args) => rankReply(args, args.request.operation === 'probes'
      ? { logArguments: c.probes } : c.rank));
    await assert.rejects(bridge.rank(structuredClone(CANDIDATES)), { message: c.failure }, c.name);
  }
});

test('QMS69.supports reads the fonts code points, ignoring line breaks and tabs', () => {
  const { window } = stylePage(() => null);
  assert.equal(window.QMS69.supports('lorabold', 'AB\n\tBA'), true);
  assert.equal(window.QMS69.supports('lorabold', 'ABC'), false);
  assert.equal(window.QMS69.supports('lora', 'anything'), true);
  assert.equal(window.QMS69.supports('comic', 'A'), false);
});
