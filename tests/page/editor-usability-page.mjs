// What the editor's usability page tests share: the page's sentences, the test artwork, and a
// project with generated stones made as a person makes one.
import { createProject, files, importImage, waitForRevision, waitForStatus } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';

export const TEXT = {
  created: 'Native empty project created. Artwork/generation integration remains guarded.',
  applied: 'Native generation applied. Undo restores the previous layout.',
  gapRange: 'Native gap must be within 0.1–10',
  noProject: 'Create or open a project first.',
  stoneEditReady: 'Native stone edit preview. Apply commits one undoable change.',
  stoneEditApplied: 'Native stone edit applied. Undo restores the previous project.',
};

// 200 × 200: a dark square in the middle of transparent margins.
export const squarePng = (color = [20, 20, 20, 255]) => png(200, 200, (x, y) =>
  (x >= 40 && x < 160 && y >= 40 && y < 160 ? color : [0, 0, 0, 0]));

// A project with generated stones, as a person makes one: new, import, generate, apply.
export async function projectWithStones(page, bytes = squarePng()) {
  await createProject(page);
  await importImage(page, writeImage(files, 'square.png', bytes), 1);
  await page.click('#generationPreview');
  await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null ||
    document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 120000 });
  await page.click('#generationApply');
  await waitForStatus(page, TEXT.applied);
  return waitForRevision(page, 2);
}
