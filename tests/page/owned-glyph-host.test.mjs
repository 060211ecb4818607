// The owned glyph job over the browser test host's channel: a retained mixed project opened from
// a file, new lettering "IL" begun, measured, uploaded in 65,536-byte chunks, generated and applied,
// and the project read back at the new revision.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { files, host, queueDialogs, usePageHost } from './page-harness.mjs';

const COMMAND = 'native_project_glyph_g165';
const CHUNK = 65536;

usePageHost({ browser: false, scratch: 'owned-glyph' });

const textStone = (ordinal, number) => ({
  x: 20 + 6 * ordinal, y: 180, color: 1, text65: 't65-one', textOrdinal65: ordinal, textTotal65: 3,
  textPhysical65: '[254,254,2.8,0.2,0.6,100,0,0]', homeX: 20 + 6 * ordinal, homeY: 180, generationId: 't65-one',
  anchorId: `t65-one:${ordinal}`, owner70a: 't65-one', id70a: `s70a-${number}`,
});

// 254 × 254 mm, 200 SS10 image stones in a grid at the top and one text object of three stones.
function fixture() {
  const stones = [];
  for (let i = 0; i < 200; i += 1) {
    stones.push({ x: 10 + 6 * (i % 20), y: 10 + 6 * Math.floor(i / 20), color: 0, owner70a: 'image', id70a: `s70a-${i + 1}` });
  }
  for (let k = 0; k < 3; k += 1) stones.push(textStone(k, 201 + k));
  const owner = (kind) => ({ kind, size: 'SS10', diameter70s: 2.8, holeExtra: 0.2, holeDiameter70s: 3 });
  return {
    format: 'Corvenstead70ADevelopment',
    version: 1,
    integration: { color: { mode: 'legacy', cap: 8 } },
    mixed: { version: 1, catalog70s: 'nominal70s-v1', objects: { image: owner('image'), 't65-one': owner('text') } },
    base: {
      format: 'CorvensteadDivurarozoRurade', version: 1, name: 'Glyph',
      options: { width: 254, height: 254, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100, spaceX: 0, spaceY: 0, mode: 'fill' },
      layers: [{ color: '#112233', hidden: false }, { color: '#445566', hidden: false }],
      stones,
    },
    typography: { objects: [{ id: 't65-one', text: 'One', color: '#445566' }], excluded: [] },
  };
}

async function call(name, args) {
  const response = await fetch(host.base + 'ipc/' + name, { method: 'POST', body: JSON.stringify(args) });
  return { status: response.status, reply: await response.json() };
}

// "I" (a bar) and "L" (a bar and a foot), 40 mm tall around the anchor, in text-local mm.
const INK = [
  [[-20, -11, -20, 20]],
  [[-4, 5, -20, 20], [-4, 20, 11, 20]],
];

function render(plan) {
  const { width, height } = plan;
  const scale = width / plan.options.width;
  const rgba = new Uint8Array(width * height * 4);
  for (const glyph of INK) {
    for (const [left, right, top, bottom] of glyph) {
      const px0 = Math.round((plan.spec.x + left) * scale);
      const px1 = Math.round((plan.spec.x + right) * scale);
      const py0 = Math.round((plan.spec.y + top) * scale);
      const py1 = Math.round((plan.spec.y + bottom) * scale);
      for (let y = py0; y < py1; y += 1) for (let x = px0; x < px1; x += 1) rgba[4 * (y * width + x) + 3] = 255;
    }
  }
  return rgba;
}

const box = (rects) => ({
  left: Math.min(...rects.map((r) => r[0])), right: Math.max(...rects.map((r) => r[1])),
  top: Math.min(...rects.map((r) => r[2])), bottom: Math.max(...rects.map((r) => r[3])),
});

test('new lettering from begin to apply over the channel', async () => {
  const file = path.join(files, 'glyph.qms70a');
  writeFileSync(file, JSON.stringify(fixture()));
  await queueDialogs({ path: file });
  const picked = await call('pick_file', { kind: 'project' });
  assert.equal(picked.status, 200, JSON.stringify(picked.reply));
  const opened = await call('native_project_open_g139', { grant: picked.reply.grant });
  assert.equal(opened.status, 200, JSON.stringify(opened.reply));
  const { session, revision } = opened.reply;

  const params = { text: 'IL', size: 'SS10', extra: 0.2, em: 40, x: 127, y: 150, color: '#22AA44', font: 'sansbold' };
  const begun = await call(COMMAND, { request: { operation: 'begin', session, revision, params, id: null } });
  assert.equal(begun.status, 200, JSON.stringify(begun.reply));
  const plan = begun.reply;
  assert.equal(plan.algorithm, 'owned-glyph-g165-v1');
  assert.deepEqual([plan.width, plan.height], [1524, 1524]);
  const { job } = plan;

  const boxes = [{ text: 'IL', inkHeight: 40, left: -20, right: 20, top: -20, bottom: 20 }];
  const glyphs = ['I', 'L'].map((char, k) => ({ char, line: 1, index: k + 1, box: box(INK[k]), advanceMM: 12, inkHeightMM: 40 }));
  const measured = await call(COMMAND, { request: { operation: 'metrics', job, boxes, glyphs } });
  assert.deepEqual(measured, { status: 200, reply: true });

  const rgba = render(plan);
  let chunks = 0;
  for (let offset = 0; offset < rgba.length; offset += CHUNK) {
    const chunk = Buffer.from(rgba.subarray(offset, Math.min(offset + CHUNK, rgba.length))).toString('base64');
    const sent = await call(COMMAND, { request: { operation: 'chunk', job, offset, chunk } });
    assert.deepEqual(sent, { status: 200, reply: true }, `chunk at ${offset}`);
    chunks += 1;
  }
  assert.equal(chunks, 142);

  const preview = await call(COMMAND, { request: { operation: 'generate', job } });
  assert.equal(preview.status, 200, JSON.stringify(preview.reply).slice(0, 400));
  assert.equal(preview.reply.canApply, true);
  assert.equal(preview.reply.radii.length, preview.reply.stones.length);
  const applied = await call(COMMAND, { request: { operation: 'apply', job } });
  assert.equal(applied.status, 200, JSON.stringify(applied.reply).slice(0, 400));
  assert.equal(applied.reply.revision, revision + 1);

  const read = await call('native_project_read_g139', { session, expectedRevision: revision + 1, repairInspection: false });
  assert.equal(read.status, 200, JSON.stringify(read.reply).slice(0, 400));
  assert.equal(read.reply.revision, revision + 1);
  assert.equal(JSON.parse(read.reply.documentText).typography.objects.length, 2);
  const cancelled = await call(COMMAND, { request: { operation: 'cancel', job } });
  assert.deepEqual(cancelled, { status: 200, reply: true });
});
