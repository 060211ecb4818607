// Benchmark of the stone view's redraw while the view is panned: a project of 50,000 SS5 stones in
// eight colours, every stone selected, fitted in a 1440 × 960 window; one pan frame moves the view
// by a few whole screen pixels (KVEditorStage.setView, as a pointer pan does) and redraws it
// (KVEditorStage.drawNow). The anchor, in the same page, view and selection: the stage's redraw at
// rest. Each redraw ends with a one-pixel read-back so the canvas has really drawn it. Goal: a pan
// frame within 10 × the anchor (repainting the stones and both selection rings of every stone on
// each frame took about 30 ×). Also shown, without a goal here: a wheel-zoom frame, which paints
// every stone and ring afresh (stage-zoom.bench.mjs holds its goal). The first round warms the
// engine and is not counted. Needs the built test host.
// Run: node stage-pan.bench.mjs [rounds]
import os from 'node:os';
import { STONES, withLargeSelection } from './large-selection.mjs';
import { median } from './bench-harness.mjs';

const rounds = Number(process.argv[2] ?? 7);
const FRAMES = 10;

await withLargeSelection('corv-stage-pan-', async (page) => {
  // `kind`: 'rest' redraws as it is, 'pan' moves the view back and forth by whole pixels first,
  // 'zoom' zooms in and out again about the middle of the window.
  const frames = (kind, count) => page.evaluate(({ kind, count }) => {
    const stage = window.KVEditorStage;
    const context = stage.canvas.getContext('2d');
    const started = performance.now();
    for (let i = 0; i < count; i += 1) {
      const { zoom, panX, panY } = stage.view;
      const back = i % 2 === 1 ? -1 : 1;
      if (kind === 'pan') stage.setView(zoom, panX + 5 * back, panY + 3 * back);
      if (kind === 'zoom') stage.zoomBy(back > 0 ? 1.05 : 1 / 1.05, 720, 480);
      stage.drawNow();
      context.getImageData(0, 0, 1, 1);
    }
    return (performance.now() - started) / count;
  }, { kind, count });

  const load = os.loadavg()[0];
  const results = [];
  for (let round = 0; round <= rounds; round += 1) {
    const anchor = await frames('rest', FRAMES);
    const pan = await frames('pan', FRAMES);
    const zoom = await frames('zoom', FRAMES);
    if (round > 0) results.push({ pan, zoom, anchor });
  }
  const anchor = median(results.map((r) => r.anchor));
  const ratios = results.map((r) => r.pan / r.anchor);
  console.log(`stage-pan: ${STONES} stones selected, ${FRAMES} frames a round, ${rounds} rounds, load ${load.toFixed(2)} → ${os.loadavg()[0].toFixed(2)}`);
  console.log(`  pan frame              ${median(results.map((r) => r.pan)).toFixed(2)} ms (median)`);
  console.log(`  zoom frame             ${median(results.map((r) => r.zoom)).toFixed(2)} ms (median, no goal)`);
  console.log(`  redraw at rest         ${anchor.toFixed(2)} ms (median, anchor)`);
  console.log(`  ratio                  ${median(ratios).toFixed(3)} (median of rounds: ${ratios.map((r) => r.toFixed(2)).join(', ')}); goal ≤ 10`);
});
