// Benchmark of the page while it builds a large per-colour cutting package, packed by
// QMSCutterPackageCT01.create on START.html in the browser of the test host, for two plans of about
// 50,000 stones: 99 sheets (9 rows of 11) of 506 stones each in six colours, and six sheets
// (2 rows of 3) of 7,300 stones each in seven colours, where a single sheet's colour files and the
// coordinates file are the long steps. It reports each package's time and the longest stretch in
// which the page got no turn (the gap between two runs of a timer that asks for a turn at once),
// which is what a person sees as a frozen window; the same for QMSCutterPackageCT01.sameJson, with
// which the dialog checks the host's second plan (a copy of the plan, made from its JSON text as a
// reply is) against the kept one before it packs. On a busy machine run more rounds.
// Run: node cutter-package-page.bench.mjs [rounds]
import { median, withBenchPage } from './bench-harness.mjs';

const rounds = Number(process.argv[2] ?? 3);

await withBenchPage({}, async (page) => {
  for (const fixture of [
    { rows: 9, columns: 11, perSheet: 506, across: 23, pitch: 12.5, r: 1.5, colours: 6, label: '99 sheets, 50,094 stones' },
    { rows: 2, columns: 3, perSheet: 7300, across: 100, pitch: 2.8, r: 0.5, colours: 7, label: '6 sheets, 43,800 stones' },
  ]) await packageRounds(page, fixture);
});

async function packageRounds(page, fixture) {
  await page.evaluate(({ rows, columns, perSheet, across, pitch, r, colours }) => {
    const COLOURS = ['#ff0000', '#00ff00', '#0000ff', '#a1b2c3', '#123456', '#ffcc00', '#000000'].slice(0, colours);
    const tiles = [];
    const originalStones = [];
    let id = 0;
    for (let row = 0; row < rows; row += 1) {
      for (let column = 0; column < columns; column += 1) {
        const stones = [];
        for (let k = 0; k < perSheet; k += 1) {
          const x = 3 + (k % across) * pitch;
          const y = 3 + Math.floor(k / across) * pitch;
          const color = COLOURS[(k * 7 + row) % COLOURS.length];
          stones.push({ id, x, y, r, color });
          originalStones.push({ id, x: x + column * 280, y: y + row * 280, r, color });
          id += 1;
        }
        // The host's sheet form: one group per colour, a title with an em dash.
        const groups = COLOURS.map((c) => `<g id="color-${c.slice(1)}" fill="${c}">${stones.filter((s) => s.color === c)
          .map((s) => `<circle data-stone-id="${s.id}" cx="${s.x}" cy="${s.y}" r="${s.r}" fill="${c}"/>`).join('')}</g>`).join('');
        const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="292.1mm" height="292.1mm" viewBox="0 0 292.1 292.1">' +
          `<title>Corvenstead cutting holes \u2014 keep original size</title>${groups}</svg>`;
        tiles.push({ number: tiles.length + 1, row, column, originX: column * 280, originY: row * 280, width: 292.1, height: 292.1, stones, svg });
      }
    }
    window.benchPlan = { version: 1, width: columns * 280, height: rows * 280, halo: 0.5, notice: 'Split.', originalStones, tiles,
      profile: { name: 'Desk', usableWidth: 292.1, usableHeight: 292.1, margin: 2 } };
    window.benchCanvas = Object.assign(document.createElement('canvas'), { width: 1200, height: 1000 });
    window.benchAgain = JSON.parse(JSON.stringify(window.benchPlan));
  }, fixture);
  const packed = await timedRounds(page, 'create');
  console.log(`cutter-package page: ${fixture.label}, per colour, ${(packed.size / 1e6).toFixed(2)} MB`);
  console.log(`  package ${packed.ms.toFixed(0)} ms, longest stretch without a turn ${packed.longest.toFixed(0)} ms (median of ${rounds})`);
  const compared = await timedRounds(page, 'sameJson');
  console.log(`  sameJson ${compared.ms.toFixed(0)} ms, longest stretch without a turn ${compared.longest.toFixed(0)} ms (median of ${rounds})`);
}

// The medians of `rounds` runs of one step (after one that warms the engine): its time, and the
// longest stretch without a turn.
async function timedRounds(page, step) {
  const totals = [];
  const stretches = [];
  let size = 0;
  for (let round = 0; round < rounds + 1; round += 1) {
    const result = await page.evaluate(async (which) => {
      let longest = 0;
      let last = performance.now();
      let ticking = true;
      const tick = () => {
        const now = performance.now();
        longest = Math.max(longest, now - last);
        last = now;
        if (ticking) setTimeout(tick, 0);
      };
      setTimeout(tick, 0);
      const packer = window.QMSCutterPackageCT01;
      const started = performance.now();
      const outcome = which === 'create' ? await packer.create(window.benchPlan, window.benchCanvas, true)
        : await packer.sameJson(window.benchAgain, window.benchPlan);
      const ms = performance.now() - started;
      ticking = false;
      longest = Math.max(longest, performance.now() - last);
      if (outcome !== true && !(outcome instanceof Blob)) throw new Error(`${which} gave ${outcome}`);
      return { ms, longest, size: outcome === true ? 0 : outcome.size };
    }, step);
    if (round === 0) continue;
    totals.push(result.ms);
    stretches.push(result.longest);
    size = result.size;
  }
  return { ms: median(totals), longest: median(stretches), size };
}
