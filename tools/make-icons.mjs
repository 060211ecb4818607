// Writes the program's icon: one geometry (rhinestones in a diamond on a rounded square) drawn as
// SVG for the page and the desktop, and as PNGs of the usual sizes, supersampled 4 × 4 per pixel.
// Run with node from the repository root: node tools/make-icons.mjs
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { png } from '../tests/page/test-images.mjs';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const SIDE = 256;
const BACK = { x: 8, y: 8, size: 240, radius: 52, color: [112, 80, 181] };
const CENTRE = 128;
const REACH = 78;

// Stones along the diamond's four edges, then the centre stone.
const stones = [];
for (let edge = 0; edge < 4; edge += 1) {
  const angle = (edge * Math.PI) / 2;
  const next = ((edge + 1) * Math.PI) / 2;
  for (let k = 0; k < 4; k += 1) {
    const t = k / 4;
    const x = CENTRE + REACH * ((1 - t) * Math.cos(angle) + t * Math.cos(next));
    const y = CENTRE - REACH * ((1 - t) * Math.sin(angle) + t * Math.sin(next));
    stones.push({ x, y, r: 12, color: [255, 255, 255] });
  }
}
stones.push({ x: CENTRE, y: CENTRE, r: 24, color: [242, 207, 36] });

const hex = ([r, g, b]) => `#${[r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
const round = (v) => Math.round(v * 100) / 100;

const svg = [
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${SIDE} ${SIDE}" width="${SIDE}" height="${SIDE}">`,
  `<rect x="${BACK.x}" y="${BACK.y}" width="${BACK.size}" height="${BACK.size}" rx="${BACK.radius}" fill="${hex(BACK.color)}"/>`,
  ...stones.map((s) => `<circle cx="${round(s.x)}" cy="${round(s.y)}" r="${s.r}" fill="${hex(s.color)}"/>`),
  '</svg>',
  '',
].join('\n');

function insideBack(x, y) {
  const l = BACK.x + BACK.radius;
  const r = BACK.x + BACK.size - BACK.radius;
  const dx = x < l ? l - x : x > r ? x - r : 0;
  const dy = y < l ? l - y : y > r ? y - r : 0;
  return x >= BACK.x && x <= BACK.x + BACK.size && y >= BACK.y && y <= BACK.y + BACK.size &&
    dx * dx + dy * dy <= BACK.radius * BACK.radius;
}

function colourAt(x, y) {
  for (let i = stones.length - 1; i >= 0; i -= 1) {
    const s = stones[i];
    if ((x - s.x) ** 2 + (y - s.y) ** 2 <= s.r * s.r) return s.color;
  }
  return insideBack(x, y) ? BACK.color : null;
}

function raster(size) {
  const scale = SIDE / size;
  const n = 4;
  return png(size, size, (px, py) => {
    let r = 0;
    let g = 0;
    let b = 0;
    let a = 0;
    for (let j = 0; j < n; j += 1) {
      for (let i = 0; i < n; i += 1) {
        const c = colourAt((px + (i + 0.5) / n) * scale, (py + (j + 0.5) / n) * scale);
        if (c === null) continue;
        r += c[0];
        g += c[1];
        b += c[2];
        a += 1;
      }
    }
    if (a === 0) return [0, 0, 0, 0];
    return [Math.round(r / a), Math.round(g / a), Math.round(b / a), Math.round((255 * a) / (n * n))];
  });
}

const folder = path.join(root, 'web', 'assets', 'icons');
mkdirSync(folder, { recursive: true });
writeFileSync(path.join(folder, 'corvenstead.svg'), svg);
for (const size of [16, 32, 48, 64, 128, 256]) writeFileSync(path.join(folder, `corvenstead-${size}.png`), raster(size));
