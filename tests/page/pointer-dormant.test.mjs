// The pointer-editing bridges on START.html against the browser test host: this page edits through
// the project session, so the drop bridge, the drop hint and the edit bridge are published but hook
// nothing. A person's select, delete, undo and SVG export send the very same host commands with the
// three scripts as with the scripts served empty, and never a drop, edit or mixed-size command.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { files, openEditor, queueDialogs, recordCommands, usePageHost } from './page-harness.mjs';

usePageHost({ scratch: 'pointer-dormant' });

const SCRIPTS = ['native-drop70z.js', 'touch-drop.js', 'native-edit70z.js'];
const OPENED = 'Native-owned project opened. Private supported actions only.';

// Three stones in a row on a 200 × 160 mm frame.
function projectFile(name) {
  const file = path.join(files, name);
  writeFileSync(file, JSON.stringify({
    appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', name: 'Pointer fixture', palette: [], source: null, version: 1,
    layers: [{ color: '#ff0000', hidden: false }],
    options: {
      bagPrice: 8, bagQty: 1440, bold: true, brightness: 0, colors: 1, contrast: 0, cropB: 0, cropL: 0, cropR: 0, cropT: 0,
      density: 100, detail: 65, diameter: 4, edge: 35, font: 'Arial', fontSize: 150, gap: 1, height: 160, holeExtra: 2,
      ignoreWhite: true, invert: false, letterSpacing: 3, minFeature: 1, mode: 'fill', offsetX: 0, offsetY: 0, rotation: 0,
      scale: 100, size: 'SS10', spaceX: 0, spaceY: 0, text: 'SHINE', threshold: 220, white: 245, width: 200,
    },
    stones: [50, 100, 150].map((x, tag) => ({ x, y: 80, color: 0, homeX: x, homeY: 80, tag })),
  }));
  return file;
}

const stoneCount = (page) => page.evaluate(() => window.QMSProjectAuthorityG139.project.stones.length);

// Opens the fixture, selects and deletes the middle stone, undoes, and exports an SVG; returns the
// commands sent and which bridges the page published.
async function walk(withBridges, run) {
  const editor = await openEditor({
    beforeLoad: withBridges ? undefined : async (page) => {
      for (const name of SCRIPTS) {
        await page.route(`**/assets/${name}`, (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: '' }));
      }
    },
  });
  const { page } = editor;
  const sent = recordCommands(page, 'native_');
  try {
    const published = await page.evaluate(() => ({
      drop: typeof window.QMSNativeDrop70Z, edit: typeof window.QMSNativeEdit70Z, hint: typeof window.KVDropHint,
      hooked: [window.QMSNativeDrop70Z?.hooked, window.QMSNativeEdit70Z?.hooked, window.KVDropHint?.installed],
    }));
    await queueDialogs({ path: projectFile(`pointer-${run}.qmsproject`) });
    await page.click('#open');
    await page.locator('#kv-status').filter({ hasText: OPENED }).waitFor();
    await page.waitForFunction(() => window.KVEditorStage.view.width > 0);

    const middle = await page.evaluate(() => window.KVEditorStage.toScreen(100, 80));
    await page.locator('#kv-stage-canvas').click({ position: middle });
    assert.deepEqual(await page.evaluate(() => window.KVEditorStage.selection), [1]);
    await page.keyboard.press('Delete');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.project.stones.length === 2);
    await page.click('#undo');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.project.stones.length === 3 &&
      !window.QMSProjectAuthorityG139.busy);
    assert.equal(await stoneCount(page), 3);

    // The SVG goes through the session's export here, not through the cutting-machine check.
    await page.evaluate(() => { window.KVExportPanel.interceptSVG = null; });
    await queueDialogs({ path: path.join(files, `pointer-${run}.svg`) });
    await page.click('#export');
    await page.locator('#kv-export[open]').waitFor();
    await page.click('#exportSVG');
    await page.locator('#kv-status').filter({ hasText: 'Native SVG exported: ' }).waitFor();

    const { pageErrors, consoleErrors, failedAssets, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, failedAssets, violations },
      { pageErrors: [], consoleErrors: [], failedAssets: [], violations: [] });
    return { sent, published };
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
}

// What the session was asked to do: the edits and the export formats, in order.
const sessionWork = (sent) => sent
  .filter((call) => call.name === 'native_project_edit_g139' || call.name === 'native_project_export_g150')
  .map((call) => (call.name === 'native_project_edit_g139' ? call.args.edit : call.args.request.format));

test('on START.html the pointer bridges stay dormant: the session commands are the same as without them', async () => {
  const withBridges = await walk(true, 'with');
  const without = await walk(false, 'without');

  assert.deepEqual(withBridges.published, { drop: 'object', edit: 'object', hint: 'object', hooked: [false, false, false] });
  assert.deepEqual(without.published, { drop: 'undefined', edit: 'undefined', hint: 'undefined', hooked: [undefined, undefined, undefined] });

  const bridgeCommands = withBridges.sent.map((call) => call.name)
    .filter((name) => /^native_(drop|edit)_/.test(name) || name === 'native_radius_run');
  assert.deepEqual(bridgeCommands, []);
  assert.deepEqual(sessionWork(withBridges.sent), [{ action: 'delete', selected: [1] }, { action: 'undo' }, 'svg']);
  assert.deepEqual(sessionWork(withBridges.sent), sessionWork(without.sent));
  assert.deepEqual(withBridges.sent.map((call) => call.name), without.sent.map((call) => call.name));
});
