// Benchmark of the Smart Repair upload from the page to the real host through the browser test host:
// a 2,000 × 2,000 artwork (500,000 packed mask bytes, 16,000,000 pixel bytes) sent by the bridge as
// base64 pieces ("native") and as raw bodies ("native-raw"). Timed in the page, from the resource
// timings of the host calls, from the end of begin to the answer of the last piece: packing,
// encoding and every piece. The session is then released, so the prepare that follows ends at once.
// Anchor: the raw policy in the same run.
// Goal: base64 within 3 x of raw, both under 5 s. The machine is shared: note `uptime` with the figures.
// Run (from tests/page, after building build/corvenstead-test-host): node smart-repair-upload.bench.mjs [rounds]
import { startTestHost, launchBrowser } from './page-harness.mjs';

const rounds = Number(process.argv[2] ?? 3);
const SIDE = 2000;
const BYTES = SIDE * SIDE / 8 + 4 * SIDE * SIDE;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const host = await startTestHost();
const browser = await launchBrowser();
try {
  const context = await browser.newContext();
  await context.addInitScript({ content: await (await fetch(host.base + '__host/init.js')).text() });
  const page = await context.newPage();
  await page.goto(host.base + 'START.html');
  await page.waitForFunction(() => typeof window.QMSNativeRepairPolicy70Z === 'object');
  await page.evaluate((side) => {
    performance.setResourceTimingBufferSize(100000);
    const mask = new Uint8Array(side * side).fill(1);
    const pixels = new Uint8Array(4 * side * side);
    let state = 2463534242;
    for (let i = 0; i < pixels.length; i++) {
      state ^= state << 13;
      state ^= state >>> 17;
      state ^= state << 5;
      pixels[i] = (i & 3) === 3 ? 255 : state & 255;
    }
    window.benchArtwork = { mask, w: side, h: side, pixels };
  }, SIDE);

  const times = { native: [], 'native-raw': [] };
  const parts = { native: [], 'native-raw': [] };
  for (let round = 0; round < rounds; round++) {
    for (const policy of ['native', 'native-raw']) {
      const ms = await page.evaluate(async (chosen) => {
        window.QMSNativeRepairPolicy70Z.set(chosen);
        performance.clearResourceTimings();
        const input = {
          stones: [{ x: 10, y: 10, color: 0 }], options: { width: 100, height: 100 }, layers: [{ color: '#000000' }],
          colorSettings: null, settings: {},
        };
        // Once the last piece is answered the session is released, so prepare ends at once.
        const pieces = (bytes) => Math.ceil(bytes / (chosen === 'native' ? 65536 : 1048576));
        const { w, h } = window.benchArtwork;
        const expected = pieces(w * h / 8) + pieces(4 * w * h);
        let seen = 0;
        const observer = new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) {
            if (/native_smart_repair_(chunk|binary)$/.test(entry.name) && ++seen === expected) {
              window.QMSNativeSmartRepair70Z.cancel();
            }
          }
        });
        observer.observe({ type: 'resource' });
        await window.repairTask('analyze', input, `bench-${chosen}-${performance.now()}`, window.benchArtwork)
          .catch(() => undefined);
        observer.disconnect();
        const entries = performance.getEntriesByType('resource');
        const begin = entries.find((entry) => entry.name.endsWith('/ipc/native_smart_repair_begin'));
        const sent = entries.filter((entry) => /\/ipc\/native_smart_repair_(chunk|binary)$/.test(entry.name));
        const total = Math.max(...sent.map((entry) => entry.responseEnd)) - begin.responseEnd;
        // Where the time went: the host's answers (request sent to first answer byte) and the page
        // between pieces (packing, encoding, the browser taking the body).
        const host = sent.reduce((sum, entry) => sum + (entry.responseEnd - entry.requestStart), 0);
        const between = total - sent.reduce((sum, entry) => sum + (entry.responseEnd - entry.startTime), 0);
        return { total, host, between };
      }, policy);
      times[policy].push(ms.total);
      parts[policy].push(ms);
    }
  }
  const raw = median(times['native-raw']);
  const mb = BYTES / 1e6;
  console.log(`smart-repair upload: ${SIDE} x ${SIDE} artwork, ${mb.toFixed(1)} MB (mask and pixels), median of ${rounds}`);
  for (const policy of ['native', 'native-raw']) {
    const ms = median(times[policy]);
    console.log(`  ${policy.padEnd(11)} ${ms.toFixed(0).padStart(6)} ms  ${(mb / (ms / 1000)).toFixed(1)} MB/s` +
      `  ${(ms / raw).toFixed(2)} x the raw anchor  (rounds: ${times[policy].map((t) => t.toFixed(0)).join(', ')})`);
    const split = parts[policy].find((part) => part.total === ms);
    console.log(`  ${''.padEnd(11)} of which ${split.host.toFixed(0)} ms sending and answering, ${split.between.toFixed(0)} ms` +
      ' in the page between pieces');
  }
  console.log('  goal: base64 within 3 x of raw; both under 5000 ms');
  await context.close();
} finally {
  await browser.close();
  await host.stop();
}
