// Benchmark of the stone view's redraw at fit zoom with nothing selected: the project of
// large-selection.mjs (50,000 SS5 stones in eight colours, fitted in a 1440 × 960 window), the
// selection let go again. The anchor, in the same page and view: the bare loop of one arc and one
// fill a stone, nothing culled or batched, which is what drawing the stones at all costs. Each frame
// ends with a one-pixel read-back so the canvas has really drawn it. Goal: the stage's redraw within
// 1.5 × the bare loop. The first round warms the engine and is not counted. Needs the built test host.
// Run: node stage-redraw.bench.mjs [rounds]
import os from 'node:os';
import { STONES, withLargeSelection } from './large-selection.mjs';
import { median } from './bench-harness.mjs';

const rounds = Number(process.argv[2] ?? 7);
const FRAMES = 10;

await withLargeSelection('corv-stage-redraw-', async (page) => {
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.QMSProjectAuthorityG139.selection.length === 0);

  // Milliseconds a frame of `kind`: 'stage' is the stage's own redraw, 'bare' the anchor's loop.
  const frames = (kind, count) => page.evaluate(({ kind, count }) => {
    const stage = window.KVEditorStage;
    const context = stage.canvas.getContext('2d');
    const project = window.QMSProjectAuthorityG139.project;
    const colours = project.layers.map((layer) => layer.color);
    const radius = project.options.diameter / 2;
    const { zoom, panX, panY, ratio } = stage.view;
    const bare = () => {
      context.setTransform(zoom * ratio, 0, 0, zoom * ratio, panX * ratio, panY * ratio);
      for (const stone of project.stones) {
        context.fillStyle = colours[stone.color];
        context.beginPath();
        context.arc(stone.x, stone.y, radius, 0, Math.PI * 2);
        context.fill();
      }
    };
    // The stage keeps what it painted while the view stays; a view a hair's breadth away, back and
    // forth, makes every frame a fresh paint of every stone at (all but) the fit zoom.
    const fresh = (i) => {
      stage.setView(zoom * (i % 2 === 0 ? 1 + 1e-9 : 1), panX, panY);
      stage.drawNow();
    };
    const started = performance.now();
    for (let i = 0; i < count; i += 1) {
      if (kind === 'stage') fresh(i); else bare();
      context.getImageData(0, 0, 1, 1);
    }
    return (performance.now() - started) / count;
  }, { kind, count });

  const load = os.loadavg()[0];
  const results = [];
  for (let round = 0; round <= rounds; round += 1) {
    const anchor = await frames('bare', FRAMES);
    const stage = await frames('stage', FRAMES);
    if (round > 0) results.push({ stage, anchor });
  }
  const ratios = results.map((r) => r.stage / r.anchor);
  console.log(`stage-redraw: ${STONES} stones, none selected, ${FRAMES} frames a round, ${rounds} rounds, load ${load.toFixed(2)} → ${os.loadavg()[0].toFixed(2)}`);
  console.log(`  stage redraw           ${median(results.map((r) => r.stage)).toFixed(2)} ms (median)`);
  console.log(`  bare arc-and-fill loop ${median(results.map((r) => r.anchor)).toFixed(2)} ms (median, anchor)`);
  console.log(`  ratio                  ${median(ratios).toFixed(3)} (median of rounds: ${ratios.map((r) => r.toFixed(2)).join(', ')}); goal ≤ 1.5`);
});
