// Benchmark of saving a page workspace of 50,000 stones into My Library through the raw-body path
// (a page without a native session, with test-installed ordinary-workspace globals): the page-side
// time from the confirm click to the request leaving the page (pending edits, serialiser, JSON text,
// UTF-8 bytes, headers, the command chain), read as the request's resource-timing start. The anchor,
// in the same page: JSON.stringify of the same project object and TextEncoder of the text.
// Goal: within 1.5 x the anchor. The host's reply is forged: only the page's side is measured.
// The first round warms the engine and is not counted. Needs the built test host.
// Run: node library-save.bench.mjs [rounds]
import os from 'node:os';
import { anchoredRounds, withBenchPage } from './bench-harness.mjs';

const rounds = Number(process.argv[2] ?? 9);
const STONES = 50000;

await withBenchPage({
  beforeLoad: async (page) => {
    let saves = 0;
    await page.route('**/ipc/library_save_ordinary_v1', (route) => {
      saves += 1;
      route.fulfill({ status: 200, contentType: 'application/json',
        body: JSON.stringify({ item: { id: `saved-${saves}`, name: 'Bench', folder: '', itemRevision: 1 }, duplicate: false, updatedExisting: false }) });
    });
    await page.route('**/ipc/library_list_v1', (route) => route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ items: [], trash: [], folders: [], totalBlobBytes: 0, totalThumbBytes: 0 }) }));
  },
}, async (page) => {
  await page.waitForFunction(() => window.KVDesignLibraryNative && window.KVEditorShell);
  await page.evaluate((count) => {
    const stones = Array.from({ length: count }, (_, i) => ({ x: 5 + (i % 250) * 3.1, y: 5 + Math.floor(i / 250) * 3.1, color: i % 4, size: 2.8 }));
    const project = {
      format: 'Corvenstead70Development',
      version: 1,
      base: { name: 'Bench', options: { width: 800, height: 640, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100, mode: 'fill' },
        layers: ['#112233', '#445566', '#778899', '#aabbcc'].map((color) => ({ color, hidden: false })), stones },
    };
    window.stones = stones;
    window.__benchProject = project;
    window.project70 = () => project;
    const confirm = document.querySelector('#kv-lib-confirm-dialog button.kv-primary');
    confirm.addEventListener('click', () => { window.__clickedAt = performance.now(); }, true);
  }, STONES);

  const { ms: saveMs, anchorMs, last } = await anchoredRounds(rounds, async () => {
    const saved = await page.evaluate(async () => {
      performance.clearResourceTimings();
      if (!window.KVDesignLibraryNative.openSaveDialog(true)) throw new Error('the save dialog did not open');
      document.querySelector('#kv-lib-confirm-dialog button.kv-primary').click();
      const dialog = document.getElementById('kv-lib-confirm-dialog');
      while (dialog.open) await new Promise((resolve) => setTimeout(resolve, 5));
      const timing = performance.getEntriesByType('resource').filter((entry) => entry.name.endsWith('/ipc/library_save_ordinary_v1')).pop();
      return timing.startTime - window.__clickedAt;
    });
    const anchor = await page.evaluate(() => {
      const started = performance.now();
      const encoded = new TextEncoder().encode(JSON.stringify(window.__benchProject));
      const elapsed = performance.now() - started;
      return { elapsed, length: encoded.length };
    });
    return { ms: saved, anchorMs: anchor.elapsed, bytes: anchor.length };
  });
  const { bytes } = last;
  console.log(`library save: ${STONES} stones, ${(bytes / 1048576).toFixed(2)} MB of JSON (median of ${rounds}), load ${os.loadavg().map((value) => value.toFixed(2)).join(' ')}`);
  console.log(`  confirm click to request leaving: ${saveMs.toFixed(2)} ms`);
  console.log(`  anchor (JSON.stringify + TextEncoder): ${anchorMs.toFixed(2)} ms`);
  console.log(`  ratio: ${(saveMs / anchorMs).toFixed(2)} x (goal <= 1.5)`);
});
