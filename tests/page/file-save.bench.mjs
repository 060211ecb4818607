// Benchmark of a text export through the file adapter: the page-side time from exportFiles to the
// save_file request leaving the page (the adapter's checks, the text's UTF-8 body, the command
// chain), read as the request's resource-timing start, for a CSV of about 8 MB with non-ASCII
// names in it. The anchor, in the same page: TextEncoder of the same text, the least a body of its
// bytes can cost. Goal: within 1.5 x the anchor. The host's reply is forged (the saved path): only
// the page's side is measured. The first round warms the engine and is not counted. Needs the
// built test host.
// Run: node file-save.bench.mjs [rounds]
import os from 'node:os';
import { anchoredRounds, withBenchPage } from './bench-harness.mjs';

const rounds = Number(process.argv[2] ?? 9);
const ROWS = 250000;

await withBenchPage({
  beforeLoad: async (page) => {
    await page.route('**/ipc/save_file', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify('/saved/stones.csv') }));
  },
}, async (page) => {
  await page.waitForFunction(() => window.KVFileAdapter && window.KVEditorShell);
  await page.evaluate((rows) => {
    const lines = ['x,y,colour'];
    for (let i = 0; i < rows; i += 1) lines.push(`${(5 + (i % 250) * 3.1).toFixed(4)},${(5 + Math.floor(i / 250) * 3.1).toFixed(4)},Rosé ${i % 4}`);
    window.__benchText = lines.join('\n');
  }, ROWS);

  const { ms: saveMs, anchorMs, last } = await anchoredRounds(rounds, async () => {
    const saved = await page.evaluate(async () => {
      performance.clearResourceTimings();
      const started = performance.now();
      const result = await window.KVFileAdapter.exportFiles([{ name: 'stones.csv', content: window.__benchText }]);
      if (result.saved !== true) throw new Error(`the export was not saved: ${JSON.stringify(result)}`);
      const timing = performance.getEntriesByType('resource').filter((entry) => entry.name.endsWith('/ipc/save_file')).pop();
      return timing.startTime - started;
    });
    const anchor = await page.evaluate(() => {
      const started = performance.now();
      const encoded = new TextEncoder().encode(window.__benchText);
      return { elapsed: performance.now() - started, length: encoded.length };
    });
    return { ms: saved, anchorMs: anchor.elapsed, bytes: anchor.length };
  });
  const { bytes } = last;
  console.log(`file save: a ${(bytes / 1048576).toFixed(2)} MB CSV export (median of ${rounds}), load ${os.loadavg().map((value) => value.toFixed(2)).join(' ')}`);
  console.log(`  export call to request leaving: ${saveMs.toFixed(2)} ms`);
  console.log(`  anchor (TextEncoder): ${anchorMs.toFixed(2)} ms`);
  console.log(`  ratio: ${(saveMs / anchorMs).toFixed(2)} x (goal <= 1.5)`);
});
