// The stone view's cached layers against the browser test host: a pan by whole pixels moves the
// painted stones and selection rings and paints only the uncovered edges, and the picture must be
// the one a whole repaint at the same view gives, pixel for pixel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { files, openEditor, queueDialogs, usePageHost } from './page-harness.mjs';

const OPENED = 'Native-owned project opened. Private supported actions only.';

usePageHost({ scratch: 'stage-redraw' });

// A block of touching stones in three colours (one of them hidden), some protected from repair so
// that they wear their mark, over a frame larger than the block.
function fixture() {
  const layers = ['#d62828', '#287b91', '#d4af37'].map((color, i) => ({ color, hidden: i === 2 }));
  const stones = [];
  for (let row = 0; row < 12; row += 1) {
    for (let column = 0; column < 16; column += 1) {
      stones.push({ x: 10 + 6.1 * column, y: 12 + 6.1 * row, color: (row + 2 * column) % 3,
        ...((row * 16 + column) % 5 === 0 ? { repairProtected: true } : {}) });
    }
  }
  return JSON.stringify({
    appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', name: 'Stage redraw', palette: [], source: null, version: 1,
    layers, stones,
    options: { width: 120, height: 90, size: 'SS20', gap: 0.3, mode: 'fill', density: 100, diameter: 5, holeExtra: 0.6, spaceX: 0, spaceY: 0 },
  });
}

async function withFixture(body) {
  const editor = await openEditor({ viewport: { width: 900, height: 700 } });
  try {
    const file = path.join(files, 'stage-redraw.qmsproject');
    writeFileSync(file, fixture());
    await queueDialogs({ path: file });
    await editor.page.click('#open');
    await editor.page.locator('#kv-status').filter({ hasText: OPENED }).waitFor();
    await editor.page.waitForFunction(() => window.KVEditorStage.view.width > 0);
    await body(editor);
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await editor.page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
}

test('a pan by whole pixels shows the stones, marks and selection rings a whole repaint shows', async () => {
  await withFixture(async ({ page }) => {
    // Every other stone selected, so rings and bare stones meet at the edges a pan uncovers.
    await page.evaluate(() => {
      const stage = window.KVEditorStage;
      stage.select(window.QMSProjectAuthorityG139.project.stones.map((_, i) => i).filter((i) => i % 2 === 0));
      stage.setView(6.5, 40.25, 30.5);
      stage.drawNow();
    });
    // Small and large moves each way, one past the canvas, and one of part of a pixel.
    const pans = [[5, 3], [-17, 0], [0, -40], [333, 251], [-2000, 7], [12.5, 0], [-1, -1]];
    for (const [dx, dy] of pans) {
      const differing = await page.evaluate(([dx, dy]) => {
        const stage = window.KVEditorStage;
        const context = stage.canvas.getContext('2d');
        const shot = () => {
          stage.drawNow();
          return context.getImageData(0, 0, stage.canvas.width, stage.canvas.height).data;
        };
        const { zoom, panX, panY } = stage.view;
        stage.setView(zoom, panX + dx, panY + dy);
        const panned = shot();
        // Another zoom and back again: both layers are painted whole at the same view.
        stage.setView(zoom * 2, panX + dx, panY + dy);
        shot();
        stage.setView(zoom, panX + dx, panY + dy);
        const whole = shot();
        let count = 0;
        for (let i = 0; i < whole.length; i += 1) if (panned[i] !== whole[i]) count += 1;
        return count;
      }, [dx, dy]);
      assert.equal(differing, 0, `a pan by (${dx}, ${dy})`);
    }
    // The picture is not blank: stones, rings and the frame are on it.
    const colours = await page.evaluate(() => {
      const stage = window.KVEditorStage;
      stage.fit();
      stage.drawNow();
      const data = stage.canvas.getContext('2d').getImageData(0, 0, stage.canvas.width, stage.canvas.height).data;
      const seen = new Set();
      for (let i = 0; i < data.length; i += 4) seen.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
      return ['#d62828', '#287b91', '#ffffff', '#1d1430', '#ffd43b'].map((hex) => seen.has(parseInt(hex.slice(1), 16)));
    });
    assert.deepEqual(colours, [true, true, true, true, true]);
  });
});
