// Benchmark of the page's stored ZIP writer: 36 SVG members of 20 MB in all plus a 1 MB PNG,
// beside Buffer.concat of the same bytes in the same run (copying them once is the bound).
// The writer takes the SVG members as text, as the package does. On a busy machine run more rounds.
// Both sides are treated alike as to memory: a package is written once per export, into memory the
// page has not used, so every block above 64 KB is a new mapping for both (glibc's mmap threshold,
// fixed for the run; left to itself the allocator reuses a freed 21 MB block or maps a new one
// depending on when the collector last ran, which swung the bound 4 x). Each run starts after a
// collection, and nothing of one run is alive during the next. Times are processor time (page
// faults included), not the clock, which on a loaded machine also counts waiting for a processor.
// The two sides alternate in which goes first, the first rounds only warm up, and the ratio is the
// median of each round's own ratio.
// Run: node cutter-package.bench.mjs [rounds]
import { spawnSync } from 'node:child_process';
import v8 from 'node:v8';
import vm from 'node:vm';
import { loadScripts } from './cutter-load.mjs';
import { median } from './bench-harness.mjs';

if (process.env.MALLOC_MMAP_THRESHOLD_ === undefined) {
  const child = spawnSync(process.execPath, process.argv.slice(1), {
    stdio: 'inherit', env: { ...process.env, MALLOC_MMAP_THRESHOLD_: String(64 * 1024) },
  });
  process.exit(child.status ?? 1);
}

const rounds = Number(process.argv[2] ?? 15);
const WARM_UP = 3;
v8.setFlagsFromString('--expose-gc');
const collect = vm.runInNewContext('gc');
const { QMSCutterPackageCT01: packer } = loadScripts(['cutter-package-ct01.js']);

const SVG_TOTAL = 20 * 1000 * 1000;
const perSvg = Math.floor(SVG_TOTAL / 36);
const svgs = [];
for (let i = 0; i < 36; i += 1) {
  const head = `<svg xmlns="http://www.w3.org/2000/svg" width="292.1mm" height="292.1mm" viewBox="0 0 292.1 292.1">`;
  let body = '';
  let n = 0;
  while (head.length + body.length < perSvg - 8) {
    body += `<circle cx="${(n % 97) + 0.25}" cy="${Math.floor(n / 97) % 290}.5" r="1.5" fill="#a1b2c3"/>`;
    n += 1;
  }
  svgs.push(`${head}${body}</svg>`.padEnd(perSvg, ' ').slice(0, perSvg));
}
const png = new Uint8Array(1000 * 1000);
for (let i = 0; i < png.length; i += 1) png[i] = (i * 2654435761) >>> 24;
const entries = svgs.map((svg, i) => [`${String(i + 1).padStart(3, '0')}_R1_C${i + 1}.svg`, svg]);
entries.push(['Tile_Layout.png', png]);

const encoder = new TextEncoder();
function time(body) {
  const started = process.cpuUsage();
  const result = body();
  const used = process.cpuUsage(started);
  return { ms: (used.user + used.system) / 1000, result };
}

// The bound copies the bytes the archive holds: the members already encoded.
const encoded = entries.map(([, data]) => (typeof data === 'string' ? encoder.encode(data) : data));

const zipTimes = [];
const boundTimes = [];
const ratios = [];
let bytes = 0;
// Only the time and the size leave a run: neither side's output is alive while the other runs.
const measure = (body) => {
  collect();
  const { ms, result } = time(body);
  return { ms, size: result.size ?? result.length };
};
for (let round = 0; round < WARM_UP + rounds; round += 1) {
  let zipped = null;
  let bound = null;
  if (round % 2 === 0) {
    zipped = measure(() => packer.zip(entries));
    bound = measure(() => Buffer.concat(encoded));
  } else {
    bound = measure(() => Buffer.concat(encoded));
    zipped = measure(() => packer.zip(entries));
  }
  bytes = zipped.size;
  if (round < WARM_UP) continue;
  zipTimes.push(zipped.ms);
  boundTimes.push(bound.ms);
  ratios.push(zipped.ms / bound.ms);
}
const zipMs = median(zipTimes);
const boundMs = median(boundTimes);
const mb = bytes / 1e6;
console.log(`cutter-package zip: ${entries.length} members, ${mb.toFixed(2)} MB`);
console.log(`  zip          ${zipMs.toFixed(1)} ms  ${(mb / (zipMs / 1000)).toFixed(0)} MB/s (median of ${rounds})`);
console.log(`  Buffer.concat ${boundMs.toFixed(1)} ms  ${(mb / (boundMs / 1000)).toFixed(0)} MB/s`);
console.log(`  ratio ${median(ratios).toFixed(2)} x the bound (median of the rounds' ratios; goal: within 3 x)`);
