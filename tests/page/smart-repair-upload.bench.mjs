// Benchmark of the Smart Repair upload from the page to the real host through the browser test host:
// a 2,000 × 2,000 artwork (500,000 packed mask bytes, 16,000,000 pixel bytes) sent by the bridge as
// base64 pieces ("native") and as raw bodies ("native-raw"). Timed in the page, from the resource
// timings of the host calls, from the end of begin to the answer of the last piece: encoding and
// every piece (the bridge packs the mask before it sends begin, alike for both policies, so packing
// is outside the span). The session is then released, so the prepare that follows ends at once.
// Anchor: the raw policy in the same run.
// Goal: base64 within 3 x of raw, both under 5 s. The machine is shared: note `uptime` with the figures.
//
// Chromium is driven over its own pipe without the network domain (bare-chromium.mjs): under
// Playwright every request body is copied into the tool's protocol events, which costs the page more
// than the upload itself (`--playwright` measures that way, for comparison). The per-call floor is
// timed in the same run: as many empty host calls one after another as each policy makes pieces.
// The upload and the floor are each split into the browser taking every request before its first
// byte goes out, the host's answers, and the page between one answer and the next call.
// `--profile` adds a CPU profile of the page's script thread over one upload of each policy.
//
// Run (from tests/page, after building build/corvenstead-test-host):
//   node smart-repair-upload.bench.mjs [rounds] [--playwright] [--profile]
import { startTestHost, launchBrowser } from './page-harness.mjs';
import { launchBareChromium } from './bare-chromium.mjs';
import { median } from './bench-harness.mjs';

const flags = process.argv.slice(2).filter((arg) => arg.startsWith('--'));
const rounds = Number(process.argv.slice(2).find((arg) => !arg.startsWith('--')) ?? 3);
const withPlaywright = flags.includes('--playwright');
const withProfile = flags.includes('--profile') && !withPlaywright;
const SIDE = 2000;
const BYTES = SIDE * SIDE / 8 + 4 * SIDE * SIDE;
const PIECES = {
  native: Math.ceil(SIDE * SIDE / 8 / 65536) + Math.ceil(4 * SIDE * SIDE / 65536),
  'native-raw': Math.ceil(SIDE * SIDE / 8 / 1048576) + Math.ceil(4 * SIDE * SIDE / 1048576),
};
function makeArtwork(side) {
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
  return true;
}

// One upload under `chosen`, in the page: its time and where it went.
async function uploadOnce(chosen) {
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
  return { total, pieces: sent.length, calls: sent.map((entry) => [entry.startTime, entry.requestStart, entry.responseEnd]) };
}

// `count` empty host calls one after another: the least any upload of that many pieces can take.
async function callFloor(count) {
  performance.clearResourceTimings();
  const start = performance.now();
  for (let i = 0; i < count; i++) await window.CorvensteadHost.invoke('native_smart_repair_stats', {});
  const total = performance.now() - start;
  const calls = performance.getEntriesByType('resource').filter((entry) => entry.name.endsWith('/ipc/native_smart_repair_stats'))
    .map((entry) => [entry.startTime, entry.requestStart, entry.responseEnd]);
  return { total, calls };
}

// Where a run's time went, from its calls' [start, request sent, answer's last byte]: the browser
// taking each request before its first byte goes out, the host's answers (first request byte to
// last answer byte), and the page between one answer and the next call (reading the answer,
// encoding, building the next request).
function phases({ total, calls }) {
  const sum = (from, to) => calls.reduce((all, call) => all + (call[to] - call[from]), 0);
  return { taking: sum(0, 1), host: sum(1, 2), between: total - sum(0, 2) };
}
const phaseText = ({ taking, host, between }, gaps) => `${taking.toFixed(0)} ms before each request went out,` +
  ` ${host.toFixed(0)} ms sending and answering, ${between.toFixed(0)} ms in the page ${gaps}`;

// The functions with the most self time in a CPU profile, and the share of the idle thread.
function summarise(profile) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  let all = 0;
  profile.samples.forEach((id, i) => {
    const dt = profile.timeDeltas[i] ?? 0;
    const frame = byId.get(id).callFrame;
    const name = `${frame.functionName || '(anonymous)'} ${frame.url ? frame.url.split('/').pop() + ':' + (frame.lineNumber + 1) : ''}`.trim();
    self.set(name, (self.get(name) ?? 0) + dt);
    all += dt;
  });
  const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 8);
  return top.map(([name, us]) => `      ${(us / 1000).toFixed(0).padStart(6)} ms ${(100 * us / all).toFixed(1).padStart(5)} %  ${name}`).join('\n');
}

async function openBare(host) {
  const browser = await launchBareChromium();
  const init = await (await fetch(host.base + '__host/init.js')).text();
  const page = await browser.openPage(host.base + 'START.html', init);
  await page.waitFor(() => typeof window.QMSNativeRepairPolicy70Z === 'object');
  return {
    evaluate: page.evaluate,
    profile: async (fn, arg) => {
      await browser.send('Profiler.enable', {}, page.sessionId);
      await browser.send('Profiler.setSamplingInterval', { interval: 200 }, page.sessionId);
      await browser.send('Profiler.start', {}, page.sessionId);
      const value = await page.evaluate(fn, arg);
      const { profile } = await browser.send('Profiler.stop', {}, page.sessionId);
      return { value, profile };
    },
    close: () => browser.close(),
  };
}

async function openPlaywright(host) {
  const browser = await launchBrowser();
  const context = await browser.newContext();
  await context.addInitScript({ content: await (await fetch(host.base + '__host/init.js')).text() });
  const page = await context.newPage();
  await page.goto(host.base + 'START.html');
  await page.waitForFunction(() => typeof window.QMSNativeRepairPolicy70Z === 'object');
  return { evaluate: (fn, arg) => page.evaluate(fn, arg), close: () => browser.close() };
}

const host = await startTestHost();
const driver = await (withPlaywright ? openPlaywright(host) : openBare(host));
try {
  await driver.evaluate(makeArtwork, SIDE);
  const times = { native: [], 'native-raw': [] };
  const parts = { native: [], 'native-raw': [] };
  const floors = { native: [], 'native-raw': [] };
  const floorParts = { native: [], 'native-raw': [] };
  for (let round = 0; round < rounds; round++) {
    for (const policy of ['native', 'native-raw']) {
      const ms = await driver.evaluate(uploadOnce, policy);
      times[policy].push(ms.total);
      parts[policy].push(ms);
      const floor = await driver.evaluate(callFloor, PIECES[policy]);
      floors[policy].push(floor.total);
      floorParts[policy].push(floor);
    }
  }
  const raw = median(times['native-raw']);
  const mb = BYTES / 1e6;
  console.log(`smart-repair upload: ${SIDE} x ${SIDE} artwork, ${mb.toFixed(1)} MB (mask and pixels), median of ${rounds},` +
    ` ${withPlaywright ? 'under Playwright (request bodies copied to the tool)' : 'bare Chromium'}`);
  for (const policy of ['native', 'native-raw']) {
    const ms = median(times[policy]);
    console.log(`  ${policy.padEnd(11)} ${ms.toFixed(0).padStart(6)} ms  ${(mb / (ms / 1000)).toFixed(1)} MB/s` +
      `  ${(ms / raw).toFixed(2)} x the raw anchor  (rounds: ${times[policy].map((t) => t.toFixed(0)).join(', ')})`);
    const split = parts[policy].find((part) => part.total === ms);
    const floor = median(floors[policy]);
    const floorSplit = floorParts[policy].find((part) => part.total === floor);
    console.log(`  ${''.padEnd(11)} ${split.pieces} pieces: ${phaseText(phases(split), 'between pieces')}`);
    console.log(`  ${''.padEnd(11)} ${PIECES[policy]} empty calls take ${floor.toFixed(0)} ms` +
      ` (${(floor / raw).toFixed(2)} x the raw anchor): ${phaseText(phases(floorSplit), 'between calls')}`);
  }
  console.log('  goal: base64 within 3 x of raw; both under 5000 ms');
  if (withProfile) {
    for (const policy of ['native', 'native-raw']) {
      const { value, profile } = await driver.profile(uploadOnce, policy);
      console.log(`  profile of one ${policy} upload (${value.total.toFixed(0)} ms), self time of the page's script thread:`);
      console.log(summarise(profile));
    }
  }
} finally {
  await driver.close();
  await host.stop();
}
