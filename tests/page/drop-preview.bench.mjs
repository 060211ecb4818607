// Benchmark of the drop bridge's live preview: 1,000 previews of one dragged stone through
// QMSNativeDrop70Z (the pointer chain, the waiting slot, the stamp checks and the copy of the
// page's stone into the reply), each awaited until the page would redraw, against a fake host that
// answers at once. The anchor, in the same run: 1,000 bare awaited invoke calls to the same fake
// with the same arguments, each a preview without the bridge: the caller's dragged stone is sent,
// the answer is shown and the page redraws, and the caller awaits the redraw exactly as it awaits
// a preview, so the two differ only by the bridge. Goal: within 2 x the anchor. The first ten
// rounds warm the engine and are not counted. On a busy machine run more rounds.
// Run: node drop-preview.bench.mjs [rounds]
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { median } from './bench-harness.mjs';
import { lendShell } from './shell-stand-in.mjs';

const rounds = Number(process.argv[2] ?? 7);
const PREVIEWS = 1000;
const assets = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'assets');
const source = readFileSync(path.join(assets, 'native-drop70z.js'), 'utf8');
const rulesSource = readFileSync(path.join(assets, 'stone-rules.js'), 'utf8');
const heldLocksSource = readFileSync(path.join(assets, 'held-locks.js'), 'utf8');

// The fake host: a begin hands out a handle, a preview finds the spot as asked.
let queries = 0;
const host = {
  async invoke(name, args) {
    if (name === 'native_drop_begin') return { contract: 'retained-drop70z-v1', handle: 1, points: 0, preparations: 1, schema: 1 };
    queries += 1;
    const changes = args.query.changes.map(({ x, y }) => ({ x, y }));
    return { kind: 'valid', changes, offset: { x: 0, y: 0 }, radius: 0.7, requested: changes };
  },
};

// An ordinary editor of 2,000 stones on a grid, the drop bridge loaded over it.
const stones = Array.from({ length: 2000 }, (_, i) => ({ x: 5 + (i % 50) * 4, y: 5 + Math.floor(i / 50) * 4, color: 0, homeX: 5 + (i % 50) * 4, homeY: 5 + Math.floor(i / 50) * 4 }));
let redrawn = null;
const window = {
  CorvensteadHost: host,
  QMSNativeFilled70X: { backend: 'native' },
  QMSNativeColor70Z: { resolveProfile: async () => 'v8-rounded-static-rgb-v1' },
  stones,
  layers: [{ color: '#ff0000', hidden: false }],
  options: { width: 210, height: 170, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100 },
  selected: new Set([7]),
  revision: 1,
  sourceSelectionSequence: 1,
  activeColor: 0,
  zoom: 4,
  draw: () => redrawn?.(),
};
lendShell(window);
new Function('window', rulesSource)(window);
new Function('window', heldLocksSource)(window);
new Function('window', 'document', source)(window, undefined);
const drop = window.QMSNativeDrop70Z;

const clock = () => Number(process.hrtime.bigint()) / 1e6;

// Every preview must reach the host: a bridge that dropped some would look cheaper than it is.
function countedQueries(sent) {
  if (sent !== PREVIEWS) throw new Error(`${sent} queries reached the host for ${PREVIEWS} previews`);
}

async function previews() {
  const object = drop.context([7]);
  // The context's begin is the gesture's, not a preview's: it is sent before the clock starts.
  await object.request([{ ...stones[7], x: 33 }]);
  queries = 0;
  const started = clock();
  for (let i = 0; i < PREVIEWS; i += 1) {
    const shown = new Promise((resolve) => { redrawn = resolve; });
    drop.previewManualPlacement([{ ...stones[7], x: 33 + (i % 10) / 10 }], [7], object);
    await shown;
  }
  const ms = clock() - started;
  countedQueries(queries);
  await object.release();
  return ms;
}

// The anchor: what a preview is without the bridge. The editor's dragged stone, one awaited invoke
// with the preview's arguments, the answer shown (kept where the stage reads it, so it is used) and
// the page redrawn, awaited the way the preview loop awaits its redraw.
const identity = { schema: 1, projectId: 'editor-drop', revision: 0, sourceRevision: 1, session: 1 };
const show = (reply) => {
  window.dropPreview = reply;
  window.draw();
};

async function bareInvoke(given) {
  show(await host.invoke('native_drop_query', {
    handle: 1, identity, query: { operation: 'preview', changes: [{ i: 7, x: given[0].x, y: given[0].y }], zoom: window.zoom },
  }));
}

async function bareInvokes() {
  queries = 0;
  const started = clock();
  for (let i = 0; i < PREVIEWS; i += 1) {
    const shown = new Promise((resolve) => { redrawn = resolve; });
    bareInvoke([{ ...stones[7], x: 33 + (i % 10) / 10 }]);
    await shown;
  }
  const ms = clock() - started;
  countedQueries(queries);
  return ms;
}

// The least any live preview can take: the anchor with the one turn the bridge must wait, since
// the caller's turn ends before the query is sent (so a burst of moves sends only the last).
const turnEnded = Promise.resolve();
let asked = null;
const ask = () => bareInvoke(asked);

async function bareChains() {
  queries = 0;
  const started = clock();
  for (let i = 0; i < PREVIEWS; i += 1) {
    const shown = new Promise((resolve) => { redrawn = resolve; });
    asked = [{ ...stones[7], x: 33 + (i % 10) / 10 }];
    turnEnded.then(ask);
    await shown;
  }
  const ms = clock() - started;
  countedQueries(queries);
  return ms;
}

const previewTimes = [];
const anchorTimes = [];
const chainTimes = [];
// The engine optimises on a background thread; on a busy machine the bridge's many small functions
// took up to ten rounds to reach their optimised code, and a round counted before that measures
// the interpreter.
for (let round = 0; round < 10; round += 1) {
  await previews();
  await bareInvokes();
  await bareChains();
}
for (let round = 0; round < rounds; round += 1) {
  previewTimes.push(await previews());
  anchorTimes.push(await bareInvokes());
  chainTimes.push(await bareChains());
}
const previewMs = median(previewTimes);
const anchorMs = median(anchorTimes);
const chainMs = median(chainTimes);
console.log(`drop preview: ${PREVIEWS} live previews of one dragged stone in a 2,000-stone layout (median of ${rounds})`);
console.log(`  bridge  ${previewMs.toFixed(2)} ms  ${(previewMs / PREVIEWS * 1000).toFixed(2)} us per preview`);
console.log(`  invoke  ${anchorMs.toFixed(2)} ms  ${(anchorMs / PREVIEWS * 1000).toFixed(2)} us per awaited call shown and redrawn`);
console.log(`  chain   ${chainMs.toFixed(2)} ms  ${(chainMs / PREVIEWS * 1000).toFixed(2)} us per bare chain of the preview's shape`);
console.log(`  ratio ${(previewMs / anchorMs).toFixed(2)} x the anchor (goal: within 2 x); bare chain ${(chainMs / anchorMs).toFixed(2)} x the anchor;`
  + ` bridge ${(previewMs / chainMs).toFixed(2)} x the bare chain`);
