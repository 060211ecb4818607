// What the lettering dialog's page tests share: a retained mixed project written to the scratch
// folder and opened through the host's file dialog, the dialog's fields filled, a preview made, and
// the lettering job's calls the page sent.
import path from 'node:path';
import { writeFileSync } from 'node:fs';
import { files, queueDialogs } from './page-harness.mjs';

export const GLYPH = 'native_project_glyph_g165';
export const OPENED = 'Native-owned project opened. Private supported actions only.';

// A retained mixed project over a 254 × 254 mm frame: a row of SS10 image stones along the top and no
// lettering yet.
export function mixedProject() {
  const stones = [];
  for (let i = 0; i < 10; i += 1) stones.push({ x: 20 + 6 * i, y: 15, color: 0, owner70a: 'image', id70a: `s70a-${i + 1}` });
  return {
    format: 'Corvenstead70ADevelopment',
    version: 1,
    integration: { color: { mode: 'legacy', cap: 8 } },
    mixed: { version: 1, catalog70s: 'nominal70s-v1',
      objects: { image: { kind: 'image', size: 'SS10', diameter70s: 2.8, holeExtra: 0.2, holeDiameter70s: 3.0 } } },
    base: {
      format: 'CorvensteadDivurarozoRurade',
      version: 1,
      name: 'Lettering',
      options: { width: 254, height: 254, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100, spaceX: 0, spaceY: 0, mode: 'fill' },
      layers: [{ color: '#112233', hidden: false }],
      stones,
    },
    typography: { objects: [], excluded: [] },
  };
}

let fileCounter = 0;
export async function openProject(page, project) {
  fileCounter += 1;
  const file = path.join(files, `glyph-${fileCounter}.qms70a`);
  writeFileSync(file, JSON.stringify(project));
  await queueDialogs({ path: file });
  await page.click('#open');
  await page.locator('#kv-status').filter({ hasText: OPENED }).waitFor();
}

// The dialog opened, and its fields set: text, font and any others by their id suffix.
export async function fillDialog(page, { text, font = 'sans', ...fields }) {
  if (!(await page.evaluate(() => document.getElementById('kv-lettering').open))) await page.click('#kv-lettering > summary');
  await page.fill('#letteringText', text);
  await page.selectOption('#letteringFont', font);
  for (const [name, value] of Object.entries(fields)) {
    const id = `#lettering${name[0].toUpperCase()}${name.slice(1)}`;
    if (await page.evaluate((selector) => document.querySelector(selector).tagName === 'SELECT', id)) await page.selectOption(id, value);
    else await page.fill(id, String(value));
  }
}

export const glyphCalls = (sent) => sent.filter((call) => call.name === GLYPH).map((call) => call.args.request);
export const operations = (sent) => glyphCalls(sent).map((request) => request.operation);
export const heldPreview = (page) => page.evaluate(() => window.QMSProjectAuthorityG139.generationPreview);

// Previews the lettering the dialog holds and waits for the held preview (or a failure).
export async function previewLettering(page) {
  await page.click('#letteringPreview');
  await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false &&
    (window.QMSProjectAuthorityG139.generationPreview !== null || document.getElementById('kv-status').dataset.tone === 'error'));
  return heldPreview(page);
}
