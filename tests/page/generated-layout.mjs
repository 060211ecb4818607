// What the page tests that start from generated artwork share: the artwork (a red disc and a blue
// bar on white paper), the status line waited for by pattern, a new project with artwork imported,
// and a generation previewed and applied from the artwork panel.
import assert from 'node:assert/strict';
import { files, queueDialogs } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';

const LONG = { timeout: 180000 };

// 400 × 300: a red disc and a blue bar on white paper, written to the scratch folder as `name`.
export const discAndBar = (name) => writeImage(files, name, png(400, 300, (x, y) => {
  if ((x - 120) ** 2 + (y - 150) ** 2 < 80 ** 2) return [200, 30, 40, 255];
  if (x >= 240 && x < 360 && y >= 100 && y < 200) return [30, 40, 170, 255];
  return [255, 255, 255, 255];
}));

export const statusOf = (page) => page.evaluate(() => {
  const line = document.getElementById('kv-status');
  return { text: line.textContent, tone: line.dataset.tone };
});

// Waits for `pattern` in the status line; any error shown first fails with its text.
export async function statusMatching(page, pattern) {
  await page.waitForFunction((source) => {
    const line = document.getElementById('kv-status');
    return new RegExp(source).test(line.textContent) || line.dataset.tone === 'error';
  }, pattern.source, LONG);
  const shown = await statusOf(page);
  assert.match(shown.text, pattern, `status: ${shown.text}`);
  return shown;
}

// A new project with `file` imported as its artwork.
export async function newProjectWithArtwork(page, file) {
  await page.click('#new');
  await statusMatching(page, /^Native empty project created\. /);
  await queueDialogs({ path: file });
  await page.click('#artworkImport');
  await statusMatching(page, /^Artwork imported: /);
}

// The generation previewed and applied from the panel; the project after.
export async function previewAndApply(page) {
  await page.click('#generationPreview');
  await page.waitForFunction(() => /\d+ stones?/.test(document.getElementById('generation-note').textContent) ||
    document.getElementById('kv-status').dataset.tone === 'error', null, LONG);
  assert.notEqual((await statusOf(page)).tone, 'error', (await statusOf(page)).text);
  await page.click('#generationApply');
  await statusMatching(page, /^Native generation applied\. /);
  return page.evaluate(() => window.QMSProjectAuthorityG139.project);
}

// The open layout switched to mixed stones, then each [size, stone indices] of `sized` given its
// size by selection, one after another.
export async function applyStoneSizes(page, sized) {
  await page.click('#enablePreview');
  await statusMatching(page, /^Native activation preview: /);
  await page.click('#mixedApply');
  await statusMatching(page, /^Native mixed activation applied\./);
  for (const [size, picked] of sized) {
    await page.evaluate((selection) => { window.QMSProjectAuthorityG139.selection = selection; }, picked);
    await page.selectOption('#sizeTarget', size);
    await page.click('#sizesPreview');
    await statusMatching(page, /^Native size preview: /);
    await page.click('#mixedApply');
    await statusMatching(page, /^Native selected size applied\./);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
  }
}
