// Benchmark of the update panel's progress path: 10,000 "downloading" payloads of a running
// preparation pushed through the updater bridge's progress subscription into the panel (payload
// checks, byte sizes, percentage, the progress section of the dialog), on the page stand-in of the
// panel's node tests. The anchor, in the same run: the same payloads delivered the same way to a
// handler that only reads them. Goals: within 10 x the anchor, and under 0.2 ms per event. The first
// round warms the engine and is not counted. On a busy machine run more rounds.
// Run: node update-progress.bench.mjs [rounds]
import { ScriptedHost, loadUpdatePage, settle } from './update-panel-load.mjs';
import { median } from './bench-harness.mjs';

const rounds = Number(process.argv[2] ?? 7);
const EVENTS = 10000;
const TOTAL = 134217728;
const EVENT = 'corvenstead-update-progress41';

const payloads = Array.from({ length: EVENTS }, (_, i) => ({
  status: 'downloading', receivedBytes: Math.floor((i + 1) * TOTAL / EVENTS), totalBytes: TOTAL, message: null,
}));

// A panel whose preparation of 1.0.18 is running and waits for its reply.
const host = new ScriptedHost({
  update_version41: '1.0.17',
  update_history41: [],
  update_settings41: { checkOnStartup: true },
  update_check41: { configured: true, currentVersion: '1.0.17', available: true, latestVersion: '1.0.18', notes: '', publishedAt: null },
});
const page = loadUpdatePage({ host });
await settle();
page.byId('kv-update-install').click();
await settle();
if (page.status() !== 'downloading') throw new Error(`the preparation did not start: ${page.status()}`);

let sink = 0;
const reader = (event) => {
  const payload = event.payload;
  sink += payload.receivedBytes + payload.totalBytes + payload.status.length;
};
await host.listen(EVENT, reader);
const readerHandlers = new Set([reader]);
const panelHandlers = host.handlers.get(EVENT);
panelHandlers.delete(reader);

const clock = () => Number(process.hrtime.bigint()) / 1e6;
// One round of every payload through the host's delivery to the given handlers, in ms.
function deliver(handlers) {
  host.handlers.set(EVENT, handlers);
  const started = clock();
  for (const payload of payloads) host.emit(payload);
  return clock() - started;
}

const panel = [];
const anchor = [];
for (let round = 0; round <= rounds; round += 1) {
  const a = deliver(readerHandlers);
  const p = deliver(panelHandlers);
  if (round === 0) continue;
  anchor.push(a);
  panel.push(p);
}
host.handlers.set(EVENT, panelHandlers);
if (page.text('kv-update-percent') !== '100%' || page.text('kv-update-byte-label') !== '128.0 MB of 128.0 MB') {
  throw new Error('the panel did not show the last payload');
}

const perEvent = (ms) => ms * 1000 / EVENTS;
const panelUs = perEvent(median(panel));
const anchorUs = perEvent(median(anchor));
const ratio = panelUs / anchorUs;
const { loadavg } = await import('node:os');
console.log(`load ${loadavg().map((value) => value.toFixed(2)).join(' ')}, ${rounds} rounds of ${EVENTS} events (sink ${sink > 0})`);
console.log(`panel  ${panelUs.toFixed(3)} µs per event`);
console.log(`anchor ${anchorUs.toFixed(3)} µs per event`);
console.log(`ratio  ${ratio.toFixed(2)} (goal <= 10), panel ${(panelUs / 1000).toFixed(5)} ms per event (goal < 0.2)`);
process.exitCode = ratio <= 10 && panelUs < 200 ? 0 : 1;
