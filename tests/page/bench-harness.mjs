// What the page benchmarks share: the median of their rounds, and a page on a test host and a
// browser of the run's own, all closed however the benchmark ends.
import { launchBrowser, startTestHost } from './page-harness.mjs';

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Runs `round()` once to warm the engine and then `rounds` times; each gives `ms`, the measured
// time, `anchorMs`, its anchor's in the same round, and any other members, of which the last
// round's are kept. Gives the medians of the counted rounds and those last members.
export async function anchoredRounds(rounds, round) {
  const times = [];
  const anchorTimes = [];
  let last = {};
  for (let k = 0; k <= rounds; k += 1) {
    const { ms, anchorMs, ...rest } = await round();
    last = rest;
    if (k === 0) continue;
    times.push(ms);
    anchorTimes.push(anchorMs);
  }
  return { ms: median(times), anchorMs: median(anchorTimes), last };
}

// Runs `body(page, host)` on START.html in a new browser context with the host's init script (its
// flags and bridge). `beforeLoad(page)` runs before the page loads, for routes that must answer its
// start-up.
export async function withBenchPage({ viewport = { width: 1440, height: 960 }, beforeLoad } = {}, body) {
  const host = await startTestHost();
  let browser = null;
  try {
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport });
    await context.addInitScript({ content: await (await fetch(host.base + '__host/init.js')).text() });
    const page = await context.newPage();
    if (beforeLoad) await beforeLoad(page);
    await page.goto(host.base + 'START.html');
    await body(page, host);
    await context.close();
  } finally {
    await browser?.close();
    await host.stop();
  }
}
