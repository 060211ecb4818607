// Smart Repair of the project workspace on a design with a Scatter effect, from the page against the
// browser test host: one-colour artwork generated, Soft Halo added through Text and Effects. The
// untouched design breaks none of the repair's rules and its halo stones count as fixed; saved and
// opened again with a pocket taken out of the artwork, the preview fills the pocket, Apply commits
// one revision that leaves every halo stone where the studio laid it, Undo gives the document back
// byte for byte, and the halo stays an effect the dialog can edit. The materials list counts the
// stones of each colour.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { choose, confirmOpenIfAsked, files, queueDialogs, statusLine, usePageHost, waitForRevision, waitForStatus,
  withProjectPage } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';

usePageHost({ scratch: 'effects-repair' });

const TEXT = {
  created: 'Native empty project created. Artwork/generation integration remains guarded.',
  generated: 'Native generation applied. Undo restores the previous layout.',
  analysis: 'Native repair analysis complete: ',
  preview: 'Native repair preview: ',
  applied: 'Native repair applied. Undo restores the previous project.',
  nothing: 'Native repair preview: 0 moved, 0 added. No safe change is available to apply.',
  csv: 'Native CSV exported: ',
};
const LONG = { timeout: 180000 };

const session = (page) => page.evaluate(() => {
  const authority = window.QMSProjectAuthorityG139;
  return { status: authority.status, documentText: authority.documentText, repair: authority.repairPreview };
});
const stonesOf = (documentText) => JSON.parse(documentText).base.stones;
const haloOf = (documentText) => stonesOf(documentText).filter((stone) => stone.layerRR06 === 'layer-1');

// A new project with a dark square imported, laid out in one colour and applied; its revision.
async function oneColourArtwork(page) {
  await page.click('#new');
  await waitForStatus(page, TEXT.created);
  await queueDialogs({ path: writeImage(files, 'square.png',
    png(400, 300, (x, y) => (x >= 100 && x < 300 && y >= 50 && y < 250 ? [30, 40, 160, 255] : [0, 0, 0, 0]))) });
  await page.click('#artworkImport');
  await page.locator('#kv-status').filter({ hasText: 'Artwork imported: ' }).waitFor(LONG);
  await waitForRevision(page, 1);
  await choose(page, '#artwork-color_mode', 'single');
  await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
  const { revision } = (await session(page)).status;
  await page.click('#generationPreview');
  await page.locator('#generationApply:not([disabled])').waitFor(LONG);
  await page.click('#generationApply');
  await waitForStatus(page, TEXT.generated);
  await waitForRevision(page, revision + 1);
  return revision + 1;
}

// The Text and Effects dialog's status once its preview is ready; a failure shown instead fails.
async function effectReady(page) {
  await page.waitForFunction(() => ['success', 'error'].includes(document.getElementById('rr06-status')?.dataset.tone), null, LONG);
  const line = await page.$eval('#rr06-status', (status) => ({ text: status.textContent, tone: status.dataset.tone }));
  assert.equal(line.tone, 'success', line.text);
}

// Presses a repair button of the project workspace; the status line it ends with.
async function repair(page, button, prefix) {
  if (!(await page.evaluate(() => document.getElementById('kv-owned-repair').open))) {
    await page.click('#kv-owned-repair summary');
  }
  await page.click(button);
  await page.waitForFunction((text) => document.getElementById('kv-status').textContent.startsWith(text) ||
    document.getElementById('kv-status').dataset.tone === 'error', prefix, LONG);
  await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false, null, LONG);
  const shown = await statusLine(page);
  assert.notEqual(shown.tone, 'error', shown.text);
  return shown;
}

async function openFile(page, file) {
  const before = (await session(page)).status.session;
  await queueDialogs({ path: file });
  await page.click('#open');
  await confirmOpenIfAsked(page, before);
  await page.waitForFunction((previous) => {
    const status = window.QMSProjectAuthorityG139.status;
    return status !== null && status.session !== previous && window.QMSProjectAuthorityG139.busy === false;
  }, before, LONG);
  return session(page);
}

test('a Soft Halo design: Smart Repair fills a pocket of the artwork and keeps the halo where the studio laid it', async () => {
  await withProjectPage(async ({ page }) => {
    let revision = await oneColourArtwork(page);
    await page.click('#rr06-effects');
    await page.locator('#rr06-dialog[open]').waitFor();
    await page.selectOption('#rr06-preset', 'soft_halo');
    await effectReady(page);
    await page.click('#rr06-apply');
    await waitForRevision(page, ++revision);
    const designed = await session(page);
    const halo = haloOf(designed.documentText);
    const artwork = stonesOf(designed.documentText).filter((stone) => stone.layerRR06 === undefined);
    assert.ok(halo.length > 0 && artwork.length > 0);

    // Untouched, nothing is wrong: the halo lies off the ink by design and is held where it is.
    const analysed = await repair(page, '#g153Analyze', TEXT.analysis);
    const metrics = JSON.parse(analysed.text.slice(TEXT.analysis.length));
    assert.deepEqual({ boundary: metrics.boundaryViolations, collisions: metrics.collisions, total: metrics.total,
      fixed: metrics.protected }, { boundary: 0, collisions: 0, total: halo.length + artwork.length, fixed: halo.length });
    assert.equal((await repair(page, '#g153Preview', TEXT.preview)).text, TEXT.nothing);
    assert.equal(await page.isDisabled('#g153Apply'), true);

    // Saved, a pocket taken out of the middle of the artwork, and opened again.
    const saved = path.join(files, 'halo.qms70a');
    await queueDialogs({ path: saved });
    await page.click('#save');
    await waitForStatus(page, `Native project saved: ${saved}`);
    const document = JSON.parse(readFileSync(saved, 'utf8'));
    const mean = (key) => artwork.reduce((sum, stone) => sum + stone[key], 0) / artwork.length;
    const [cx, cy] = [mean('x'), mean('y')];
    document.base.stones = document.base.stones.filter((stone) => stone.layerRR06 !== undefined ||
      Math.hypot(stone.x - cx, stone.y - cy) > 5);
    const taken = artwork.length + halo.length - document.base.stones.length;
    assert.ok(taken > 0);
    const pocket = path.join(files, 'pocket.qms70a');
    writeFileSync(pocket, JSON.stringify(document));
    const opened = await openFile(page, pocket);
    revision = opened.status.revision;
    assert.deepEqual(haloOf(opened.documentText), halo);

    const shown = await repair(page, '#g153Preview', TEXT.preview);
    assert.match(shown.text, /^Native repair preview: 0 moved, \d+ added\. Apply commits one undoable change\.$/);
    const preview = (await session(page)).repair;
    assert.ok(preview.canApply && preview.added >= 1, shown.text);
    await page.click('#g153Apply');
    await waitForStatus(page, TEXT.applied);
    const repaired = await waitForRevision(page, revision + 1);
    assert.equal(repaired.project.stones.length, document.base.stones.length + preview.added);
    const after = await session(page);
    assert.deepEqual(haloOf(after.documentText), halo);
    assert.ok(stonesOf(after.documentText).filter((stone) => stone.repairAdded)
      .every((stone) => stone.owner70a === 'image' && stone.layerRR06 === undefined));

    // The materials list of the repaired design: each colour's stones, artwork and halo together.
    await page.click('#export');
    const csv = path.join(files, 'materials.csv');
    await queueDialogs({ path: csv });
    await page.click('#exportCSV');
    await waitForStatus(page, TEXT.csv + csv);
    await page.keyboard.press('Escape');
    const rows = readFileSync(csv, 'utf8').split('\r\n');
    assert.equal(rows[0], 'Color,Stone size,Hole diameter mm,Quantity');
    const layers = JSON.parse(after.documentText).base.layers;
    const byColour = new Map();
    for (const stone of stonesOf(after.documentText)) {
      byColour.set(layers[stone.color].color, (byColour.get(layers[stone.color].color) ?? 0) + 1);
    }
    const listed = new Map();
    for (const row of rows.slice(1)) {
      const [colour, , , quantity] = row.split(',');
      listed.set(colour, (listed.get(colour) ?? 0) + Number(quantity));
    }
    assert.deepEqual(listed, byColour);

    // Undo gives the opened document back; the halo is still an effect the dialog regenerates.
    await page.click('#undo');
    await waitForRevision(page, revision + 2);
    assert.equal((await session(page)).documentText, opened.documentText);
    await page.click('#redo');
    await waitForRevision(page, revision + 3);
    await page.click('#rr06-effects');
    await page.locator('#rr06-dialog[open]').waitFor();
    await page.selectOption('#rr06-layer', 'layer-1');
    assert.equal(await page.textContent('#rr06-title'), 'Edit effect');
    assert.equal(await page.inputValue('#rr06-preset'), 'soft_halo');
    await page.fill('#rr06-seed', '18');
    await page.locator('#rr06-seed').blur();
    await effectReady(page);
    await page.click('#rr06-apply');
    await waitForRevision(page, revision + 4);
    const regenerated = await session(page);
    assert.equal(stonesOf(regenerated.documentText).filter((stone) => stone.repairAdded).length, preview.added);
    assert.notDeepEqual(haloOf(regenerated.documentText), halo);
  });
});

// A larger design area for the effect keeps the artwork where its stones lie: the traced ink still
// holds every artwork stone, so the repair finds nothing wrong and fills a pocket as before.
test('Soft Halo on a taller design area: the artwork keeps its place, and Smart Repair fills a pocket of it', async () => {
  await withProjectPage(async ({ page }) => {
    let revision = await oneColourArtwork(page);
    const framing = (documentText) => {
      const document = JSON.parse(documentText);
      const options = (document.base ?? document).options;
      return Object.fromEntries(['width', 'height', 'scale', 'offsetX', 'offsetY'].map((key) => [key, options[key]]));
    };
    const framed = framing((await session(page)).documentText);
    await page.click('#rr06-effects');
    await page.locator('#rr06-dialog[open]').waitFor();
    await page.selectOption('#rr06-preset', 'soft_halo');
    await page.check('#rr06-expand');
    await page.fill('#rr06-expand-width', '254');
    await page.fill('#rr06-expand-height', '400');
    await page.locator('#rr06-expand-height').blur();
    await effectReady(page);
    await page.click('#rr06-apply');
    await waitForRevision(page, ++revision);
    const designed = await session(page);
    assert.deepEqual([JSON.parse(designed.documentText).base.options.width, JSON.parse(designed.documentText).base.options.height], [254, 400]);
    // The framing the larger area needs goes with the area: Undo takes both back, Redo brings both,
    // and the saved file holds it as the session does.
    await page.click('#undo');
    await waitForRevision(page, ++revision);
    assert.deepEqual(framing((await session(page)).documentText), framed);
    await page.click('#redo');
    await waitForRevision(page, ++revision);
    assert.equal((await session(page)).documentText, designed.documentText);
    const saved = path.join(files, 'taller.qms70a');
    await queueDialogs({ path: saved });
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.save()), saved);
    assert.deepEqual(framing(readFileSync(saved, 'utf8')), framing(designed.documentText));
    const analysed = await repair(page, '#g153Analyze', TEXT.analysis);
    const metrics = JSON.parse(analysed.text.slice(TEXT.analysis.length));
    assert.deepEqual([metrics.boundaryViolations, metrics.uniqueGaps, metrics.protected],
      [0, 0, haloOf(designed.documentText).length], analysed.text);

    const document = JSON.parse(designed.documentText);
    const artwork = document.base.stones.filter((stone) => stone.layerRR06 === undefined);
    const mean = (key) => artwork.reduce((sum, stone) => sum + stone[key], 0) / artwork.length;
    const [cx, cy] = [mean('x'), mean('y')];
    document.base.stones = document.base.stones.filter((stone) => stone.layerRR06 !== undefined ||
      Math.hypot(stone.x - cx, stone.y - cy) > 5);
    const pocket = path.join(files, 'taller-pocket.qms70a');
    writeFileSync(pocket, JSON.stringify(document));
    await openFile(page, pocket);
    const shown = await repair(page, '#g153Preview', TEXT.preview);
    assert.match(shown.text, /^Native repair preview: 0 moved, \d+ added\. Apply commits one undoable change\.$/);
  });
});
