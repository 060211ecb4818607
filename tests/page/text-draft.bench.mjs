// Benchmark of the Text Studio's draft check: QMSTextDraft.normalize of a 64-letter draft with four
// radial effects, 10,000 calls a round, beside JSON.parse(JSON.stringify(draft)) of the same draft
// in the same run (a deep copy of the same members is the bound). Goal: within 10 × the bound.
// Medians of the rounds; the machine is shared: note `uptime` with the figures.
// Run (from tests/page): node text-draft.bench.mjs [rounds]
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { median } from './bench-harness.mjs';

const rounds = Number(process.argv[2] ?? 7);
const CALLS = 10000;
const assets = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'assets');

// The page's font list as the page holds it: a catalogue entry with its character map.
const codePoints = [];
for (let c = 32; c < 0x250; c += 1) codePoints.push(c);
const window = { QMS65Fonts: Object.freeze([Object.freeze({ id: 'sansbold', family: 'Lettering sansbold',
  label: 'Sans Bold', weight: 700, codePoints: Object.freeze(codePoints) })]) };
const context = vm.createContext({ window, TextEncoder });
vm.runInContext(readFileSync(path.join(assets, 'text-draft.js'), 'utf8'), context, { filename: 'text-draft.js' });
const drafts = window.QMSTextDraft;

const letters = [];
for (let i = 0; i < 64; i += 1) {
  letters.push({ id: `glyph-m3x9q2-${i + 1}`, char: String.fromCharCode(65 + (i % 26)), font: 'sansbold',
    x: 40 + i * 14.25, y: 350 + (i % 7) * 3.5, size: 27.5, rotation: (i % 9) - 4, stretch: 100, color: '#7652bd' });
}
const effects = [1, 2, 3, 4].map((n) => ({ id: `effect-${n}`, seed: 13 + n, color: '#7655c5', secondary: '#a65a80',
  density: 0.65, band: 65, direction: 0, bias: 0, mixed: false, visible: true }));
const draft = { schema: 1, words: 'ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKL', font: 'sansbold',
  layout: 'Horizontal', frameWidthIn: 10, frameHeightIn: 7, frameLocked: true, effects, spacing: 20,
  lineSpacing: 30, curve: 50, tangent: true, letters, shadow: false, offset: 14, shadowColor: '#334155' };
if (drafts.normalize(draft).letters.length !== 64) throw new Error('the draft did not normalise');

let sink = 0;
function time(body) {
  const started = process.hrtime.bigint();
  for (let i = 0; i < CALLS; i += 1) sink += body().letters.length;
  return Number(process.hrtime.bigint() - started) / 1e3 / CALLS;  // µs per call
}

const normalizeTimes = [];
const copyTimes = [];
time(() => drafts.normalize(draft));  // warm both paths once
time(() => JSON.parse(JSON.stringify(draft)));
for (let round = 0; round < rounds; round += 1) {
  normalizeTimes.push(time(() => drafts.normalize(draft)));
  copyTimes.push(time(() => JSON.parse(JSON.stringify(draft))));
}
const normalizeUs = median(normalizeTimes);
const copyUs = median(copyTimes);
console.log(`text-draft normalize: 64 letters, 4 effects, ${CALLS} calls a round (median of ${rounds})`);
console.log(`  normalize                      ${normalizeUs.toFixed(2)} µs per call`);
console.log(`  JSON.parse(JSON.stringify())   ${copyUs.toFixed(2)} µs per call`);
console.log(`  ratio ${(normalizeUs / copyUs).toFixed(2)} x the bound (goal: within 10 x)`);
if (sink === 0) console.log('');
