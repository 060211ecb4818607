// What the Text and Effects page tests share: the dialog's sentences, the test artwork, the session
// and the status line waited for, Text Studio lettering handed on to its review, the page's applied
// events and the preview requests it sent.
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { files, queueDialogs, statusLine } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';

export const TEXT = {
  created: 'Native empty project created. Artwork/generation integration remains guarded.',
  generated: 'Native generation applied. Undo restores the previous layout.',
  canceled: 'Preview canceled. The project is unchanged.',
  editExisting: 'Change a setting or choose a layer action.',
  reviewTitle: 'Review lettering on artwork',
  standaloneCreated: 'Lettering design created as a new project. Save it to keep it.',
  studioRecolor: 'Use Text Studio to recolor individual letters; existing lettering retained.',
};

export const LONG = { timeout: 120000 };

export const artwork = () => writeImage(files, 'square.png',
  png(400, 300, (x, y) => (x >= 100 && x < 300 && y >= 50 && y < 250 ? [30, 40, 160, 255] : [0, 0, 0, 0])));

export const session = (page) => page.evaluate(() => {
  const authority = window.QMSProjectAuthorityG139;
  return { status: authority.status, document: authority.document, busy: authority.busy };
});

export async function waitForRevision(page, revision) {
  await page.waitForFunction((r) => window.QMSProjectAuthorityG139.status?.revision === r &&
    window.QMSProjectAuthorityG139.busy === false, revision, LONG);
  return session(page);
}

export async function waitForStatus(page, text) {
  await page.locator('#kv-status').filter({ hasText: text }).waitFor(LONG);
  return statusLine(page);
}

// Collects the page's "corvenstead:unified-applied" events.
export const listenForApplied = (page) => page.evaluate(() => {
  window.__unifiedApplied = [];
  document.addEventListener('corvenstead:unified-applied', (event) => window.__unifiedApplied.push(event.detail));
});
export const appliedEvents = (page) => page.evaluate(() => window.__unifiedApplied);

// A new project, and Text Studio lettering handed on from its layer editor to the review on the
// artwork, ready to be applied.
export async function studioLetteringInReview(page) {
  await page.click('#new');
  await waitForStatus(page, TEXT.created);
  await page.click('#kv-ui01-text');
  const editor = page.locator('#ts04-layer-dialog');
  await editor.locator('#ts-continue').waitFor(LONG);
  await editor.locator('#ts-continue').click();
  await page.locator('#rr06-review[open]').waitFor(LONG);
  await page.locator('#rr06-review-apply:not([disabled])').waitFor(LONG);
}

export const previewRequests = (sent) => sent.filter((call) => call.name === 'native_unified_preview').map((call) => call.args.request);

// A plain project of three stones (or `stones`), opened through the file dialog: revision 0.
const THREE_STONES = [{ x: 40, y: 40, color: 0 }, { x: 60, y: 40, color: 0 }, { x: 80, y: 40, color: 0 }];
export async function openedProject(page, { width = 120, height = 80, stones = THREE_STONES } = {}) {
  const file = path.join(files, 'seed-fixture.qmsproject');
  writeFileSync(file, JSON.stringify({ appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', name: 'Seeds',
    layers: [{ color: '#aa3300', hidden: false }], palette: [], source: null, version: 1,
    options: { bagPrice: 8, bagQty: 1440, bold: true, brightness: 0, colors: 8, contrast: 0, cropB: 0, cropL: 0, cropR: 0,
      cropT: 0, density: 100, detail: 65, diameter: 2.8, edge: 35, font: 'Arial', fontSize: 150, gap: 0.6, height,
      holeExtra: 0.2, ignoreWhite: true, invert: false, letterSpacing: 3, minFeature: 1, mode: 'fill', offsetX: 0,
      offsetY: 0, rotation: 0, scale: 100, size: 'SS10', spaceX: 0, spaceY: 0, text: 'SHINE', threshold: 220, white: 245,
      width },
    stones }));
  await queueDialogs({ path: file });
  await page.click('#open');
  await waitForStatus(page, 'Native-owned project opened.');
  return waitForRevision(page, 0);
}
