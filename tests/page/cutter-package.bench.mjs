// Benchmark of the page's stored ZIP writer: 36 SVG members of 20 MB in all plus a 1 MB PNG,
// beside Buffer.concat of the same bytes in the same run (copying them once is the bound).
// The writer takes the SVG members as text, as the package does. On a busy machine run more rounds.
// Run: node cutter-package.bench.mjs [rounds]
import { loadScripts } from './cutter-load.mjs';
import { median } from './bench-harness.mjs';

const rounds = Number(process.argv[2] ?? 7);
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
  const started = process.hrtime.bigint();
  const result = body();
  return { ms: Number(process.hrtime.bigint() - started) / 1e6, result };
}

// The bound copies the bytes the archive holds: the members already encoded.
const encoded = entries.map(([, data]) => (typeof data === 'string' ? encoder.encode(data) : data));

const zipTimes = [];
const boundTimes = [];
let bytes = 0;
for (let round = 0; round < rounds; round += 1) {
  const zipped = time(() => packer.zip(entries));
  zipTimes.push(zipped.ms);
  bytes = zipped.result.size;
  const bound = time(() => Buffer.concat(encoded));
  boundTimes.push(bound.ms);
}
const zipMs = median(zipTimes);
const boundMs = median(boundTimes);
const mb = bytes / 1e6;
console.log(`cutter-package zip: ${entries.length} members, ${mb.toFixed(2)} MB`);
console.log(`  zip          ${zipMs.toFixed(1)} ms  ${(mb / (zipMs / 1000)).toFixed(0)} MB/s (median of ${rounds})`);
console.log(`  Buffer.concat ${boundMs.toFixed(1)} ms  ${(mb / (boundMs / 1000)).toFixed(0)} MB/s`);
console.log(`  ratio ${(zipMs / boundMs).toFixed(2)} x the bound (goal: within 3 x)`);
