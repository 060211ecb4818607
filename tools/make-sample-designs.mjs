// Writes the sample library's three designs: black shapes on full transparency, each as a
// 1200 x 1200 8-bit RGBA PNG (supersampled 3 x 3 per pixel) and as an SVG of the same geometry,
// and the catalog that lists the PNGs with their sizes and SHA-256 digests.
// Run with node from the repository root: node tools/make-sample-designs.mjs
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { png } from '../tests/page/test-images.mjs';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const folder = path.join(root, 'web', 'assets', 'design-library');
const SIDE = 1200;
const C = SIDE / 2;
const RIGHTS = 'Original Corvenstead private draft; owner approval required before distribution.';
const round = (v) => Math.round(v * 100) / 100;

// Squared distance from (x, y) to the segment a-b.
function segmentDistance2(x, y, [ax, ay], [bx, by]) {
  const dx = bx - ax;
  const dy = by - ay;
  const t = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)));
  const px = ax + t * dx - x;
  const py = ay + t * dy - y;
  return px * px + py * py;
}

function insidePolygon(x, y, points) {
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i, i += 1) {
    const [xi, yi] = points[i];
    const [xj, yj] = points[j];
    if ((yi > y) !== (yj > y) && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

// ---- Petal rosette: eight elliptic petals around a round heart --------------------------------------
const PETALS = Array.from({ length: 8 }, (_, k) => ({ angle: (k * Math.PI) / 4, reach: 270, rx: 230, ry: 92 }));
const HEART = 130;

function rosette(x, y) {
  const dx = x - C;
  const dy = y - C;
  if (dx * dx + dy * dy <= HEART * HEART) return true;
  return PETALS.some(({ angle, reach, rx, ry }) => {
    const u = dx * Math.cos(angle) + dy * Math.sin(angle) - reach;
    const v = -dx * Math.sin(angle) + dy * Math.cos(angle);
    return (u * u) / (rx * rx) + (v * v) / (ry * ry) <= 1;
  });
}

const rosetteSvg = [
  `<circle cx="${C}" cy="${C}" r="${HEART}"/>`,
  ...PETALS.map(({ angle, reach, rx, ry }) => `<ellipse cx="${round(C + reach * Math.cos(angle))}" ` +
    `cy="${round(C + reach * Math.sin(angle))}" rx="${rx}" ry="${ry}" ` +
    `transform="rotate(${round((angle * 180) / Math.PI)} ${round(C + reach * Math.cos(angle))} ${round(C + reach * Math.sin(angle))})"/>`),
];

// ---- Mountain sunrise: a sun disc over an outlined mountain with a ridge line ------------------------
const SUN = { x: C, y: 300, r: 150 };
const MOUNTAIN = [[140, 1020], [C, 540], [1060, 1020]];
const OUTLINE = 44;
const RIDGE = [[330, 800], [460, 720], [C, 790], [740, 700], [870, 810]];
const RIDGE_WIDTH = 30;

function sunrise(x, y) {
  if ((x - SUN.x) ** 2 + (y - SUN.y) ** 2 <= SUN.r * SUN.r) return true;
  const half2 = (OUTLINE / 2) ** 2;
  for (let i = 0; i < MOUNTAIN.length; i += 1) {
    if (segmentDistance2(x, y, MOUNTAIN[i], MOUNTAIN[(i + 1) % MOUNTAIN.length]) <= half2) return true;
  }
  const ridge2 = (RIDGE_WIDTH / 2) ** 2;
  for (let i = 0; i + 1 < RIDGE.length; i += 1) if (segmentDistance2(x, y, RIDGE[i], RIDGE[i + 1]) <= ridge2) return true;
  return false;
}

const pointList = (points) => points.map(([px, py]) => `${px},${py}`).join(' ');
const sunriseSvg = [
  `<circle cx="${SUN.x}" cy="${SUN.y}" r="${SUN.r}"/>`,
  `<polygon points="${pointList(MOUNTAIN)}" fill="none" stroke="#000" stroke-width="${OUTLINE}" stroke-linejoin="round"/>`,
  `<polyline points="${pointList(RIDGE)}" fill="none" stroke="#000" stroke-width="${RIDGE_WIDTH}" ` +
    'stroke-linecap="round" stroke-linejoin="round"/>',
];

// ---- Compass star: sixteen points with a round hole -----------------------------------------------------
const STAR = Array.from({ length: 32 }, (_, k) => {
  const angle = (k * Math.PI) / 16 - Math.PI / 2;
  const r = k % 2 === 0 ? (k % 4 === 0 ? 560 : 430) : 210;
  return [round(C + r * Math.cos(angle)), round(C + r * Math.sin(angle))];
});
const HOLE = 110;

function star(x, y) {
  if ((x - C) ** 2 + (y - C) ** 2 <= HOLE * HOLE) return false;
  return insidePolygon(x, y, STAR);
}

const starSvg = [
  `<path fill-rule="evenodd" d="M${STAR.map(([px, py]) => `${px} ${py}`).join(' L')} Z ` +
    `M${C + HOLE} ${C} A${HOLE} ${HOLE} 0 1 0 ${C - HOLE} ${C} A${HOLE} ${HOLE} 0 1 0 ${C + HOLE} ${C} Z"/>`,
];

function raster(inside) {
  const n = 3;
  return png(SIDE, SIDE, (px, py) => {
    let hits = 0;
    for (let j = 0; j < n; j += 1) {
      for (let i = 0; i < n; i += 1) if (inside(px + (i + 0.5) / n, py + (j + 0.5) / n)) hits += 1;
    }
    return [0, 0, 0, Math.round((255 * hits) / (n * n))];
  });
}

const designs = [
  { id: 'petal-rosette', title: 'Petal rosette', inside: rosette, svg: rosetteSvg },
  { id: 'mountain-sun', title: 'Mountain sunrise', inside: sunrise, svg: sunriseSvg },
  { id: 'compass-star', title: 'Compass star', inside: star, svg: starSvg },
];

mkdirSync(folder, { recursive: true });
const items = [];
for (const design of designs) {
  const bytes = raster(design.inside);
  writeFileSync(path.join(folder, design.id + '.png'), bytes);
  writeFileSync(path.join(folder, design.id + '.svg'), [
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${SIDE} ${SIDE}" width="${SIDE}" height="${SIDE}">`,
    ...design.svg,
    '</svg>',
    '',
  ].join('\n'));
  items.push({ id: design.id, title: design.title, file: design.id + '.png', bytes: bytes.length,
    sha256: createHash('sha256').update(bytes).digest('hex'), width: SIDE, height: SIDE, rights: RIGHTS });
}
writeFileSync(path.join(folder, 'catalog.json'), JSON.stringify({
  schema: 1, collection: 'Corvenstead original drafts', remoteEnabled: false, items,
}, null, 2) + '\n');
