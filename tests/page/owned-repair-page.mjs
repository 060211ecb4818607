// What the owned Smart Repair page tests share: the repair command and the page's sentences, the
// test artwork, generated projects and the project files opened from their documents, a repair
// preview waited for, and the repair requests the page sent.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { confirmOpenIfAsked, files, queueDialogs, statusLine, waitForStatus, waitForRevision,
  withProjectPage as withSharedProjectPage } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';

export const COMMAND = 'native_project_repair_g153';

export const TEXT = {
  created: 'Native empty project created. Artwork/generation integration remains guarded.',
  opened: 'Native-owned project opened. Private supported actions only.',
  recovered: 'The open project was recovered after the page restarted. Save it to keep your changes.',
  analysis: 'Native repair analysis complete: ',
  preview: 'Native repair preview: ',
  identity: 'Native repair identity mismatch.',
  response: 'Invalid native repair response.',
  invalidPreview: 'Invalid native repair preview.',
  applied: 'Native repair applied. Undo restores the previous project.',
};

export const withProjectPage = (body) => withSharedProjectPage(body, 'native_project_');

// 400 × 300: a dark blue square on a transparent ground.
export const squarePng = () => png(400, 300, (x, y) => (x >= 100 && x < 300 && y >= 50 && y < 250 ? [30, 40, 160, 255] : [0, 0, 0, 0]));

export const session = (page) => page.evaluate(() => {
  const s = window.QMSProjectAuthorityG139;
  return { status: s.status, documentText: s.documentText, repair: s.repairPreview };
});

// Opens `document` (an object) as a project file through "Project workspace"; the mirror after.
export async function openDocument(page, name, document) {
  const file = path.join(files, name);
  writeFileSync(file, JSON.stringify(document));
  const before = await page.evaluate(() => window.QMSProjectAuthorityG139.status?.session ?? null);
  await queueDialogs({ path: file });
  await page.click('#open');
  await confirmOpenIfAsked(page, before);
  await page.waitForFunction((previous) => {
    const status = window.QMSProjectAuthorityG139.status;
    return status !== null && status.session !== previous && window.QMSProjectAuthorityG139.busy === false;
  }, before, { timeout: 180000 });
  // The repair controls fold under their heading until opened.
  if (!(await page.evaluate(() => document.getElementById('kv-owned-repair').open))) {
    await page.click('#kv-owned-repair summary');
  }
  return session(page);
}

// A new project with the image at `file` imported and a layout generated and applied (revision 2);
// its document.
export async function generatedFrom(page, file) {
  await page.click('#new');
  await waitForStatus(page, TEXT.created);
  await queueDialogs({ path: file });
  await page.click('#artworkImport');
  await page.locator('#kv-status').filter({ hasText: 'Artwork imported: ' }).waitFor();
  await waitForRevision(page, 1);
  await page.click('#generationPreview');
  await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null ||
    document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 120000 });
  const generated = await statusLine(page);
  assert.notEqual(generated.tone, 'error', generated.text);
  await page.click('#generationApply');
  await waitForRevision(page, 2);
  return JSON.parse((await session(page)).documentText);
}

// A generated project: new, the square imported, a layout generated and applied. Its document twice:
// with gaps (the neighbours of one stone in the middle taken away) and, beside that, with the stone
// pushed 1 mm towards its one remaining neighbour so that their holes overlap.
export async function generatedProjects(page) {
  const document = await generatedFrom(page, writeImage(files, 'square.png', squarePng()));
  const stones = document.stones;
  assert.ok(stones.length > 2);
  const mean = (key) => stones.reduce((sum, s) => sum + s[key], 0) / stones.length;
  const from = (p) => (s) => Math.hypot(s.x - p.x, s.y - p.y);
  const closest = (list, p) => list.reduce((best, s) => (from(p)(s) < from(p)(best) ? s : best));
  const middle = closest(stones, { x: mean('x'), y: mean('y') });
  const near = closest(stones.filter((s) => s !== middle), middle);
  const gaps = { ...document, stones: stones.filter((s) => s === near || s === middle || from(near)(s) > 4.5) };
  const d = from(middle)(near);
  const at = (a, b) => Math.round((a + (b - a) * (d - 1) / d) * 10000) / 10000;
  const pushed = { ...near, x: at(middle.x, near.x), y: at(middle.y, near.y) };
  // A stone away from its recorded home counts as placed by hand: the push moves the home too.
  if ('homeX' in pushed) pushed.homeX = pushed.x;
  if ('homeY' in pushed) pushed.homeY = pushed.y;
  const crowded = { ...gaps, stones: gaps.stones.map((s) => (s === near ? pushed : s)) };
  return { gaps, crowded };
}

// The preview, or the failure the page reports instead.
export async function waitForRepair(page, text) {
  await page.waitForFunction((t) => document.getElementById('kv-status').textContent.startsWith(t) ||
    document.getElementById('kv-status').dataset.tone === 'error', text, { timeout: 120000 });
  const shown = await statusLine(page);
  assert.notEqual(shown.tone, 'error', shown.text);
  return shown;
}

export const repairRequests = (sent) => sent.filter((call) => call.name === COMMAND).map((call) => call.args.request);
