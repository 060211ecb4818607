// The fit assessment over the browser test host: a "measure" of a text inside its region answers the
// envelope with no issues, a text of blank lines only is refused with the host's sentence, and on
// START.html the fit driver takes over the page's analysis and judges a drawn letter through the host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { host, openEditor, usePageHost } from './page-harness.mjs';

usePageHost();

async function post(name, args) {
  const response = await fetch(host.base + 'ipc/' + name, { method: 'POST', body: JSON.stringify(args) });
  return { status: response.status, text: await response.text() };
}

const MEASURE = {
  schema: 1,
  algorithm: 'fit67-assessment-v1',
  operation: 'measure',
  physical: { width: 100, height: 50, diameter: 3, holeExtra: 0.5, gap: 0.5, density: 100, spaceX: 0, spaceY: 0 },
  region: { x: 0, y: 0, width: 100, height: 50 },
  spec: { id: 't', text: 'MEADOW', font: 'lora', size: 14, x: 50, y: 25, co: 1, si: 0 },
  originalSpec: { id: 't', text: 'MEADOW', font: 'lora', size: 14, x: 50, y: 25, rotation: 0, color: '#000000' },
  boxes: [{ text: 'MEADOW', width: 60, inkHeight: 14, left: -30, right: 30, top: -7, bottom: 7 }],
};

test('native_fit_assess measures a text inside its region and refuses one without visible text', async () => {
  const answer = await post('native_fit_assess', { jobId: 41, request: MEASURE });
  assert.equal(answer.status, 200);
  const reply = JSON.parse(answer.text);
  assert.deepEqual([reply.schema, reply.jobId, reply.algorithm], [1, 41, 'fit67-assessment-v1']);
  assert.deepEqual(reply.result.measured.issues, []);
  assert.deepEqual(reply.result.measured.ink, { x: 20, y: 18, width: 60, height: 14 });
  assert.equal(reply.result.diagnostic, null);

  const blank = { ...MEASURE, boxes: [{ ...MEASURE.boxes[0], text: ' \t' }, { ...MEASURE.boxes[0], text: '' }] };
  const refused = await post('native_fit_assess', { jobId: 42, request: blank });
  assert.equal(refused.status, 400);
  assert.equal(JSON.parse(refused.text), 'No measurable text ink');
});

test('on START.html the driver takes over the page\'s fit analysis and judges a drawn block T on the host', async () => {
  // Stand-ins for the page's lettering engine: a 100 × 50 mm frame rastered at 2 pixels per mm with
  // a block T (bar and stem 3 mm wide) at (50, 25), and a generator that lays stones on its centre
  // lines and saves its glyph audit on the first.
  const beforeLoad = (page) => page.addInitScript(() => {
    window.fit67Analyze = () => 'page analysis';
    const inside = (x, y, [x0, y0, x1, y1]) => x >= x0 && x < x1 && y >= y0 && y < y1;
    window.type65Raster = () => {
      const width = 200;
      const height = 100;
      const data = new Uint8ClampedArray(width * height * 4);
      for (let row = 0; row < height; row += 1) {
        for (let col = 0; col < width; col += 1) {
          const ink = inside(col / 2, row / 2, [50, 5, 60, 8]) || inside(col / 2, row / 2, [53.5, 5, 56.5, 25]);
          if (ink) data[4 * (col + row * width) + 3] = 255;
        }
      }
      return { boxes: [{ text: 'T', width: 10.5, inkHeight: 20, left: 0, right: 10, top: -20, bottom: 0 }], width, height, data };
    };
    window.type65Generate = async (spec) => {
      const points = [];
      for (let x = 50.5; x < 60; x += 2) points.push({ x, y: 6.5 });
      for (let y = 8.5; y < 25; y += 2) points.push({ x: 55, y });
      points[0].audit66 = {
        after: [{ char: 'T', line: 1, index: 1, box: { left: 0, right: 10, top: -20, bottom: 0 }, advanceMM: 10.5,
          coverage: 0.95, centers: points.length, components: 1, strokeWidthMM: { fractionBelowHole: 0.1 } }],
        counterCenters: [],
      };
      return { points, hex: spec.color };
    };
  });
  const { context, page, problems } = await openEditor({ beforeLoad });
  try {
    await page.waitForFunction(() => typeof window.QMSNativeFit70Z === 'object');
    const outcome = await page.evaluate(async () => {
      const spec = { id: 't', text: 'T', font: 'block', size: 20, x: 50, y: 25, rotation: 0, color: '#224488' };
      const options = { width: 100, height: 50, diameter: 2.5, holeExtra: 0.25, gap: 0.25, density: 100, spaceX: 0, spaceY: 0 };
      const result = await window.fit67Analyze(spec, options, { x: 0, y: 0, width: 100, height: 50 });
      return {
        members: Object.keys(window.QMSNativeFit70Z).sort(),
        replaced: window.fit67Analyze === window.QMSNativeFit70Z.analyze,
        state: result.state,
        reasons: result.reasons,
        hex: result.generated.hex,
        operations: window.QMSNativeFit70Z.receipts.map((receipt) => receipt.operation),
      };
    });
    assert.deepEqual(outcome, {
      members: ['activeJobs', 'analyze', 'cancel', 'counts', 'receipts'],
      replaced: true,
      state: 'representable',
      reasons: [],
      hex: '#224488',
      operations: ['measure', 'probes', 'final'],
    });
    const { pageErrors, consoleErrors, failedAssets, violations } = await problems();
    assert.deepEqual([pageErrors, consoleErrors, failedAssets, violations], [[], [], [], []]);
  } finally {
    await context.close();
  }
});

// A font file that does not load (here: bytes that are no font) would be measured in a fallback face:
// the analysis stops with a sentence naming the font, not the browser's words for a failed download.
test('on START.html a fit analysis in a font whose file does not load names the font', async () => {
  const { context, page, problems } = await openEditor({ beforeLoad: (page) => page.route('**/assets/fonts65/lora.ttf',
    (route) => route.fulfill({ status: 200, contentType: 'font/ttf', body: 'not a font' })) });
  try {
    await page.waitForFunction(() => typeof window.QMSNativeFit70Z === 'object');
    const refusal = await page.evaluate(async () => {
      const spec = { id: 't', text: 'T', font: 'lora', size: 20, x: 50, y: 25, rotation: 0, color: '#224488' };
      const options = { width: 100, height: 50, diameter: 2.5, holeExtra: 0.25, gap: 0.25, density: 100, spaceX: 0, spaceY: 0 };
      return window.QMSNativeFit70Z.analyze(spec, options, { x: 0, y: 0, width: 100, height: 50 })
        .then(() => 'analysed', (error) => error.message);
    });
    assert.equal(refusal, 'Font could not be loaded: Noto Serif. Choose another font.');
    const { pageErrors, violations } = await problems();
    assert.deepEqual({ pageErrors, violations }, { pageErrors: [], violations: [] });
  } finally {
    await context.close();
  }
});
