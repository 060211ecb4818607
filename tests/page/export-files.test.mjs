// The cutting files of a layout of each generation mode, written through the export panel and the
// cutting-machine dialog against the browser test host's real commands, then read back from the
// disk and checked for what each file promises a person who cuts from it: the layout SVG (sizes
// in points of the design's millimetres, one group per visible colour, one hole per stone at the
// cutting-hole radius), the stone list (its columns, counts and costs), the 300 ppi PNG, the host's
// tiled ZIP and the page's own cutting package (their members, stored entries and PDF guides).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { choose, dialogLog, files, openEditor, queueDialogs, usePageHost } from './page-harness.mjs';
import { decodePng } from './test-images.mjs';
import { applyStoneSizes, discAndBar, newProjectWithArtwork, previewAndApply, statusMatching as waitForStatus, statusOf } from './generated-layout.mjs';
import { checkGuidePdf, checkStoredZip } from './export-file-checks.mjs';
import { studioLetteringInReview } from './unified-page.mjs';

usePageHost({ scratch: 'export-files' });

const TEXT = {
  header: 'Color,Stone size,Stone diameter mm,Hole diameter mm,Quantity,Estimated stone cost USD',
  notice: 'Geometry checks are not physical cutter certification. Import at original mm size, preserve grouping, '
    + 'and cut a material test. Guides are separate; do not trim through holes in overlapping sheet halos.',
};
const LONG = { timeout: 180000 };
const POINTS_PER_MM = 72 / 25.4;
const FIXED_MEMBERS = ['Tile_Layout.png', 'Assembly_Guide.pdf', 'Tile_Coordinates.json', 'Cutting_Information.txt'];

// A new project with the artwork imported, laid out in `mode` and applied; the project after.
async function generated(page, mode) {
  await newProjectWithArtwork(page, discAndBar('modes.png'));
  await choose(page, '#artwork-mode', mode);
  const project = await previewAndApply(page);
  await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
  return project;
}

// Runs `body` with a fresh editor page; its project is closed and its context ended after.
async function withEditor(body) {
  const editor = await openEditor();
  try {
    await body(editor);
  } finally {
    await editor.page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
}

// Presses `button` of the export panel with the save dialog answering `name` in the scratch
// folder; the written file's path and bytes, and the name the dialog offered.
async function exported(page, button, name, said) {
  const before = (await dialogLog()).shown.length;
  await page.evaluate(() => window.status('', 'info'));
  await queueDialogs({ path: path.join(files, name) });
  if (await page.locator('#kv-export[open]').count() === 0) {
    await page.click('#export');
    await page.locator('#kv-export[open]').waitFor();
  }
  await page.click(button);
  const shown = await waitForStatus(page, said);
  const written = shown.text.replace(said, '');
  const dialog = (await dialogLog()).shown.slice(before);
  assert.equal(dialog.length, 1, `${button}: one save dialog`);
  if (await page.locator('#kv-export[open]').count() > 0) await page.click('#exportClose');
  return { path: written, bytes: readFileSync(written), offered: dialog[0].defaultName };
}

// The native layout SVG, as the cutting-machine dialog's unverified export writes it.
async function exportedLayoutSvg(page, name) {
  const before = (await dialogLog()).shown.length;
  await page.evaluate(() => window.status('', 'info'));
  await queueDialogs({ path: path.join(files, name) });
  await page.evaluate(() => window.QMSCutterCT01.open());
  await page.locator('#kv-cutter[open]').waitFor();
  await page.click('#cutterUnverified');
  const shown = await waitForStatus(page, /^Native SVG exported: /);
  const written = shown.text.replace(/^Native SVG exported: /, '');
  const dialog = (await dialogLog()).shown.slice(before);
  return { path: written, bytes: readFileSync(written), offered: dialog.at(-1).defaultName };
}

const layerCounts = (project) => project.layers.map((_, i) => project.stones.filter((stone) => stone.color === i).length);
const visibleStones = (project) => project.stones.filter((stone) => project.layers[stone.color].hidden !== true);
const shortest = (value) => String(value);
const twoDecimals = (value) => (value < 0.005 ? '0.00' : value.toFixed(2));
const near = (a, b, tolerance = 1e-7) => Math.abs(a - b) <= tolerance;

// The layout SVG: its four head lines, one group per visible layer (an empty line for a hidden
// one), each stone's hole at its centre and at the cutting-hole radius, all in points.
function checkLayoutSvg(bytes, project, label) {
  const { width, height, diameter, holeExtra } = project.options;
  const text = bytes.toString('utf8');
  assert.equal(text.endsWith('</svg>'), true, `${label}: no line after the svg element`);
  const lines = text.split('\n');
  assert.equal(lines[0], '<?xml version="1.0" encoding="UTF-8"?>', label);
  const root = /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" width="([\d.]+)pt" height="([\d.]+)pt" viewBox="0 0 ([\d.]+) ([\d.]+)">$/.exec(lines[1]);
  assert.ok(root, `${label}: ${lines[1]}`);
  const [, w, h, vw, vh] = root.map(Number);
  assert.ok(near(w, width * POINTS_PER_MM, 1e-8) && near(h, height * POINTS_PER_MM, 1e-8) && w === vw && h === vh, `${label}: ${lines[1]}`);
  assert.equal(lines[2], '<title>Corvenstead Divurarozo Rurade layout</title>', label);
  const visible = visibleStones(project);
  const hole = diameter + holeExtra;
  assert.equal(lines[3], `<desc>${visible.length} holes; ${shortest(diameter)} mm stone; ${twoDecimals(hole)} mm hole. Verify dimensions before cutting.</desc>`, label);
  // The body: a line feed before every layer but the first (so a hidden one leaves an empty line),
  // a visible layer's group with one circle a line, then the closing tag with no line feed after.
  const expected = project.layers.map((layer, i) => (i > 0 ? '\n' : '') + (layer.hidden ? ''
    : `  <g id="color-${i + 1}" fill="${layer.color}">\n${project.stones.filter((stone) => stone.color === i).map(() => 'CIRCLE').join('\n')}\n  </g>`))
    .join('') + '\n</svg>';
  const circles = project.layers.flatMap((layer, i) => (layer.hidden ? [] : project.stones.filter((stone) => stone.color === i)));
  let next = 0;
  const body = lines.slice(4).map((line) => {
    const circle = /^ {4}<circle cx="(-?[\d.]+)" cy="(-?[\d.]+)" r="([\d.]+)"\/>$/.exec(line);
    if (!circle) return line;
    const [, cx, cy, r] = circle.map(Number);
    const stone = circles[next];
    next += 1;
    assert.ok(stone && near(cx, stone.x * POINTS_PER_MM) && near(cy, stone.y * POINTS_PER_MM), `${label}: ${line} for ${JSON.stringify(stone)}`);
    assert.ok(near(r, (hole / 2) * POINTS_PER_MM), `${label}: radius ${r}`);
    return 'CIRCLE';
  });
  assert.equal(body.join('\n'), expected, label);
}

// The stone list: its header, then one CR LF row per visible layer with the settings' size and
// diameter, the hole, the layer's stones and their cost at 8 USD a bag of 1440.
function checkStoneList(bytes, project, label) {
  const { diameter, holeExtra, size } = project.options;
  const counts = layerCounts(project);
  const rows = project.layers.flatMap((layer, i) => (layer.hidden ? [] : [[layer.color, size, shortest(diameter),
    twoDecimals(diameter + holeExtra), String(counts[i]), twoDecimals((8 * counts[i]) / 1440)].join(',')]));
  assert.equal(bytes.toString('utf8'), [TEXT.header, ...rows].join('\r\n'), label);
}

// The chunks of a PNG by type, in order.
function pngChunks(bytes) {
  const chunks = [];
  for (let at = 8; at < bytes.length; at += 12 + bytes.readUInt32BE(at)) {
    chunks.push({ type: bytes.toString('latin1', at + 4, at + 8), body: bytes.subarray(at + 8, at + 8 + bytes.readUInt32BE(at)) });
  }
  return chunks;
}

// The 300 ppi image: its pixel size from the design's millimetres, marked 300 ppi, 8-bit RGBA, the
// visible colours alone on a transparent ground.
function checkLayoutPng(bytes, project, label) {
  const chunks = pngChunks(bytes);
  assert.deepEqual([...new Set(chunks.map((chunk) => chunk.type))], ['IHDR', 'pHYs', 'IDAT', 'IEND'], label);
  const phys = chunks[1].body;
  assert.deepEqual([phys.readUInt32BE(0), phys.readUInt32BE(4), phys[8]], [11811, 11811, 1], label);
  const { width, height, pixels } = decodePng(bytes);
  assert.deepEqual([width, height], [Math.round((project.options.width / 25.4) * 300), Math.round((project.options.height / 25.4) * 300)], label);
  assert.equal(chunks[0].body[9], 6, `${label}: RGBA`);
  const opaque = new Set();
  let clear = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    if (pixels[i + 3] === 255) opaque.add(`#${[...pixels.subarray(i, i + 3)].map((v) => v.toString(16).padStart(2, '0')).join('')}`);
    if (pixels[i + 3] === 0) clear += 1;
  }
  const colours = [...new Set(visibleStones(project).map((stone) => project.layers[stone.color].color.toLowerCase()))].sort();
  assert.deepEqual([...opaque].sort(), colours, label);
  assert.ok(clear > 0, `${label}: transparent ground`);
}

// The host's tiled ZIP: the numbered sheets (one per colour when asked), then the layout picture, the
// guide, the plan and the information text, every visible stone cut once at its own place with the
// hole diameter `holeOf(index)`.
function checkTilePackage(bytes, project, holeOf, label, separateColors) {
  const members = checkStoredZip(bytes, label);
  const names = members.map((member) => member.name);
  const byName = new Map(members.map((member) => [member.name, member.bytes]));
  assert.deepEqual(names.slice(-4), FIXED_MEMBERS, label);
  const plan = JSON.parse(byName.get('Tile_Coordinates.json').toString('utf8'));
  const sheets = [];
  for (const sheet of plan.tiles) {
    const base = `${String(sheet.number).padStart(3, '0')}_R${sheet.row + 1}_C${sheet.column + 1}`;
    if (!separateColors) sheets.push(`${base}.svg`);
    else {
      const colours = [...new Set(sheet.stones.map((stone) => stone.color))].sort();
      sheets.push(...colours.map((colour) => `${base}_Color_${colour.slice(1)}.svg`));
    }
  }
  assert.deepEqual(names.slice(0, -4), sheets, label);
  // Every visible stone on one sheet, at its place, with the cutting-hole radius.
  const placed = plan.tiles.flatMap((sheet) => sheet.stones.map((stone) => ({ ...stone, x: stone.x + sheet.originX, y: stone.y + sheet.originY })));
  const visible = project.stones.map((stone, id) => ({ ...stone, id })).filter((stone) => project.layers[stone.color].hidden !== true);
  assert.deepEqual(placed.map((stone) => stone.id).sort((a, b) => a - b), visible.map((stone) => stone.id), `${label}: each stone once`);
  for (const stone of placed) {
    const own = project.stones[stone.id];
    assert.ok(near(stone.x, own.x, 1e-9) && near(stone.y, own.y, 1e-9) && near(stone.r, holeOf(stone.id) / 2, 1e-12)
      && stone.color === project.layers[own.color].color, `${label}: stone ${stone.id} ${JSON.stringify(stone)}`);
  }
  // The cutting files hold in points what the plan holds in millimetres.
  const cut = [];
  for (const name of sheets) {
    const svg = byName.get(name).toString('utf8');
    assert.match(svg, /<svg [^>]*width="[\d.]+pt" height="[\d.]+pt"/, `${label} ${name}`);
    const holes = [...svg.matchAll(/<circle data-stone-id="(\d+)" [^>]*r="([\d.]+)"/g)];
    assert.equal(holes.length, (svg.match(/<circle\b/g) || []).length, `${label} ${name}: every hole read`);
    for (const [, id, r] of holes) {
      assert.ok(near(Number(r) / POINTS_PER_MM, holeOf(Number(id)) / 2, 1e-7), `${label} ${name}: hole of stone ${id}`);
      cut.push(Number(id));
    }
  }
  assert.deepEqual(cut.sort((a, b) => a - b), visible.map((stone) => stone.id), `${label}: each stone cut once`);
  const picture = decodePng(byName.get('Tile_Layout.png'));
  assert.ok(picture.width <= 1001 && picture.height <= 641, `${label}: picture ${picture.width} × ${picture.height}`);
  assert.equal(pngChunks(byName.get('Tile_Layout.png')).some((chunk) => chunk.type === 'pHYs'), false, label);
  const info = byName.get('Cutting_Information.txt').toString('utf8');
  const infoLines = info.split('\n');
  assert.equal(infoLines.length, 6, `${label}: five lines, each ended`);
  assert.equal(infoLines[0], 'Corvenstead private native cutter package', label);
  assert.equal(infoLines[1], `Design ${project.options.width} x ${project.options.height} mm`, label);
  assert.equal(infoLines[3], TEXT.notice, label);
  assert.equal(infoLines[5], '', label);
  const lines = checkGuidePdf(byName.get('Assembly_Guide.pdf'), label);
  const fixed4 = (value) => value.toFixed(4);
  assert.equal(lines[0], 'CORVENSTEAD | TEMPLATE ASSEMBLY', label);
  assert.equal(lines[2], `Design ${fixed4(project.options.width)} x ${fixed4(project.options.height)} mm | ${plan.tiles.length} sections`, label);
  const references = plan.tiles.reduce((sum, sheet) => sum + new Set(sheet.stones.map((stone) => stone.color)).size, 0);
  assert.equal(lines.length, 12 + plan.tiles.length + references, label);
  return plan;
}


// A layout of several stone sizes is cut from the SVG its sizes are exported in: one group per
// colour and size with the size's hole, each visible stone once by its identity, at its place.
// Answers each stone's hole diameter by its index in the layout.
function checkSizedSvg(bytes, project, label) {
  const text = bytes.toString('utf8');
  const root = /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" width="([\d.]+)pt" height="([\d.]+)pt" viewBox="0 0 ([\d.]+) ([\d.]+)">/.exec(text);
  assert.ok(root, `${label}: ${text.slice(0, 160)}`);
  assert.ok(near(Number(root[1]), project.options.width * POINTS_PER_MM, 1e-8)
    && near(Number(root[2]), project.options.height * POINTS_PER_MM, 1e-8), label);
  assert.ok(text.endsWith('</svg>'), label);
  const index = new Map(project.stones.map((stone, i) => [stone.id70a, i]));
  const holes = new Map();
  for (const [, fill, size, hole, body] of text.matchAll(/<g fill="(#[0-9a-fA-F]{6})" data-size="(SS\d+)" data-hole-mm="([\d.]+)">(.*?)<\/g>/g)) {
    for (const [, id, cx, cy, r] of body.matchAll(/<circle data-stone-id="([^"]+)" cx="(-?[\d.]+)" cy="(-?[\d.]+)" r="([\d.]+)"\/>/g)) {
      const at = index.get(id);
      assert.ok(at !== undefined && !holes.has(at), `${label}: stone ${id} once`);
      const stone = project.stones[at];
      assert.equal(project.layers[stone.color].color, fill, `${label}: stone ${id} in its colour`);
      assert.ok(near(Number(cx), stone.x * POINTS_PER_MM) && near(Number(cy), stone.y * POINTS_PER_MM), `${label}: stone ${id} at its place`);
      assert.ok(near(Number(r) / POINTS_PER_MM, Number(hole) / 2), `${label}: stone ${id} at its group's hole`);
      holes.set(at, { hole: Number(hole), size });
    }
  }
  assert.deepEqual([...holes.keys()].sort((a, b) => a - b),
    project.stones.map((stone, i) => [stone, i]).filter(([stone]) => !project.layers[stone.color].hidden).map(([, i]) => i), `${label}: every visible stone`);
  assert.equal((text.match(/<circle\b/g) || []).length, holes.size, `${label}: every hole read`);
  return holes;
}

// The sized layout's materials list: one row per colour, size and hole, its quantity the stones the
// SVG cuts so.
function checkSizedList(bytes, project, holes, label) {
  const [header, ...rows] = bytes.toString('utf8').split('\r\n');
  assert.equal(header, 'Color,Stone size,Hole diameter mm,Quantity', label);
  const counted = new Map();
  for (const [at, { hole, size }] of holes) {
    const key = `${project.layers[project.stones[at].color].color},${size},${hole}`;
    counted.set(key, (counted.get(key) ?? 0) + 1);
  }
  const listed = rows.map((row) => [row.slice(0, row.lastIndexOf(',')), Number(row.slice(row.lastIndexOf(',') + 1))]);
  assert.equal(listed.length, new Set(listed.map(([key]) => key)).size, `${label}: one row each`);
  assert.deepEqual(new Map(listed), counted, label);
}

// The cutting-machine dialog's own package, split for `machine`: the numbered sheets, then the four
// members of the host's package, its guide a well-formed PDF of the sheets.
async function checkPagePackage(page, project, label) {
  const target = path.join(files, `${label.replace(/\W+/g, '-')}-package.zip`);
  await queueDialogs({ path: target });
  await page.evaluate((machine) => window.QMSCutterCT01.adopt(machine), MACHINE);
  await page.evaluate(() => window.QMSCutterCT01.open());
  await page.locator('#kv-cutter[open]').waitFor();
  await page.click('#cutterPackage');
  await page.locator('#cutterStatus').filter({ hasText: `Export saved: ${target}` }).waitFor(LONG);
  const members = checkStoredZip(readFileSync(target), `${label} package`);
  const plan = JSON.parse(members.find((member) => member.name === 'Tile_Coordinates.json').bytes.toString('utf8'));
  const sheets = plan.tiles.map((sheet) => `${String(sheet.number).padStart(3, '0')}_R${sheet.row + 1}_C${sheet.column + 1}.svg`);
  assert.deepEqual(members.map((member) => member.name), [...sheets, ...FIXED_MEMBERS], label);
  const lines = checkGuidePdf(members.find((member) => member.name === 'Assembly_Guide.pdf').bytes, `${label} package`);
  assert.equal(lines[0], 'CORVENSTEAD | TEMPLATE ASSEMBLY', label);
  assert.equal(lines[2], `Design ${project.options.width.toFixed(4)} x ${project.options.height.toFixed(4)} mm | ${plan.tiles.length} sections`, label);
  const cut = plan.tiles.reduce((sum, sheet) => sum + sheet.stones.length, 0);
  assert.equal(cut, visibleStones(project).length, `${label}: the package cuts every visible stone`);
  await page.click('#cutterClose');
}

const MACHINE = {
  version: 1,
  profile: { name: 'Desk cutter', manufacturer: 'Any', model: 'Desk', materialWidth: 200, materialHeight: 200,
    usableWidth: 190, usableHeight: 190, margin: 2, operation: 'mat' },
  units: 'mm', format: 'svg', smart: true, seamsX: null, seamsY: null,
};

// A Scatter effect applied round the laid-out artwork: its stones are of sizes of their own.
async function withScatter(page) {
  await generated(page, 'fill');
  await page.click('#rr06-effects');
  await page.locator('#rr06-dialog[open]').waitFor();
  await page.waitForFunction(() => ['success', 'error'].includes(document.getElementById('rr06-status')?.dataset.tone), null, LONG);
  assert.equal(await page.evaluate(() => document.getElementById('rr06-status').dataset.tone), 'success');
  const before = await page.evaluate(() => window.QMSProjectAuthorityG139.status.revision);
  await page.click('#rr06-apply');
  await page.waitForFunction((revision) => window.QMSProjectAuthorityG139.status?.revision > revision
    && window.QMSProjectAuthorityG139.busy === false, before, LONG);
  return page.evaluate(() => window.QMSProjectAuthorityG139.project);
}

// Text Studio lettering laid in stones on a new project.
async function withLettering(page) {
  await studioLetteringInReview(page);
  await page.click('#rr06-review-apply');
  await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 1 && window.QMSProjectAuthorityG139.busy === false, null, LONG);
  return page.evaluate(() => window.QMSProjectAuthorityG139.project);
}

// A plain layout switched to mixed stones, some of them then given other sizes by selection.
async function withMixedSizes(page) {
  await openedProject(page, 'sizes', { layers: [{ color: '#aa3300', hidden: false }, { color: '#0033aa', hidden: false }],
    stones: Array.from({ length: 24 }, (_, i) => ({ x: 10 + (i % 6) * 14, y: 10 + Math.floor(i / 6) * 14, color: i % 2 })),
    options: { width: 100, height: 70 } });
  await applyStoneSizes(page, [['SS3', [0, 1]], ['SS20', [5]], ['SS40', [8]]]);
  return page.evaluate(() => window.QMSProjectAuthorityG139.project);
}

// The designs a person cuts from: a layout of each generation mode, artwork with a Scatter effect,
// lettering, and a layout of mixed sizes. `sized`: exported by the sizes of its stones, `severalSizes`:
// of more than one.
const DESIGNS = [
  { name: 'a filled layout', make: (page) => generated(page, 'fill') },
  { name: 'a solid silhouette', make: (page) => generated(page, 'silhouette') },
  { name: 'an outline', make: (page) => generated(page, 'outline') },
  { name: 'edges and contours', make: (page) => generated(page, 'contour') },
  { name: 'artwork with a Scatter effect', make: withScatter, sized: true, severalSizes: true },
  { name: 'lettering', make: withLettering, sized: true },
  { name: 'a layout of mixed sizes', make: withMixedSizes, sized: true, severalSizes: true },
];

for (const design of DESIGNS) {
  test(`${design.name}: its SVG, stone list, PNG, tiled ZIP and cutting package read back as they promise`, async () => {
    await withEditor(async (editor) => {
      const { page } = editor;
      const label = design.name;
      const project = await design.make(page);
      assert.ok(project.stones.length > 20, `${label}: ${project.stones.length} stones`);
      const svg = await exportedLayoutSvg(page, `${label}-layout`);
      assert.equal(svg.offered, 'Corvenstead-native.svg');
      assert.equal(path.basename(svg.path), `${label}-layout.svg`, 'the extension is added to a name without one');
      const csv = await exported(page, '#exportCSV', `${label}-stones.csv`, /^Native CSV exported: /);
      assert.equal(csv.offered, 'Corvenstead-native.csv');
      let holeOf;
      if (design.sized) {
        const holes = checkSizedSvg(svg.bytes, project, `${label} svg`);
        if (design.severalSizes) assert.ok(new Set([...holes.values()].map(({ hole }) => hole)).size > 1, `${label}: several hole sizes`);
        checkSizedList(csv.bytes, project, holes, `${label} csv`);
        holeOf = (index) => holes.get(index).hole;
      } else {
        checkLayoutSvg(svg.bytes, project, `${label} svg`);
        checkStoneList(csv.bytes, project, `${label} csv`);
        holeOf = () => project.options.diameter + project.options.holeExtra;
      }
      const image = await exported(page, '#exportPNG', `${label}-image.png`, /^Native PNG exported: /);
      assert.equal(image.offered, 'Corvenstead-native.png');
      checkLayoutPng(image.bytes, project, `${label} png`);
      for (const separate of [false, true]) {
        await page.click('#export');
        await page.setChecked('#separateTileColors', separate);
        const tiles = await exported(page, '#exportTiles', `${label}-sheets-${separate}.zip`, /^Native tiled ZIP exported: /);
        assert.equal(tiles.offered, 'Corvenstead-native.zip');
        checkTilePackage(tiles.bytes, project, holeOf, `${label} tiles`, separate);
      }
      await checkPagePackage(page, project, label);
      const { pageErrors, consoleErrors, violations } = await editor.problems();
      assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
    });
  });
}

// A saved project of `stones` on the layers given, opened through the file dialog.
async function openedProject(page, name, { layers, stones, options = {} }) {
  const file = path.join(files, `${name}.qmsproject`);
  writeFileSync(file, JSON.stringify({ appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', name, layers, palette: [],
    source: null, version: 1, stones,
    options: { width: 120, height: 80, size: 'SS10', gap: 0.6, mode: 'fill', density: 100, diameter: 2.8, holeExtra: 0.2,
      spaceX: 0, spaceY: 0, ...options } }));
  await queueDialogs({ path: file });
  await page.click('#kv-start-open');
  await waitForStatus(page, /^Native-owned project opened\./);
  return page.evaluate(() => window.QMSProjectAuthorityG139.project);
}

// The status line once an export pressed now has ended, whatever it said.
async function endedExport(page, press) {
  await page.evaluate(() => window.status('', 'info'));
  await press();
  await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '', null, LONG);
  await page.waitForFunction(() => !window.QMSProjectAuthorityG139.exporting);
  return statusOf(page);
}

const pressExport = (page, button) => async () => {
  if (await page.locator('#kv-export[open]').count() === 0) {
    await page.click('#export');
    await page.locator('#kv-export[open]').waitFor();
  }
  await page.click(button);
};
const pressUnverifiedSvg = (page) => async () => {
  await page.evaluate(() => window.QMSCutterCT01.open());
  await page.locator('#kv-cutter[open]').waitFor();
  await page.click('#cutterUnverified');
};

const ONE_LAYER = [{ color: '#aa3300', hidden: false }];
const row = (count, pitch, across) => Array.from({ length: count }, (_, i) => ({ x: 5 + (i % across) * pitch, y: 5 + Math.floor(i / across) * pitch, color: 0 }));

test('what is refused before a file is written: nothing visible, a PNG past 36 megapixels', async () => {
  const cases = [
    { name: 'every layer hidden', design: { layers: [{ color: '#aa3300', hidden: true }], stones: row(3, 20, 3) },
      presses: [
        ['svg', pressUnverifiedSvg, 'There are no visible native stones to export'],
        ['png', (page) => pressExport(page, '#exportPNG'), 'There are no visible native stones to export'],
        ['tiles', (page) => pressExport(page, '#exportTiles'), 'There are no visible native stones to export'],
      ] },
    { name: 'a PNG of 600 mm a side', design: { layers: ONE_LAYER, stones: row(3, 20, 3), options: { width: 600, height: 600 } },
      presses: [['png', (page) => pressExport(page, '#exportPNG'), 'A PNG at 300 ppi holds at most 36 megapixels; this 600 × 600 mm design needs 50.3. At these proportions it fits up to 507.9 × 507.9 mm: make the design smaller, or export SVG.']] },
  ];
  for (const { name, design, presses } of cases) {
    await withEditor(async (editor) => {
      const { page } = editor;
      await openedProject(page, name.replace(/\W+/g, '-'), design);
      for (const [kind, press, refusal] of presses) {
        const before = (await dialogLog()).shown.length;
        await queueDialogs({ path: path.join(files, `refused-${kind}`) });
        const shown = await endedExport(page, press(page));
        assert.deepEqual(shown, { text: refusal, tone: 'error' }, `${name}: ${kind}`);
        assert.equal((await dialogLog()).shown.length, before, `${name}: ${kind} asks for no file`);
        if (await page.locator('#kv-export[open]').count() > 0) await page.click('#exportClose');
        if (await page.locator('#kv-cutter[open]').count() > 0) await page.click('#cutterClose');
      }
    });
  }
  assert.equal(readdirSync(files).some((file) => file.startsWith('refused-')), false, 'no refused file written');
});

// Layers a layout may hold besides its stones' own: hidden ones, and visible ones left without a
// stone. The stone list lists a visible layer of no stones at 0 and 0.00; the SVG leaves an empty
// line for it and for every hidden layer, and with every layer hidden the list is its header alone.
test('layers hidden or without stones: the stone list and the SVG keep their places', async () => {
  const cases = [
    { name: 'every layer hidden', layers: [{ color: '#aa3300', hidden: true }], stones: row(3, 20, 3), svg: false },
    { name: 'empty and hidden layers between', svg: true,
      layers: [{ color: '#aa3300', hidden: false }, { color: '#0033AA', hidden: false }, { color: '#00aa33', hidden: true },
        { color: '#777777', hidden: false }],
      stones: row(6, 20, 3).map((stone, i) => ({ ...stone, color: [0, 2, 3][i % 3] })) },
  ];
  for (const { name, layers, stones, svg } of cases) {
    await withEditor(async (editor) => {
      const { page } = editor;
      const project = await openedProject(page, name.replace(/\W+/g, '-'), { layers, stones });
      const csv = await exported(page, '#exportCSV', `${name}-stones.csv`, /^Native CSV exported: /);
      checkStoneList(csv.bytes, project, `${name} csv`);
      if (svg) checkLayoutSvg((await exportedLayoutSvg(page, `${name}-layout`)).bytes, project, `${name} svg`);
      else assert.equal(csv.bytes.toString('utf8'), TEXT.header, name);
    });
  }
});

test('a generation preview held open: the exports wait for it, in words, and ask for no file', async () => {
  await withEditor(async (editor) => {
    const { page } = editor;
    await generated(page, 'fill');
    await page.click('#generationPreview');
    await page.locator('#generationApply:not([disabled])').waitFor(LONG);
    const before = (await dialogLog()).shown.length;
    const cases = [
      ['csv', pressExport(page, '#exportCSV'), 'Finish or cancel the current native preview before exporting.'],
      ['png', pressExport(page, '#exportPNG'), 'Finish or cancel the current native preview before exporting.'],
      ['tiles', pressExport(page, '#exportTiles'), 'Finish or cancel the native preview first.'],
    ];
    for (const [kind, press, refusal] of cases) {
      assert.deepEqual(await endedExport(page, press), { text: refusal, tone: 'error' }, kind);
    }
    assert.equal((await dialogLog()).shown.length, before);
  });
});

// 28,900 stones over 500 × 500 mm: a 300 ppi image of some 35 megapixels takes seconds to draw.
test('Cancel while a large design is written: the panel says it is writing, ends as cancelled and writes nothing', async () => {
  await withEditor(async (editor) => {
    const { page } = editor;
    const stones = row(28900, 2.9, 170).map((stone, i) => ({ ...stone, color: i % 3 }));
    await openedProject(page, 'large', { stones, options: { width: 500, height: 500, size: 'SS6', diameter: 2, holeExtra: 0.2 },
      layers: [{ color: '#aa3300', hidden: false }, { color: '#00aa33', hidden: false }, { color: '#3300aa', hidden: false }] });
    const target = path.join(files, 'large-cancelled.png');
    await queueDialogs({ path: target });
    const shown = await endedExport(page, async () => {
      await pressExport(page, '#exportPNG')();
      await page.locator('#exportCancel:not([disabled])').waitFor();
      assert.equal(await page.textContent('#kv-export-status'), 'Writing the file… Cancel stops it.');
      await page.click('#exportCancel');
    });
    assert.deepEqual(shown, { text: 'Native export cancelled.', tone: 'info' });
    assert.equal(readdirSync(files).some((file) => file.startsWith('large-cancelled')), false);
    assert.equal(await page.textContent('#kv-export-status'), '');
  });
});

// A folder of its own file system: `size` bytes of room, or read-only. Null where this user may not
// mount one.
function mountedFolder(name, { size = '64k', readOnly = false } = {}) {
  const folder = path.join(files, name);
  mkdirSync(folder);
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size},mode=0777`, 'tmpfs', folder], { stdio: 'ignore' });
  } catch {
    return null;
  }
  try {
    writeFileSync(path.join(folder, 'kept.zip'), 'the old file');
    if (readOnly) execFileSync('mount', ['-o', 'remount,ro', folder], { stdio: 'ignore' });
  } catch {
    execFileSync('umount', [folder]);
    return null;
  }
  return folder;
}

// A save that cannot be written (a read-only folder, a disk that fills up as the file is written)
// says why in words, and leaves the folder as it was: no part of the file, no temporary file, an
// old file of the chosen name untouched.
test('a file that cannot be saved: the failure in words, and the folder as it was', async (t) => {
  const readOnly = mountedFolder('read-only', { readOnly: true });
  const full = mountedFolder('full', { size: '8k' });
  try {
    if (readOnly === null || full === null) {
      t.skip('no file system of its own can be mounted here');
      return;
    }
    await withEditor(async (editor) => {
      const { page } = editor;
      await openedProject(page, 'unsaved', { layers: [{ color: '#aa3300', hidden: false }, { color: '#0033aa', hidden: false }],
        stones: row(40, 6, 10).map((stone, i) => ({ ...stone, color: i % 2 })) });
      const cases = [
        ['csv into a read-only folder', pressExport(page, '#exportCSV'), readOnly, 'stones.csv', /^Cannot save here: Read-only file system$/],
        ['tiles over a file in a read-only folder', pressExport(page, '#exportTiles'), readOnly, 'kept.zip', /^Cannot save here: Read-only file system$/],
        ['png onto a full disk', pressExport(page, '#exportPNG'), full, 'image.png', /^No space left on device at path .*\/\.tmp[A-Za-z0-9]{6}$/],
        ['tiles over a file on a full disk', pressExport(page, '#exportTiles'), full, 'kept.zip', /^No space left on device at path .*\/\.tmp[A-Za-z0-9]{6}$/],
      ];
      for (const [name, press, folder, target, refusal] of cases) {
        await queueDialogs({ path: path.join(folder, target) });
        const shown = await endedExport(page, press);
        assert.match(shown.text, refusal, name);
        assert.equal(shown.tone, 'error', name);
        assert.deepEqual(readdirSync(folder), ['kept.zip'], name);
        assert.equal(readFileSync(path.join(folder, 'kept.zip'), 'utf8'), 'the old file', name);
        if (await page.locator('#kv-export[open]').count() > 0) await page.click('#exportClose');
      }
      // The cutting-machine dialog's own package goes through the page's save.
      await page.evaluate((machine) => window.QMSCutterCT01.adopt(machine), MACHINE);
      for (const folder of [readOnly, full]) {
        await queueDialogs({ path: path.join(folder, 'kept.zip') });
        await page.evaluate(() => window.QMSCutterCT01.open());
        await page.locator('#kv-cutter[open]').waitFor();
        await page.evaluate(() => { document.getElementById('cutterStatus').textContent = ''; });
        await page.click('#cutterPackage');
        await page.waitForFunction(() => document.getElementById('cutterStatus').dataset.tone === 'error', null, LONG);
        assert.match(await page.textContent('#cutterStatus'), /^(Cannot save here: Read-only file system|No space left on device at path .*\/\.tmp[A-Za-z0-9]{6})$/);
        assert.deepEqual(readdirSync(folder), ['kept.zip']);
        assert.equal(readFileSync(path.join(folder, 'kept.zip'), 'utf8'), 'the old file');
        await page.click('#cutterClose');
      }
    });
  } finally {
    for (const folder of [readOnly, full]) if (folder !== null) execFileSync('umount', [folder]);
  }
});

// With Mirror export ticked every cutting file holds the layout turned over left to right: each
// stone at the design's width less its x, the same y.
test('Mirror export: the SVG, the image and the tiled ZIP cut every stone at the width less its x', async () => {
  await withEditor(async (editor) => {
    const { page } = editor;
    const project = await openedProject(page, 'mirrored', { layers: [{ color: '#aa3300', hidden: false }, { color: '#0033aa', hidden: false }],
      stones: [{ x: 10, y: 10, color: 0 }, { x: 30, y: 20, color: 1 }, { x: 100, y: 60, color: 0 }] });
    const mirrored = { ...project, stones: project.stones.map((stone) => ({ ...stone, x: project.options.width - stone.x })) };
    await page.click('#export');
    await page.check('#exportMirror');
    const tiles = await exported(page, '#exportTiles', 'mirrored-sheets.zip', /^Native tiled ZIP exported: /);
    checkTilePackage(tiles.bytes, mirrored, () => 3, 'mirrored tiles', false);
    const image = await exported(page, '#exportPNG', 'mirrored-image.png', /^Native PNG exported: /);
    const { width, pixels } = decodePng(image.bytes);
    const alphaAt = (stone) => pixels[(Math.round((stone.y / 25.4) * 300) * width + Math.round((stone.x / 25.4) * 300)) * 4 + 3];
    assert.deepEqual(mirrored.stones.map(alphaAt), [255, 255, 255], 'the image draws the stones turned over');
    assert.deepEqual(project.stones.map(alphaAt), [0, 0, 0], 'and nothing where they were');
    checkLayoutSvg((await exportedLayoutSvg(page, 'mirrored-layout')).bytes, mirrored, 'mirrored svg');
  });
});
