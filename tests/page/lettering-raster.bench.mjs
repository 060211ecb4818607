// Benchmark of the page's side of a lettering job before anything is sent: the lettering "AB\nC" at
// an em of 20 mm drawn over a 254 × 254 mm frame (a 1,524 × 1,524 raster), its glyphs measured, the
// raster's pixels read and cut into the 65,536-byte base64 chunks the job uploads. Timed in the page,
// per stage, as the median of the rounds (the first round warms the engine and is not counted).
// Bound, in the same run: one getImageData of the same canvas. Goal: all stages together within 10 ×
// the bound. The machine is shared: note `uptime` with the figures.
// Run (from tests/page, after building build/corvenstead-test-host): node lettering-raster.bench.mjs [rounds]
import { median, withBenchPage } from './bench-harness.mjs';

const rounds = Number(process.argv[2] ?? 7);

await withBenchPage({ viewport: { width: 1280, height: 720 } }, async (page) => {
  await page.waitForFunction(() => typeof window.type65Raster === 'function');
  const runs = [];
  for (let round = 0; round <= rounds; round += 1) {
    runs.push(await page.evaluate(async () => {
      const spec = { text: 'AB\nC', font: 'sans', size: 20, x: 127, y: 127, rotation: 0, align: 'center', spacing: 0 };
      await document.fonts.load(window.type65FontCSS(spec), spec.text);
      const at = [performance.now()];
      const raster = window.type65Raster(spec, { width: 254, height: 254 });
      at.push(performance.now());
      const glyphs = window.type65Glyphs(spec);
      at.push(performance.now());
      const pixels = raster.canvas.getContext('2d').getImageData(0, 0, raster.width, raster.height).data;
      at.push(performance.now());
      let characters = 0;
      for (let offset = 0; offset < pixels.length; offset += 65536) {
        const piece = pixels.subarray(offset, Math.min(pixels.length, offset + 65536));
        let text = '';
        for (let i = 0; i < piece.length; i += 32768) text += String.fromCharCode.apply(null, piece.subarray(i, i + 32768));
        characters += btoa(text).length;
      }
      at.push(performance.now());
      // The bound: one more read of the same canvas.
      raster.canvas.getContext('2d').getImageData(0, 0, raster.width, raster.height);
      at.push(performance.now());
      return { render: at[1] - at[0], measure: at[2] - at[1], pixels: at[3] - at[2], base64: at[4] - at[3],
        bound: at[5] - at[4], glyphs: glyphs.length, characters };
    }));
  }
  const counted = runs.slice(1);
  const stage = (name) => median(counted.map((run) => run[name]));
  const total = median(counted.map((run) => run.render + run.measure + run.pixels + run.base64));
  const bound = stage('bound');
  for (const name of ['render', 'measure', 'pixels', 'base64', 'bound']) console.log(`${name.padEnd(8)} ${stage(name).toFixed(2)} ms`);
  console.log(`all stages ${total.toFixed(2)} ms = ${(total / bound).toFixed(2)} x the bound (goal: within 10 x); ` +
    `${counted[0].glyphs} glyphs, ${counted[0].characters} base64 characters`);
});
