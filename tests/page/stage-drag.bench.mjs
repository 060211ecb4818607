// Benchmark of the stone view's redraw while a selection is dragged: a project of 50,000 SS5 stones in
// eight colours, every stone selected and the whole selection held by the pointer on the stage of
// the editor in a 1440 × 960 window, fitted and zoomed in; one redraw is the stage's own (KVEditorStage.drawNow:
// the cached stone and ring layers, and the dashed outline of every dragged hole where the pointer
// has taken it). The anchor, in the same page, view and selection: the stage's redraw just before
// the press, with no drag. Each redraw ends with a one-pixel read-back so the canvas has really
// drawn it. Goals: fitted, a redraw while dragging within 25 × the anchor (a path and a stroke of each
// hole's outline took about 50 ×, the canvas rasterising one dashed path of them all about 37 ×;
// painted into pixels they take about 5 ×); zoomed in, within 20 × (every hole's outline, on the
// canvas or not, took about 40 ×, the holes on it stroked about 17 ×). The first round of each view
// warms the engine and is not counted. Needs the built test host.
// Run: node stage-drag.bench.mjs [rounds]
import os from 'node:os';
import { STONES, withLargeSelection } from './large-selection.mjs';
import { median } from './bench-harness.mjs';

const rounds = Number(process.argv[2] ?? 7);
const REDRAWS = 10;

await withLargeSelection('corv-stage-drag-', async (page) => {
  const redraws = (count) => page.evaluate((count) => {
    const stage = window.KVEditorStage;
    const context = stage.canvas.getContext('2d');
    const started = performance.now();
    for (let i = 0; i < count; i += 1) {
      stage.drawNow();
      context.getImageData(0, 0, 1, 1);
    }
    return (performance.now() - started) / count;
  }, count);

  // The views: fitted, and zoomed in 4 × about the middle stone, where most of the selection is off
  // the canvas and its outlines are left out.
  const VIEWS = [{ name: 'fitted', zoom: 1, goal: 25 }, { name: 'zoomed in 4 ×', zoom: 4, goal: 20 }];
  const load = os.loadavg()[0];
  console.log(`stage-drag: ${STONES} stones dragged, ${REDRAWS} redraws a round, ${rounds} rounds, load ${load.toFixed(2)}`);
  for (const view of VIEWS) {
    // The middle stone, pressed and held a few millimetres off.
    const canvas = await page.locator('#kv-stage canvas').first().boundingBox();
    const pressed = await page.evaluate(({ index, zoom }) => {
      const stage = window.KVEditorStage;
      const stone = window.QMSProjectAuthorityG139.project.stones[index];
      stage.fit();
      const fitted = stage.toScreen(stone.x, stone.y);
      stage.zoomBy(zoom, fitted.x, fitted.y);
      stage.drawNow();
      return stage.toScreen(stone.x, stone.y);
    }, { index: Math.floor(STONES / 2), zoom: view.zoom });
    const x = canvas.x + pressed.x;
    const y = canvas.y + pressed.y;
    const results = [];
    for (let round = 0; round <= rounds; round += 1) {
      const anchor = await redraws(REDRAWS);
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + 12, y + 7, { steps: 3 });
      const measured = await redraws(REDRAWS);
      // Escape drops the drag without moving a stone: every round starts from the same layout.
      await page.keyboard.press('Escape');
      await page.mouse.up();
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      if (round > 0) results.push({ measured, anchor });
    }
    const unmoved = await page.evaluate(() => window.QMSProjectAuthorityG139.status.revision);
    if (unmoved !== 0) throw new Error(`a round moved stones (revision ${unmoved})`);
    const measured = median(results.map((r) => r.measured));
    const anchor = median(results.map((r) => r.anchor));
    const ratios = results.map((r) => r.measured / r.anchor);
    console.log(`  ${view.name}`);
    console.log(`    redraw while dragging  ${measured.toFixed(2)} ms (median)`);
    console.log(`    redraw at rest         ${anchor.toFixed(2)} ms (median, anchor)`);
    console.log(`    ratio                  ${median(ratios).toFixed(3)} (median of rounds: ${ratios.map((r) => r.toFixed(2)).join(', ')}); goal ≤ ${view.goal}`);
  }
});
