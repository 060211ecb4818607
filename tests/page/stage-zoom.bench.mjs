// Benchmark of the stone view's redraw after a wheel zoom and after Select all: a project of 50,000
// SS5 stones in eight colours, fitted in a 1440 × 960 window. A wheel-zoom frame, with every stone
// selected: one wheel event on the canvas (a notch zooming by about 1.05 about the middle of the
// window, in and out again by turns) and the frame it asks for (KVEditorStage.drawNow), which
// paints the stones and both selection rings of every stone afresh at the new scale. Select all:
// one stone chosen (as a click on it chooses it) and drawn, untimed; then Ctrl+A typed on the
// stage, which selects every stone and draws its rings before it returns. The anchor, in the same
// page, view and selection: the stage's redraw at rest. Each redraw ends with a one-pixel read-back
// so the canvas has really drawn it. Goals: a wheel-zoom frame within 50 × the anchor and Select all
// within 45 × (painting every pixel of every ring, outer rings wholly under the inner rings of
// their neighbours too, took about 72 × and 65 ×). What is left
// is the painting itself: the pixels must stay those of painting every shape in turn, so neither a
// scaled picture of the last frame nor the canvas's own arcs (anti-aliased otherwise) may stand in
// for it. The first round warms the engine and is not counted. Needs the built test host.
// Run: node stage-zoom.bench.mjs [rounds]
import os from 'node:os';
import { STONES, withLargeSelection } from './large-selection.mjs';
import { median } from './bench-harness.mjs';

const rounds = Number(process.argv[2] ?? 7);
const FRAMES = 10;
const GOALS = { zoom: 50, selectAll: 45 };

await withLargeSelection('corv-stage-zoom-', async (page) => {
  await page.evaluate(() => {
    window.KVEditorStage.fit();
    window.KVEditorStage.drawNow();
  });

  // `kind`: 'rest' redraws as it is; 'zoom' sends a wheel event first; 'selectAll' chooses the
  // middle stone alone (untimed) and then types Ctrl+A.
  const frames = (kind, count, stones) => page.evaluate(({ kind, count, stones }) => {
    const stage = window.KVEditorStage;
    const { canvas } = stage;
    const context = canvas.getContext('2d');
    const box = canvas.getBoundingClientRect();
    let spent = 0;
    for (let i = 0; i < count; i += 1) {
      if (kind === 'selectAll') {
        stage.select([Math.floor(stones / 2)]);
        stage.drawNow();
        context.getImageData(0, 0, 1, 1);
      }
      const started = performance.now();
      if (kind === 'zoom') {
        // deltaY of ∓32.5 px zooms by exp(±0.04875), about 1.05 each way.
        canvas.dispatchEvent(new WheelEvent('wheel', { deltaY: i % 2 === 0 ? -32.5 : 32.5, deltaMode: 0,
          clientX: box.left + 720, clientY: box.top + 480, bubbles: true, cancelable: true }));
      }
      if (kind === 'selectAll') {
        canvas.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', code: 'KeyA', ctrlKey: true, bubbles: true, cancelable: true }));
      } else {
        stage.drawNow();
      }
      context.getImageData(0, 0, 1, 1);
      spent += performance.now() - started;
    }
    if (window.QMSProjectAuthorityG139.selection.length !== stones) throw new Error('not every stone is selected');
    return spent / count;
  }, { kind, count, stones: STONES });

  const load = os.loadavg()[0];
  const results = [];
  for (let round = 0; round <= rounds; round += 1) {
    const anchor = await frames('rest', FRAMES);
    const zoom = await frames('zoom', FRAMES);
    const selectAll = await frames('selectAll', FRAMES);
    if (round > 0) results.push({ zoom, selectAll, anchor });
  }
  const anchor = median(results.map((r) => r.anchor));
  console.log(`stage-zoom: ${STONES} stones, ${FRAMES} frames a round, ${rounds} rounds, load ${load.toFixed(2)} → ${os.loadavg()[0].toFixed(2)}`);
  console.log(`  redraw at rest         ${anchor.toFixed(2)} ms (median, anchor)`);
  for (const [name, label] of [['zoom', 'wheel-zoom frame'], ['selectAll', 'Select all']]) {
    const ratios = results.map((r) => r[name] / r.anchor);
    console.log(`  ${label.padEnd(22)} ${median(results.map((r) => r[name])).toFixed(2)} ms (median); ratio ${median(ratios).toFixed(2)} ` +
      `(median of rounds: ${ratios.map((r) => r.toFixed(1)).join(', ')}); goal ≤ ${GOALS[name]}`);
  }
});
