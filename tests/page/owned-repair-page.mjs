// What the owned Smart Repair page tests share: the repair command and the page's sentences, the
// test artwork, generated projects and the project files opened from their documents, a repair
// preview waited for, the previews a page can show and how each is made and let go, a cutting
// machine of the project's, and the repair requests the page sent.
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

// Presses a button and waits for its line and an idle session; and the previews a page can show,
// each with how it is made and let go and whether it holds work that letting it go would lose.
// `blocked` is a repair proposal the host may not apply: it opens `crowded` (from generatedProjects)
// unless that is the project shown already, and proposes over it; it moves nothing and adds one
// stone it may not apply, the project still as opened.
export function previewControls(page, crowded = null) {
  const idle = () => page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false, null, { timeout: 120000 });
  const pressAndWait = async (selector) => {
    await page.evaluate(() => window.status('', 'info'));
    await page.click(selector);
    await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '' &&
      window.QMSProjectAuthorityG139.busy === false, null, { timeout: 120000 });
  };
  let crowdedShown = null;
  const kinds = {
    generation: { preview: () => pressAndWait('#generationPreview'), member: 'generationPreview', discard: () => page.click('#generationCancel') },
    repair: { preview: () => pressAndWait('#g153Preview'), member: 'repairPreview', discard: () => page.click('#g153Cancel') },
    mixed: { preview: () => pressAndWait('#enablePreview'), member: 'mixedEditPreview', discard: () => page.click('#mixedCancel') },
    stoneEdit: { preview: async () => {
      await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0]; });
      if (!(await page.evaluate(() => document.getElementById('kv-stone-edit').open))) await page.click('#kv-stone-edit > summary');
      await page.selectOption('#stoneEditIntent', 'delete');
      await pressAndWait('#stoneEditPreview');
    }, member: 'stoneEditPreview', discard: () => page.click('#stoneEditCancel') },
    // Colours are reviewed on a mixed project: the switch is applied first and undone after.
    colour: { preview: async () => {
      await pressAndWait('#enablePreview');
      await pressAndWait('#mixedApply');
      await pressAndWait('#colorReview');
    }, member: 'colorReview', discard: async () => {
      await page.click('#colorCancel');
      await idle();
      await pressAndWait('#undo');
    } },
    blocked: { preview: async () => {
      assert.ok(crowded !== null, 'a blocked proposal needs the crowded project');
      if (crowdedShown === null || (await session(page)).status?.session !== crowdedShown) {
        crowdedShown = (await openDocument(page, 'crowded.qmsproject', crowded)).status.session;
      }
      await pressAndWait('#g153Preview');
      const shown = (await session(page)).repair;
      assert.ok(shown !== null && !shown.canApply, JSON.stringify(shown));
    }, member: 'repairPreview', held: false, discard: () => page.click('#g153Cancel') },
  };
  return { idle, pressAndWait, kinds };
}

// A machine the project takes as its own, so that the cutter plans rather than asks for one.
export const BENCH_MACHINE = {
  version: 1,
  profile: { name: 'Bench cutter — 12 × 12 mat', manufacturer: 'Bench', model: 'Twelve', materialWidth: 304.8,
    materialHeight: 304.8, usableWidth: 292.1, usableHeight: 292.1, margin: 2, operation: 'mat' },
  units: 'mm', format: 'svg', smart: true, seamsX: null, seamsY: null,
};
