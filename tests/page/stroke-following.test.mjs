// Stroke following over the browser test host: native_stroke_generate answers the engine's own
// object with the job id over /ipc, the local detail repair's four commands run with the engine's
// reduced form, and on START.html the Stroke-Following bridge is installed and reaches the host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { host, openEditor, recordCommands, usePageHost } from './page-harness.mjs';

usePageHost();

const ALGORITHM = '70f-center-only-four-phase+70g-v1';
const PHYSICAL = { width: 40, height: 40, diameter: 2.8, holeExtra: 0.2, gap: 0.5, density: 100, spaceX: 0, spaceY: 0 };

// A ring of stroke width 5 pixels on 120 x 120 pixels.
function ringMask() {
  const mask = new Array(120 * 120).fill(0);
  for (let r = 0; r < 120; r += 1) {
    for (let c = 0; c < 120; c += 1) {
      const d = Math.hypot(c + 0.5 - 60, r + 0.5 - 60);
      if (d >= 40 && d <= 45) mask[r * 120 + c] = 1;
    }
  }
  return mask;
}

const strokeRequest = (physical = PHYSICAL) =>
  ({ schema: 1, algorithm: ALGORITHM, width: 120, height: 120, mask: ringMask(), physical, size: 'SS10' });

async function post(name, args) {
  const response = await fetch(host.base + 'ipc/' + name, { method: 'POST', body: JSON.stringify(args) });
  return { status: response.status, text: await response.text() };
}

test('native_stroke_generate answers the engine object with the job id, or its sentence', async () => {
  const answer = await post('native_stroke_generate', { jobId: 7, request: strokeRequest() });
  assert.equal(answer.status, 200, answer.text);
  const reply = JSON.parse(answer.text);
  assert.equal(reply.jobId, 7);
  assert.equal(reply.algorithm, ALGORITHM);
  assert.ok(Array.isArray(reply.points) && reply.points.length > 0);
  const refused = await post('native_stroke_generate', { jobId: 8, request: strokeRequest({ ...PHYSICAL, density: 99 }) });
  assert.equal(refused.status, 400);
  assert.equal(JSON.parse(refused.text),
    'Thin-line lab requires <=1M source pixels,100% density and zero axis offsets.');
});

// The local detail repair's drawn "I": a 100 mm frame at 200 x 200 pixels, a black bar over x 48 to
// 52 mm and y 42 to 58 mm inside the area [40, 40, 20, 20], image stones around it.
function localDetailRequest(width = 200, height = 200) {
  const stone = (x, y, id) => ({ x, y, color: 0, owner70a: 'image', id70a: id });
  return {
    schema: 1,
    algorithm: 'local-detail-l02-v1',
    state: {
      points: [stone(10, 10, 'a'), stone(90, 90, 'b'), stone(50, 50, 'c')],
      layers: [{ color: '#ff0000', hidden: false }],
      model: {
        catalog70s: 'nominal70s-v1', version: 1,
        objects: { image: { kind: 'image', size: 'SS10', diameter70s: 2.8, holeExtra: 0.2, holeDiameter70s: 3 } },
      },
      options: { width: 100, height: 100, gap: 0.5, density: 100 },
    },
    width,
    height,
    rgba: [],
    region: [40, 40, 20, 20],
    scale: 1,
    offsetX: 0,
    offsetY: 0,
    size: 'SS3',
    idPrefix: 's70a-ld02-7',
    requireSmaller: true,
    previous: null,
  };
}

function drawnI() {
  const rgba = Buffer.alloc(200 * 200 * 4, 255);
  for (let row = 84; row < 116; row += 1) {
    for (let col = 96; col < 104; col += 1) rgba.fill(0, 4 * (row * 200 + col), 4 * (row * 200 + col) + 3);
  }
  return rgba;
}

test('the local detail repair runs begin, chunks and finish with the stroke engine; abort answers null', async () => {
  const big = await post('native_local_detail_begin', { jobId: 1, request: localDetailRequest(1000, 1001) });
  assert.equal(big.status, 400);
  assert.equal(JSON.parse(big.text), 'Local detail uses the existing preview, up to one million pixels.');

  const jobId = 2;
  assert.deepEqual(await post('native_local_detail_begin', { jobId, request: localDetailRequest() }),
    { status: 200, text: 'null' });
  const bytes = drawnI();
  for (let offset = 0; offset < bytes.length; offset += 65536) {
    const chunk = bytes.subarray(offset, Math.min(offset + 65536, bytes.length)).toString('base64');
    const sent = await post('native_local_detail_chunk', { jobId, offset, chunk });
    assert.equal(sent.status, 200, sent.text);
  }
  const finish = await post('native_local_detail_finish', { jobId });
  assert.equal(finish.status, 200, finish.text);
  const packet = JSON.parse(finish.text);
  assert.equal(packet.jobId, jobId);
  assert.equal(packet.algorithm, 'local-detail-l02-v1');
  assert.ok(packet.result.report.placed >= 1, JSON.stringify(packet.result.report));
  assert.deepEqual(await post('native_local_detail_abort', { jobId }), { status: 200, text: 'null' });
});

test('on START.html the Stroke-Following bridge reaches the host and joins the cancel chain', async () => {
  const { context, page, problems } = await openEditor();
  try {
    const sent = recordCommands(page, 'native_stroke');
    await page.waitForFunction(() => typeof window.QMSNativeStroke70Z === 'object');
    const outcome = await page.evaluate(async ({ mask, physical }) => {
      const bridge = window.QMSNativeStroke70Z;
      const reply = await bridge.compute(Uint8Array.from(mask), 120, 120, { ...physical, size: 'SS10' });
      window.cancelGeometryTasks();
      return {
        algorithm: reply.algorithm,
        jobId: reply.jobId,
        points: reply.points.length,
        receipts: bridge.receipts.length,
        active: bridge.activeJobs.length,
      };
    }, { mask: ringMask(), physical: PHYSICAL });
    assert.equal(outcome.algorithm, ALGORITHM);
    assert.ok(outcome.points > 0);
    assert.deepEqual([outcome.receipts, outcome.active], [1, 0]);
    assert.deepEqual(sent.map((call) => [call.name, call.args.jobId, call.args.request.detail]),
      [['native_stroke_generate', outcome.jobId, 65]]);
    const { pageErrors, consoleErrors, failedAssets, violations } = await problems();
    assert.deepEqual([pageErrors, consoleErrors, failedAssets, violations], [[], [], [], []]);
  } finally {
    await context.close();
  }
});
