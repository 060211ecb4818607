// The whole road a person takes, from the page against the browser test host's real commands: a new
// project, an imported picture, a generated and applied layout, and the cutting files written through
// the export panel — PNG and CSV through the host's export, the SVG checked against the machine the
// panel offers first and saved as one verified template.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { files, openEditor, queueDialogs, recordCommands, usePageHost } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';

usePageHost({ scratch: 'road' });

const TEXT = {
  created: 'Native empty project created. Artwork/generation integration remains guarded.',
  applied: 'Native generation applied. Undo restores the previous layout.',
};

// 400 × 300: a red disc and a blue bar on white paper.
const artwork = () => writeImage(files, 'road.png', png(400, 300, (x, y) => {
  if ((x - 120) ** 2 + (y - 150) ** 2 < 80 ** 2) return [200, 30, 40, 255];
  if (x >= 240 && x < 360 && y >= 100 && y < 200) return [30, 40, 170, 255];
  return [255, 255, 255, 255];
}));

const status = (page) => page.evaluate(() => {
  const line = document.getElementById('kv-status');
  return { text: line.textContent, tone: line.dataset.tone };
});

// Waits for `pattern` in the status line; any error shown first fails with its text.
async function waitForStatus(page, pattern) {
  await page.waitForFunction((source) => {
    const line = document.getElementById('kv-status');
    return new RegExp(source).test(line.textContent) || line.dataset.tone === 'error';
  }, pattern.source, { timeout: 180000 });
  const shown = await status(page);
  assert.match(shown.text, pattern, `status: ${shown.text}`);
  return shown;
}

async function exportThroughPanel(page, button, target) {
  await queueDialogs({ path: target });
  await page.click('#export');
  await page.locator('#kv-export[open]').waitFor();
  await page.click(button);
}

// The generation previewed and applied from the panel; the project after.
async function previewAndApply(page) {
  await page.click('#generationPreview');
  await page.waitForFunction(() => /\d+ stones?/.test(document.getElementById('generation-note').textContent) ||
    document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 180000 });
  assert.notEqual((await status(page)).tone, 'error', (await status(page)).text);
  await page.click('#generationApply');
  await waitForStatus(page, /^Native generation applied\. /);
  return page.evaluate(() => window.QMSProjectAuthorityG139.project);
}

test('new project, import, generate, apply, then PNG, CSV and SVG files from the export panel', async () => {
  const editor = await openEditor();
  const { page } = editor;
  const sent = recordCommands(page, 'native_');
  try {
    await page.click('#new');
    await waitForStatus(page, new RegExp(TEXT.created.replace(/\./g, '\\.')));

    await queueDialogs({ path: artwork() });
    await page.click('#artworkImport');
    await waitForStatus(page, /^Artwork imported: /);

    const project = await previewAndApply(page);
    assert.ok(project.stones.length > 20, `${project.stones.length} stones`);

    const pngFile = path.join(files, 'road-layout');
    await exportThroughPanel(page, '#exportPNG', pngFile);
    const pngShown = await waitForStatus(page, /^Native PNG exported: /);
    const pngPath = pngShown.text.slice('Native PNG exported: '.length);
    assert.ok(existsSync(pngPath), pngPath);
    assert.deepEqual([...readFileSync(pngPath).subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10]);
    await page.click('#exportClose');

    const csvFile = path.join(files, 'road-stones');
    await exportThroughPanel(page, '#exportCSV', csvFile);
    const csvShown = await waitForStatus(page, /^Native CSV exported: /);
    const csv = readFileSync(csvShown.text.slice('Native CSV exported: '.length), 'utf8');
    const quantities = csv.split('\r\n').slice(1).map((row) => Number(row.split(',')[4]));
    assert.equal(quantities.reduce((a, b) => a + b, 0), project.stones.length);
    await page.click('#exportClose');

    const svgFile = path.join(files, 'road-holes.svg');
    await exportThroughPanel(page, '#exportSVG', svgFile);
    const svgShown = await waitForStatus(page, /^Export saved: /);
    assert.equal(await page.locator('#kv-cutter[open]').count(), 0);
    const svg = readFileSync(svgShown.text.slice('Export saved: '.length), 'utf8');
    assert.equal((svg.match(/<circle\b/g) || []).length, project.stones.length);
    const checked = sent.filter((call) => call.name === 'native_cutter_plan').map((call) => call.args.request.profile.name);
    assert.deepEqual(checked, ['Cricut Maker — 12 × 12 mat', 'Cricut Maker — 12 × 12 mat']);

    const exports = sent.filter((call) => call.name === 'native_project_export_g150').map((call) => call.args.request.format);
    assert.deepEqual(exports, ['png', 'csv']);
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
});

// A 16 × 16 icon blown up over a 254 mm design: every source pixel covers about 62 raster pixels,
// so a smoothed drawing would ring the square with a band of green-to-white blends some 15 mm wide.
test('a small one-colour icon is laid out in its one colour, with no blends round its edges', async () => {
  const editor = await openEditor();
  const { page } = editor;
  try {
    await page.click('#new');
    await waitForStatus(page, new RegExp(TEXT.created.replace(/\./g, '\\.')));
    const icon = writeImage(files, 'icon.png', png(16, 16, (x, y) =>
      (x >= 4 && x < 12 && y >= 4 && y < 12 ? [0, 120, 0, 255] : [255, 255, 255, 255])));
    await queueDialogs({ path: icon });
    await page.click('#artworkImport');
    await waitForStatus(page, /^Artwork imported: /);

    // What the generation is given: the framed raster holds the icon's two colours and nothing between.
    const shades = await page.evaluate(async () => {
      const image = new Image();
      image.src = window.QMSProjectAuthorityG139.project.source.data;
      await image.decode();
      const canvas = window.KVSourceFrame.render(image, window.QMSProjectAuthorityG139.project.options);
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      const seen = new Set();
      for (let i = 0; i < data.length; i += 4) if (data[i + 3] > 0) seen.add(`${data[i]},${data[i + 1]},${data[i + 2]}`);
      return [...seen].sort();
    });
    assert.deepEqual(shades, ['0,120,0', '255,255,255']);

    const project = await previewAndApply(page);
    assert.equal(project.layers.length, 1, JSON.stringify(project.layers));
    assert.ok(project.stones.length > 100 && project.stones.every((stone) => stone.color === 0), `${project.stones.length} stones`);
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
});
