// What the stone move page tests share: the page's sentences, a project file of given stones on the
// fixture's frame opened in the editor with the move commands recorded, and where a design point is
// on the page, the stones' positions and the session's revision read back.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { files, openEditor, queueDialogs, recordCommands } from './page-harness.mjs';

export const OPENED = 'Native-owned project opened. Private supported actions only.';
export const MOVED = 'Native-owned stones moved. Undo restores the prior positions.';

const OPTIONS = {
  bagPrice: 8, bagQty: 1440, bold: true, brightness: 0, colors: 1, contrast: 0, cropB: 0, cropL: 0, cropR: 0,
  cropT: 0, density: 100, detail: 65, diameter: 4, edge: 35, font: 'Arial', fontSize: 150, gap: 1,
  height: 160, holeExtra: 2, ignoreWhite: true, invert: false, letterSpacing: 3, minFeature: 1, mode: 'fill',
  offsetX: 0, offsetY: 0, rotation: 0, scale: 100, size: 'SS10', spaceX: 0, spaceY: 0, text: 'SHINE',
  threshold: 220, white: 245, width: 200,
};

// Five stones in a row at x = 20, 50, 80, 110, 140 mm, y = 80 mm.
export const STONES = Array.from({ length: 5 }, (_, i) => ({ x: 20 + 30 * i, y: 80, color: 0, tag: i }));

let fileCounter = 0;

// A project file of `stones` on the fixture's frame, for the Open dialog to give.
export function writeProject(stones) {
  fileCounter += 1;
  const file = path.join(files, `move-${fileCounter}.qmsproject`);
  writeFileSync(file, JSON.stringify({
    appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', layers: [{ color: '#ff0000', hidden: false }],
    name: 'Move fixture', options: OPTIONS, palette: [], source: null, stones, version: 1,
  }));
  return file;
}

export async function withProject(body, stones = STONES) {
  const editor = await openEditor();
  const { page } = editor;
  const sent = recordCommands(page, 'native_project_move_g141');
  try {
    await queueDialogs({ path: writeProject(stones) });
    await page.click('#open');
    await page.locator('#kv-status').filter({ hasText: OPENED }).waitFor();
    await page.waitForFunction(() => window.KVEditorStage.view.width > 0);
    await page.evaluate(() => window.KVEditorStage.drawNow());
    const operations = () => sent.map((call) => call.args.request.operation);
    await body({ page, sent, operations });
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
}

// Page coordinates of a design point.
export async function pageOf(page, x, y) {
  const box = await page.locator('#kv-stage-canvas').boundingBox();
  const at = await page.evaluate(([px, py]) => window.KVEditorStage.toScreen(px, py), [x, y]);
  return { x: box.x + at.x, y: box.y + at.y };
}

export const stonesAt = (page) => page.evaluate(() => window.QMSProjectAuthorityG139.project.stones.map((s) => [s.x, s.y]));
export const revision = (page) => page.evaluate(() => window.QMSProjectAuthorityG139.status.revision);
