// Benchmark of the Design Library grid: a forged listing of 1,000 projects, timed from the moment
// the list reply has arrived (its resource timing) to a laid-out grid, and the number of thumbnail
// requests the panel sends before any scrolling, beside the cards that lie within 120 px of the
// visible area. Two cases: a listing into an empty grid (the first listing), and a listing of other
// projects over a grid of 1,000 (a refresh where every card shows another row, so no card is kept
// as it was). The anchor, in the same page: 1,000 plain cards with the same texts built by DOM calls
// and laid out. Goal: the slower case within 3 x the anchor, and no more thumbnail requests than
// cards in reach. Wall time on a loaded machine also holds the waits between the reply's tasks, so
// the CPU time of the page's renderer process (user and system, from /proc) over all rounds of each
// case and of the anchor is reported beside it. The first round warms the engine and is not
// counted. Needs the built test host.
// Run: node library-grid.bench.mjs [rounds]
import { readFileSync, readdirSync } from 'node:fs';
import os from 'node:os';
import { median, withBenchPage } from './bench-harness.mjs';

const rounds = Number(process.argv[2] ?? 7);
const ITEMS = 1000;
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

// Listing `set` (0, 1, 2, …): every row differs from the rows of any other set.
const listingOf = (set) => JSON.stringify({
  items: Array.from({ length: ITEMS }, (_, i) => ({
    id: `item-${set}-${i}`, kind: 'project', name: `Design ${set} number ${i}`, folder: (i + set) % 3 ? 'Clients' : '', filename: `design-${set}-${i}.corv`,
    favorite: (i + set) % 7 === 0, modifiedAt: 1700000000000 - i * 1000, sha256: `${set}-${i}`.padStart(64, '0'), itemRevision: 1 + set, bytes: 4000,
    mime: 'application/json', projectMeta: { widthMm: 200 + i + set, heightMm: 150, stones: 1000 + i + set, colors: 1 + ((i + set) % 4),
      mixedSizes: (i + set) % 2 === 0, hasText: false, hasEffects: false },
  })),
  trash: [], folders: ['Clients'], totalBlobBytes: 4000 * ITEMS, totalThumbBytes: 900 * ITEMS,
});
const empty = JSON.stringify({ items: [], trash: [], folders: [], totalBlobBytes: 0, totalThumbBytes: 0 });
const listings = [0, 1, 2].map(listingOf);

// CPU seconds (user + system) of the renderer processes this program started: the descendants of
// this process whose command line has --type=renderer. /proc counts in clock ticks of 10 ms, so
// the figure is summed over every round.
function rendererCpu() {
  const parents = new Map();
  const ticks = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(name), Number(fields[1]));
      if (readFileSync(`/proc/${name}/cmdline`, 'utf8').includes('--type=renderer')) ticks.set(Number(name), Number(fields[11]) + Number(fields[12]));
    } catch {
      // The process ended meanwhile.
    }
  }
  let total = 0;
  for (const [pid, used] of ticks) {
    for (let up = parents.get(pid); up !== undefined && up > 1; up = parents.get(up)) {
      if (up === process.pid) {
        total += used;
        break;
      }
    }
  }
  return total / 100;
}

// What the page's listing and thumbnail requests are answered with, and how many thumbnails it asked for.
let listing = listings[0];
let thumbnails = 0;
await withBenchPage({
  beforeLoad: async (page) => {
    await page.route('**/ipc/library_list_v1', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: listing }));
    // Thumbnails are held, so the count before scrolling is what the panel asked for on its own.
    await page.route('**/ipc/library_thumbnail_v1', (route) => {
      thumbnails += 1;
      setTimeout(() => route.fulfill({ status: 200, contentType: 'application/octet-stream', body: PNG }).catch(() => undefined), 5);
    });
  },
}, async (page) => {
  await page.waitForFunction(() => window.KVDesignLibraryNative);
  // Cards within 120 px of the visible part of the panel's main area, as laid out after the render.
  await page.evaluate(() => {
    window.__inReach = () => {
      const main = document.querySelector('#kv-lib-dialog .kv-lib-main').getBoundingClientRect();
      return [...document.querySelectorAll('#kv-lib-dialog .kv-lib-grid img')].filter((image) => {
        const box = image.getBoundingClientRect();
        return box.bottom >= main.top - 120 && box.top <= main.bottom + 120;
      }).length;
    };
  });
  // The start-up update check shows its dialog first; the panel does not open over another dialog.
  await page.waitForFunction(() => {
    const gate = window.QMSProfessionalHost41;
    const dialog = document.getElementById('kv-update-dialog');
    return Boolean(gate) && !gate.startupPending && Boolean(dialog) && !dialog.open &&
      window.localStorage.getItem('kv_updates_v41_last_ack_version') !== null;
  });
  if (!(await page.evaluate(() => window.KVDesignLibraryNative.open()))) throw new Error('the panel did not open');
  const freshReach = await page.evaluate(() => window.__inReach());
  await page.waitForTimeout(800);
  const freshRequests = thumbnails;

  const timedRefresh = () => page.evaluate(async () => {
    performance.clearResourceTimings();
    await window.KVDesignLibraryNative.refreshPersonal();
    void document.querySelector('#kv-lib-dialog .kv-lib-grid').offsetHeight;
    const done = performance.now();
    const timing = performance.getEntriesByType('resource').filter((entry) => entry.name.endsWith('/ipc/library_list_v1')).pop();
    return { ms: done - timing.responseEnd };
  });
  // Counting the cards in reach lays out every card: it is done outside the timed and counted parts.
  const inReachNow = () => page.evaluate(() => window.__inReach());

  const freshTimes = [];
  const gridTimes = [];
  const anchorTimes = [];
  const cpu = { fresh: 0, grid: 0, anchor: 0 };
  const counted = async (name, run) => {
    const before = rendererCpu();
    const result = await run();
    cpu[name] += rendererCpu() - before;
    return result;
  };
  const requests = [];
  const reach = [];
  for (let round = 0; round <= rounds; round += 1) {
    // Into an empty grid.
    listing = empty;
    await page.evaluate(() => window.KVDesignLibraryNative.refreshPersonal());
    await page.evaluate(() => document.querySelector('#kv-lib-dialog .kv-lib-main').scrollTo(0, 0));
    listing = listings[(2 * round + 1) % 3];
    const fresh = await counted('fresh', timedRefresh);
    await page.waitForTimeout(400);
    // Over a grid of other projects.
    thumbnails = 0;
    await page.evaluate(() => document.querySelector('#kv-lib-dialog .kv-lib-main').scrollTo(0, 0));
    listing = listings[(2 * round + 2) % 3];
    const grid = await counted('grid', timedRefresh);
    await page.waitForTimeout(800);
    const inReach = await inReachNow();
    await page.evaluate(() => {
      window.__anchorCards = [...document.querySelectorAll('#kv-lib-dialog .kv-lib-grid article')].map((card) => ({
        title: card.querySelector('h3').textContent, line: card.querySelector('p').textContent }));
    });
    const anchor = await counted('anchor', () => page.evaluate(() => {
      const cards = window.__anchorCards;
      const started = performance.now();
      const box = document.createElement('div');
      box.className = 'kv-lib-grid';
      for (const card of cards) {
        const article = document.createElement('article');
        article.className = 'kv-lib-card';
        const image = document.createElement('img');
        image.className = 'kv-lib-thumb';
        const title = document.createElement('h3');
        title.textContent = card.title;
        const line = document.createElement('p');
        line.textContent = card.line;
        const open = document.createElement('button');
        open.textContent = 'Open Project';
        const details = document.createElement('button');
        details.textContent = 'Details';
        article.append(image, title, line, open, details);
        box.append(article);
      }
      const main = document.querySelector('#kv-lib-dialog .kv-lib-main');
      main.append(box);
      void box.offsetHeight;
      const elapsed = performance.now() - started;
      box.remove();
      return elapsed;
    }));
    requests.push(thumbnails);
    reach.push(inReach);
    if (round === 0) continue;
    freshTimes.push(fresh.ms);
    gridTimes.push(grid.ms);
    anchorTimes.push(anchor);
  }
  const freshMs = median(freshTimes);
  const gridMs = median(gridTimes);
  const anchorMs = median(anchorTimes);
  console.log(`library grid: ${ITEMS} forged projects (median of ${rounds}), load ${os.loadavg().map((value) => value.toFixed(2)).join(' ')}`);
  console.log(`  reply to laid-out grid, empty grid before: ${freshMs.toFixed(2)} ms (${(freshMs / anchorMs).toFixed(2)} x)`);
  console.log(`  reply to laid-out grid, 1,000 other cards before: ${gridMs.toFixed(2)} ms (${(gridMs / anchorMs).toFixed(2)} x)`);
  console.log(`  anchor (plain DOM cards): ${anchorMs.toFixed(2)} ms`);
  console.log(`  ratio: ${(Math.max(freshMs, gridMs) / anchorMs).toFixed(2)} x (goal <= 3)`);
  console.log(`  renderer CPU over ${rounds + 1} rounds: empty grid before ${cpu.fresh.toFixed(2)} s, other cards before ${cpu.grid.toFixed(2)} s, `
    + `anchor ${cpu.anchor.toFixed(2)} s: ${(cpu.fresh / cpu.anchor).toFixed(2)} x / ${(cpu.grid / cpu.anchor).toFixed(2)} x`);
  console.log(`  thumbnail requests before scrolling, first grid: ${freshRequests} (cards within reach: ${freshReach}); refreshed grids at most ${Math.max(...requests)} (within reach: ${Math.min(...reach)})`);
});
