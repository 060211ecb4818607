// The glyph study and the typography refinement over the browser test host: the study command
// answers its envelope over /ipc, and on START.html the typography bridge is installed on the shared
// lettering pattern, stays out of the way where the page has no glyph hooks, and, where it has them,
// takes the "glyph66" task and the improvement to the host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { host, openEditor, recordCommands, usePageHost } from './page-harness.mjs';

usePageHost();

const PHYSICAL = { width: 20, height: 20, diameter: 2, holeExtra: 0.2, gap: 0.5, density: 100, spaceX: 0, spaceY: 0 };

// A ring ("O") on a 60 x 60 raster: alpha only, or RGBA when `rgba`.
function ring(rgba) {
  const values = [];
  for (let r = 0; r < 60; r += 1) {
    for (let c = 0; c < 60; c += 1) {
      const d = Math.hypot(c + 0.5 - 30, r + 0.5 - 30);
      const alpha = d >= 10 && d <= 18 ? 255 : 0;
      if (rgba) values.push(0, 0, 0, alpha); else values.push(alpha);
    }
  }
  return values;
}

async function post(name, args) {
  const response = await fetch(host.base + 'ipc/' + name, { method: 'POST', body: JSON.stringify(args) });
  return { status: response.status, text: await response.text() };
}

test('native_glyph_study finds the one counter of a ring over /ipc and refuses another contract tag', async () => {
  const request = { schema: 1, algorithm: 'glyph66-study-v1', width: 60, height: 60, alpha: ring(false), physical: PHYSICAL, baseline: [] };
  const answer = await post('native_glyph_study', { jobId: 21, request });
  assert.equal(answer.status, 200);
  const reply = JSON.parse(answer.text);
  assert.deepEqual([reply.schema, reply.jobId, reply.algorithm], [1, 21, 'glyph66-study-v1']);
  assert.equal(reply.result.counters.length, 1);
  assert.equal(reply.result.alternatives.length, 8);
  const refused = await post('native_glyph_study', { jobId: 22, request: { ...request, algorithm: 'glyph66-study-v2' } });
  assert.equal(refused.status, 400);
  assert.equal(JSON.parse(refused.text), 'Unsupported native glyph study contract');
});

test('on START.html the bridge is installed and dormant without the page\'s glyph hooks', async () => {
  const { context, page, problems } = await openEditor();
  try {
    await page.waitForFunction(() => typeof window.QMSNativeTypography70Z === 'object');
    const outcome = await page.evaluate(() => ({
      members: Object.keys(window.QMSNativeTypography70Z).sort(),
      task: typeof window.geometryTask,
      improve: typeof window.type66Improve,
      glyphs: window.QMSNativeTypography70Z.measuredGlyphs({ text: 'A C', size: 20, font: 'sans', align: 'center' })
        .map((glyph) => [glyph.char, glyph.index, glyph.box.right > glyph.box.left, glyph.inkHeightMM > 0]),
    }));
    assert.deepEqual(outcome, {
      members: ['activeJobs', 'cancel', 'measuredGlyphs', 'receipts'],
      task: 'undefined',
      improve: 'undefined',
      glyphs: [['A', 1, true, true], ['C', 3, true, true]],
    });
    const { pageErrors, consoleErrors, failedAssets, violations } = await problems();
    assert.deepEqual([pageErrors, consoleErrors, failedAssets, violations], [[], [], [], []]);
  } finally {
    await context.close();
  }
});

test('where the page has the glyph hooks, the study and the refinement reach the host', async () => {
  const beforeLoad = (page) => page.addInitScript(() => {
    window.geometryTask = () => 'page task';
    window.type66Improve = () => 'page improve';
  });
  const { context, page, problems } = await openEditor({ beforeLoad });
  try {
    const sent = recordCommands(page, 'native_');
    await page.waitForFunction(() => typeof window.QMSNativeTypography70Z === 'object');
    const outcome = await page.evaluate(async ({ rgba, physical }) => {
      const image = { data: Uint8ClampedArray.from(rgba) };
      const study = await window.geometryTask('glyph66', image, 60, 60, physical);
      const layout = { stones: study.points.map((point) => ({ x: point.x, y: point.y })) };
      const spec = { id: 't65-ring', text: 'O', font: 'sans', size: 20, x: 10, y: 10, rotation: 0, align: 'center' };
      let outcome;
      try {
        await window.type66Improve(layout, image, 60, 60, spec, physical);
        outcome = 'applied';
      } catch (failure) {
        outcome = failure.message;
      }
      return {
        counters: study.counters.length,
        outcome,
        stored: window.type66Audit['t65-ring'] === layout.audit66 && layout.audit66.object,
        own: window.geometryTask('outline'),
        receipts: window.QMSNativeTypography70Z.receipts.map((receipt) => receipt.operation),
      };
    }, { rgba: ring(true), physical: PHYSICAL });
    assert.equal(outcome.counters, 1);
    assert.ok(outcome.outcome === 'applied' || outcome.outcome.startsWith('Likely unreadable text "O": '), outcome.outcome);
    assert.equal(outcome.stored, 't65-ring');
    assert.equal(outcome.own, 'page task');
    assert.deepEqual(outcome.receipts, ['study', 'refine']);
    assert.deepEqual(sent.map((call) => [call.name, call.args.jobId]),
      [['native_glyph_study', 4000000000001], ['native_typography_refine', 4000000000002]]);
    const { pageErrors, consoleErrors, failedAssets, violations } = await problems();
    assert.deepEqual([pageErrors, consoleErrors, failedAssets, violations], [[], [], [], []]);
  } finally {
    await context.close();
  }
});
