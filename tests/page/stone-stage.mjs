// What the stone view's page tests share: project files written to the scratch folder and opened
// through the page's Open button, the editor with every edit it sends recorded, the canvas read back
// pixel by pixel and driven with the mouse.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { files, openEditor, queueDialogs } from './page-harness.mjs';

const OPENED = 'Native-owned project opened. Private supported actions only.';

// The physical settings of a new project; fixtures override what they need.
const OPTIONS = {
  bagPrice: 8, bagQty: 1440, bold: true, brightness: 0, colors: 1, contrast: 0, cropB: 0, cropL: 0, cropR: 0,
  cropT: 0, density: 100, detail: 65, diameter: 2.8, edge: 35, font: 'Arial', fontSize: 150, gap: 0.6,
  height: 254, holeExtra: 0.2, ignoreWhite: true, invert: false, letterSpacing: 3, minFeature: 1, mode: 'fill',
  offsetX: 0, offsetY: 0, rotation: 0, scale: 100, size: 'SS10', spaceX: 0, spaceY: 0, text: 'SHINE',
  threshold: 220, white: 245, width: 254,
};

function projectText({ stones, layers, options = {}, source = null }) {
  return JSON.stringify({
    appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', layers, name: 'Stage fixture',
    options: { ...OPTIONS, ...options }, palette: [], source, stones, version: 1,
  });
}

// A mixed-size project file in the scratch folder: `count` SS10 image stones along the top of a
// 254 × 254 mm frame, the rest of it left for lettering the host lays there.
export function writeMixedImageProject(name, count) {
  const file = path.join(files, name);
  writeFileSync(file, JSON.stringify({
    format: 'Corvenstead70ADevelopment', version: 1, integration: { color: { mode: 'legacy', cap: 8 } },
    mixed: { version: 1, catalog70s: 'nominal70s-v1',
      objects: { image: { kind: 'image', size: 'SS10', diameter70s: 2.8, holeExtra: 0.2, holeDiameter70s: 3.0 } } },
    base: { format: 'CorvensteadDivurarozoRurade', version: 1, name: 'Lettering',
      options: { width: 254, height: 254, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100, spaceX: 0, spaceY: 0, mode: 'fill' },
      layers: [{ color: '#112233', hidden: false }],
      stones: Array.from({ length: count }, (_, i) => ({ x: 20 + 6 * i, y: 15, color: 0, owner70a: 'image', id70a: `s70a-${i + 1}` })) },
    typography: { objects: [], excluded: [] },
  }));
  return file;
}

// Large discs and holes, so that pixels a few screen pixels from a centre are clearly inside.
export const BIG = { width: 200, height: 160, diameter: 4, holeExtra: 2, gap: 1 };
export const RED = '#ff0000';
export const BLUE = '#0000ff';

// Five stones in a row at x = 20, 50, 80, 110, 140 mm; `tag` tells them apart after a delete.
export const rowOfFive = (extra = () => ({})) => Array.from({ length: 5 }, (_, i) => ({ x: 20 + 30 * i, y: 80, color: 0, tag: i, ...extra(i) }));

let fileCounter = 0;

function recordEdits(page) {
  const sent = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/ipc/native_project_edit_g139') sent.push(JSON.parse(request.postData()).edit);
  });
  return sent;
}

export async function withStage(body) {
  const editor = await openEditor();
  const edits = recordEdits(editor.page);
  try {
    await body({ ...editor, edits });
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await editor.page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
}

// Writes the project, opens it through the page's own Open button and waits for its first frame.
export async function openProject(page, fixture) {
  fileCounter += 1;
  const file = path.join(files, `stage-${fileCounter}.qmsproject`);
  writeFileSync(file, projectText(fixture));
  await page.evaluate(() => window.status('', 'info'));
  await queueDialogs({ path: file });
  await page.click('#open');
  await page.locator('#kv-status').filter({ hasText: OPENED }).waitFor();
  await page.waitForFunction(() => window.KVEditorStage.view.width > 0);
  await page.evaluate(() => window.KVEditorStage.drawNow());
}

export const stoneCount = (page) => page.evaluate(() => window.QMSProjectAuthorityG139.project.stones.length);
export const tags = (page) => page.evaluate(() => window.QMSProjectAuthorityG139.project.stones.map((stone) => stone.tag));
export const selection = (page) => page.evaluate(() => window.KVEditorStage.selection);

// Canvas coordinates (CSS pixels) of a design point.
export const screenOf = (page, x, y) => page.evaluate(([px, py]) => window.KVEditorStage.toScreen(px, py), [x, y]);

export async function clickCanvas(page, point, modifiers = []) {
  await page.locator('#kv-stage-canvas').click({ position: point, modifiers });
}

// `hold`: a modifier key held down through the drag.
export async function dragCanvas(page, from, to, { hold = null } = {}) {
  const box = await page.locator('#kv-stage-canvas').boundingBox();
  if (hold !== null) await page.keyboard.down(hold);
  await page.mouse.move(box.x + from.x, box.y + from.y);
  await page.mouse.down();
  await page.mouse.move(box.x + (from.x + to.x) / 2, box.y + (from.y + to.y) / 2, { steps: 4 });
  await page.mouse.move(box.x + to.x, box.y + to.y, { steps: 4 });
  await page.mouse.up();
  if (hold !== null) await page.keyboard.up(hold);
}

// An edit the page sent, once its reply has been loaded (or refused).
export async function settle(page) {
  await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
}
