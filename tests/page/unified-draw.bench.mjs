// Benchmark of the Text and Effects dialog's preview drawing: one redraw of a preview of 50,000 stones
// (eight colours in mixed order, one layer outlined as the active one) on a canvas the size of the
// dialog's, through the dialog's own drawing (QMSUnifiedDialogRR07.logic.drawPreview: the fitted
// view, the frame, the discs by colour and the outline). The anchor, in the same page and on a
// canvas of the same size: a bare loop drawing the same 50,000 discs, each colour's discs as one
// path filled once, with no view to fit, no frame and no outline. Each redraw ends with a one-pixel
// read-back so the canvas has really drawn it. Goal: within 1.5 x the anchor. The first round warms
// the engine and is not counted. Needs the built test host.
// Run: node unified-draw.bench.mjs [rounds]
import os from 'node:os';
import { median, withBenchPage } from './bench-harness.mjs';

const rounds = Number(process.argv[2] ?? 7);
const STONES = 50000;
const REDRAWS = 10;

await withBenchPage({}, async (page) => {
  await page.waitForFunction(() => typeof window.QMSUnifiedDialogRR07 === 'object');
  const load = os.loadavg()[0];
  const results = await page.evaluate(({ rounds, count, redraws }) => {
    const { drawPreview } = window.QMSUnifiedDialogRR07.logic;
    const colors = ['#e5e7eb', '#111111', '#d62828', '#ff69b4', '#7655c5', '#287b91', '#2563eb', '#d4af37'];
    // A seeded stream, so every run draws the same preview.
    let seed = 17;
    const random = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed / 2147483648;
    };
    const stones = Array.from({ length: count }, (_, i) => [random() * 254, random() * 254, 0.7 + random() * 0.8,
      colors[Math.floor(random() * colors.length)], i % 10 === 0 ? 'layer-1' : null]);
    const shown = { frame: [254, 254], stones };
    const make = () => {
      const canvas = document.createElement('canvas');
      canvas.width = 640;
      canvas.height = 420;
      document.body.append(canvas);
      return canvas.getContext('2d');
    };
    const dialogContext = make();
    const anchorContext = make();
    // The anchor's discs in the dialog's own view, grouped by colour beforehand.
    const scale = Math.min((640 - 34) / 254, (420 - 34) / 254);
    const originX = (640 - 254 * scale) / 2;
    const originY = (420 - 254 * scale) / 2;
    const groups = new Map();
    for (const [x, y, r, color] of stones) {
      if (!groups.has(color)) groups.set(color, []);
      groups.get(color).push(originX + x * scale, originY + y * scale, Math.max(0.5, r * scale));
    }
    const TAU = Math.PI * 2;
    const bare = () => {
      anchorContext.clearRect(0, 0, 640, 420);
      for (const [color, discs] of groups) {
        anchorContext.fillStyle = color;
        anchorContext.beginPath();
        for (let i = 0; i < discs.length; i += 3) {
          anchorContext.moveTo(discs[i] + discs[i + 2], discs[i + 1]);
          anchorContext.arc(discs[i], discs[i + 1], discs[i + 2], 0, TAU);
        }
        anchorContext.fill();
      }
      anchorContext.getImageData(0, 0, 1, 1);
    };
    const dialog = () => {
      drawPreview(dialogContext, 640, 420, shown, { active: 'layer-1' });
      dialogContext.getImageData(0, 0, 1, 1);
    };
    const time = (body) => {
      const started = performance.now();
      for (let i = 0; i < redraws; i += 1) body();
      return (performance.now() - started) / redraws;
    };
    const out = [];
    for (let round = 0; round <= rounds; round += 1) {
      const measured = time(dialog);
      const anchor = time(bare);
      if (round > 0) out.push({ measured, anchor });
    }
    return out;
  }, { rounds, count: STONES, redraws: REDRAWS });
  const measured = median(results.map((r) => r.measured));
  const anchor = median(results.map((r) => r.anchor));
  const ratios = results.map((r) => r.measured / r.anchor);
  console.log(`unified-draw: ${STONES} stones, ${REDRAWS} redraws a round, ${rounds} rounds, load ${load.toFixed(2)} → ${os.loadavg()[0].toFixed(2)}`);
  console.log(`  dialog redraw  ${measured.toFixed(2)} ms (median)`);
  console.log(`  bare loop      ${anchor.toFixed(2)} ms (median, anchor)`);
  console.log(`  ratio          ${median(ratios).toFixed(3)} (median of rounds: ${ratios.map((r) => r.toFixed(2)).join(', ')}); goal ≤ 1.5`);
});
