// The whole road a person takes, from the page against the browser test host's real commands: a new
// project, an imported picture, a generated and applied layout, and the cutting files written through
// the export panel — PNG and CSV through the host's export, the SVG checked against the machine the
// panel offers first and saved as one verified template; and a design larger than the machine, cut
// into sheets by the tile package and read back from the archive; a mixed-size layout whose
// every file must cut each hole at its own stone's size; and artwork of many colours laid out in
// eight, one hidden, whose files must hold the visible colours alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { choose, files, openEditor, queueDialogs, recordCommands, usePageHost } from './page-harness.mjs';
import { decodePng, png, writeImage } from './test-images.mjs';
import { applyStoneSizes, discAndBar, newProjectWithArtwork, previewAndApply, statusMatching as waitForStatus } from './generated-layout.mjs';
import { storedMembers } from './cutter-page.mjs';

usePageHost({ scratch: 'road' });

async function exportThroughPanel(page, button, target) {
  await queueDialogs({ path: target });
  await page.click('#export');
  await page.locator('#kv-export[open]').waitFor();
  await page.click(button);
}

test('new project, import, generate, apply, then PNG, CSV and SVG files from the export panel', async () => {
  const editor = await openEditor();
  const { page } = editor;
  const sent = recordCommands(page, 'native_');
  try {
    await newProjectWithArtwork(page, discAndBar('road.png'));

    const project = await previewAndApply(page);
    assert.ok(project.stones.length > 20, `${project.stones.length} stones`);

    const pngFile = path.join(files, 'road-layout');
    await exportThroughPanel(page, '#exportPNG', pngFile);
    const pngShown = await waitForStatus(page, /^Native PNG exported: /);
    const pngPath = pngShown.text.slice('Native PNG exported: '.length);
    assert.ok(existsSync(pngPath), pngPath);
    assert.deepEqual([...readFileSync(pngPath).subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10]);
    await page.click('#exportClose');

    const csvFile = path.join(files, 'road-stones');
    await exportThroughPanel(page, '#exportCSV', csvFile);
    const csvShown = await waitForStatus(page, /^Native CSV exported: /);
    const csv = readFileSync(csvShown.text.slice('Native CSV exported: '.length), 'utf8');
    const quantities = csv.split('\r\n').slice(1).map((row) => Number(row.split(',')[4]));
    assert.equal(quantities.reduce((a, b) => a + b, 0), project.stones.length);
    await page.click('#exportClose');

    const svgFile = path.join(files, 'road-holes.svg');
    await exportThroughPanel(page, '#exportSVG', svgFile);
    const svgShown = await waitForStatus(page, /^Export saved: /);
    assert.equal(await page.locator('#kv-cutter[open]').count(), 0);
    const svg = readFileSync(svgShown.text.slice('Export saved: '.length), 'utf8');
    assert.equal((svg.match(/<circle\b/g) || []).length, project.stones.length);
    const checked = sent.filter((call) => call.name === 'native_cutter_plan').map((call) => call.args.request.profile.name);
    assert.deepEqual(checked, ['Cricut Maker — 12 × 12 mat', 'Cricut Maker — 12 × 12 mat']);

    const exports = sent.filter((call) => call.name === 'native_project_export_g150').map((call) => call.args.request.format);
    assert.deepEqual(exports, ['png', 'csv']);
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
});

// A 16 × 16 icon blown up over a 254 mm design: every source pixel covers about 62 raster pixels,
// so a smoothed drawing would ring the square with a band of green-to-white blends some 15 mm wide.
test('a small one-colour icon is laid out in its one colour, with no blends round its edges', async () => {
  const editor = await openEditor();
  const { page } = editor;
  try {
    await newProjectWithArtwork(page, writeImage(files, 'icon.png', png(16, 16, (x, y) =>
      (x >= 4 && x < 12 && y >= 4 && y < 12 ? [0, 120, 0, 255] : [255, 255, 255, 255]))));

    // What the generation is given: the framed raster holds the icon's two colours and nothing between.
    const shades = await page.evaluate(async () => {
      const image = new Image();
      image.src = window.QMSProjectAuthorityG139.project.source.data;
      await image.decode();
      const canvas = window.KVSourceFrame.render(image, window.QMSProjectAuthorityG139.project.options);
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      const seen = new Set();
      for (let i = 0; i < data.length; i += 4) if (data[i + 3] > 0) seen.add(`${data[i]},${data[i + 1]},${data[i + 2]}`);
      return [...seen].sort();
    });
    assert.deepEqual(shades, ['0,120,0', '255,255,255']);

    const project = await previewAndApply(page);
    assert.equal(project.layers.length, 1, JSON.stringify(project.layers));
    assert.ok(project.stones.length > 100 && project.stones.every((stone) => stone.color === 0), `${project.stones.length} stones`);
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
});

const POINTS_PER_MM = 72 / 25.4;

// 400 × 300 mm of SS10 stones in four colours, a fifth colour hidden: four sheets on a 12 × 12 mat,
// where the 4.9 mm pitch leaves stones within half a pitch of every seam. A stone lost or cut twice at a seam,
// one moved, or one in the wrong colour's file would come out of a real package wrong.
test('a design larger than the machine: every visible stone is in one sheet once, where it is, in its colour', async () => {
  const colours = ['#aa3300', '#00ff00', '#1122cc', '#ff00aa', '#777777'];
  const stones = [];
  for (let row = 0; row < 60; row += 1) {
    for (let column = 0; column < 80; column += 1) {
      stones.push({ x: 3 + column * 4.9, y: 3 + row * 4.9, color: (row * 7 + column * 3) % 5 });
    }
  }
  const project = path.join(files, 'sheets.qmsproject');
  writeFileSync(project, JSON.stringify({ appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', name: 'Sheets',
    layers: colours.map((color, index) => ({ color, hidden: index === 4 })), palette: [], source: null, version: 1,
    options: { width: 400, height: 300, size: 'SS10', gap: 0.6, mode: 'fill', density: 100, diameter: 2.8, holeExtra: 0.2,
      spaceX: 0, spaceY: 0 },
    stones }));
  const visible = stones.map((stone, id) => ({ ...stone, id })).filter((stone) => stone.color !== 4);
  const editor = await openEditor();
  const { page } = editor;
  try {
    await queueDialogs({ path: project });
    await page.click('#kv-start-open');
    await waitForStatus(page, /^Native-owned project opened\./);

    await page.click('#export');
    await page.locator('#kv-export[open]').waitFor();
    await page.check('#separateTileColors');
    await queueDialogs({ path: path.join(files, 'sheets') });
    await page.click('#exportTiles');
    const shown = await waitForStatus(page, /^Native tiled ZIP exported: /);
    const members = storedMembers(new Uint8Array(readFileSync(shown.text.slice('Native tiled ZIP exported: '.length))));
    const plan = JSON.parse(new TextDecoder().decode(members.get('Tile_Coordinates.json')));
    assert.ok(plan.tiles.length > 1, `${plan.tiles.length} sheets`);

    // Each stone in design millimetres, from the sheet that holds it.
    const placed = new Map();
    for (const sheet of plan.tiles) {
      for (const stone of sheet.stones) {
        assert.equal(placed.has(stone.id), false, `stone ${stone.id} in two sheets`);
        placed.set(stone.id, { x: stone.x + sheet.originX, y: stone.y + sheet.originY, r: stone.r, color: stone.color });
      }
    }
    assert.deepEqual([...placed.keys()].sort((a, b) => a - b), visible.map((stone) => stone.id));
    for (const stone of visible) {
      const found = placed.get(stone.id);
      assert.ok(Math.abs(found.x - stone.x) < 1e-9 && Math.abs(found.y - stone.y) < 1e-9, `stone ${stone.id} moved`);
      assert.deepEqual([found.r, found.color], [1.5, colours[stone.color]], `stone ${stone.id}`);
    }

    // The cutting files read back on their own: every colour's file of a sheet holds that sheet's
    // stones of the colour and nothing else, each hole inside its sheet, and together the files cut
    // every visible stone once, at its place, in its colour. The archive holds no other sheet file.
    const cut = new Map();
    const sheetFiles = [];
    for (const sheet of plan.tiles) {
      const base = `${String(sheet.number).padStart(3, '0')}_R${sheet.row + 1}_C${sheet.column + 1}`;
      for (const colour of colours.slice(0, 4)) {
        const name = `${base}_Color_${colour.slice(1)}.svg`;
        sheetFiles.push(name);
        const svg = new TextDecoder().decode(members.get(name));
        // The sheet is drawn in points at its true size; its holes are read back in millimetres.
        const [, wide, high] = /viewBox="0 0 ([\d.]+) ([\d.]+)"/.exec(svg).map(Number);
        assert.ok(Math.abs(wide - sheet.width * POINTS_PER_MM) < 1e-6 && Math.abs(high - sheet.height * POINTS_PER_MM) < 1e-6, name);
        const mm = (points) => Number(points) / POINTS_PER_MM;
        const circles = [...svg.matchAll(/<circle data-stone-id="(\d+)" cx="([-\d.]+)" cy="([-\d.]+)" r="([\d.]+)" fill="(#[0-9a-f]{6})"/g)]
          .map(([, id, cx, cy, r, fill]) => ({ id: Number(id), cx: mm(cx), cy: mm(cy), r: mm(r), fill }));
        assert.equal(circles.length, (svg.match(/<circle/g) || []).length, `${name}: every hole read`);
        assert.deepEqual(circles.map((circle) => circle.id),
          sheet.stones.filter((stone) => stone.color === colour).map((stone) => stone.id), name);
        for (const circle of circles) {
          assert.equal(cut.has(circle.id), false, `stone ${circle.id} cut twice`);
          assert.ok(circle.cx - circle.r >= 0 && circle.cx + circle.r <= sheet.width &&
            circle.cy - circle.r >= 0 && circle.cy + circle.r <= sheet.height, `stone ${circle.id} off ${name}`);
          cut.set(circle.id, { x: circle.cx + sheet.originX, y: circle.cy + sheet.originY, r: circle.r, fill: circle.fill });
        }
      }
    }
    assert.deepEqual([...cut.keys()].sort((a, b) => a - b), visible.map((stone) => stone.id));
    for (const stone of visible) {
      const hole = cut.get(stone.id);
      assert.ok(Math.abs(hole.x - stone.x) < 1e-6 && Math.abs(hole.y - stone.y) < 1e-6, `stone ${stone.id} cut elsewhere`);
      assert.ok(Math.abs(hole.r - 1.5) < 1e-6 && hole.fill === colours[stone.color], `stone ${stone.id}`);
    }
    assert.deepEqual([...members.keys()].filter((name) => name.endsWith('.svg')).sort(), sheetFiles.sort());
    // The seams fall among the stones: each inner seam has holes of both its sheets within a pitch.
    for (const [seams, axis] of [[plan.seamsX, 'x'], [plan.seamsY, 'y']]) {
      for (const seam of seams.slice(1, -1)) {
        const near = visible.filter((stone) => Math.abs(stone[axis] - seam) < 4.9);
        assert.ok(near.some((stone) => stone[axis] < seam) && near.some((stone) => stone[axis] > seam), `${axis} seam ${seam}`);
      }
    }

    // The guide: one sheet line and four reference holes per sheet after its twelve lines, 42 to a page.
    const guide = new TextDecoder().decode(members.get('Assembly_Guide.pdf'));
    const lines = 12 + plan.tiles.length * 5;
    assert.equal(guide.match(/\/Count (\d+)/)[1], String(Math.ceil(lines / 42)));
    assert.equal((guide.match(/\) Tj/g) || []).length, lines);
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
});

// A plain layout switched to mixed stones, eight stones given sizes from SS3 to SS40 by selection, the
// rest left SS10; then the files a person cuts from it. Every hole must come out at its own stone's
// size, where the stone is: the verified SVG (one sheet of the panel's first machine, moved in by its
// margin), the stone list counted per colour and size, one cut-test card per size, and one aligned
// file per colour and size.
test('a mixed-size layout: every file cuts each hole at its own size, the list counts each size', async () => {
  const HOLES = { SS3: 1.6, SS6: 2.2, SS10: 3, SS12: 3.3, SS16: 4.1, SS20: 4.9, SS30: 6.6, SS34: 7.4, SS40: 8.7 };
  const colours = ['#aa3300', '#0033aa'];
  const stones = Array.from({ length: 24 }, (_, i) => ({ x: 10 + (i % 6) * 14, y: 10 + Math.floor(i / 6) * 14, color: i % 2 }));
  const sized = [['SS3', [0, 1]], ['SS6', [2, 3]], ['SS16', [4]], ['SS20', [5]], ['SS30', [6]], ['SS34', [7]], ['SS40', [8]], ['SS12', [9]]];
  const sizeOf = (index) => sized.find(([, picked]) => picked.includes(index))?.[0] ?? 'SS10';
  const file = path.join(files, 'Sizes.qmsproject');
  writeFileSync(file, JSON.stringify({ appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', name: 'Sizes',
    layers: colours.map((color) => ({ color, hidden: false })), palette: [], source: null, version: 1,
    options: { width: 100, height: 70, size: 'SS10', gap: 0.6, mode: 'fill', density: 100, diameter: 2.8, holeExtra: 0.2,
      spaceX: 0, spaceY: 0 },
    stones }));
  const editor = await openEditor();
  const { page } = editor;
  try {
    await queueDialogs({ path: file });
    await page.click('#kv-start-open');
    await waitForStatus(page, /^Native-owned project opened\./);
    await applyStoneSizes(page, sized);
    const project = await page.evaluate(() => window.QMSProjectAuthorityG139.project);
    assert.deepEqual(project.stones.map((stone) => stone.size70a ?? 'SS10'), stones.map((_, i) => sizeOf(i)));

    await exportThroughPanel(page, '#exportSVG', path.join(files, 'sizes-holes.svg'));
    const svg = readFileSync((await waitForStatus(page, /^Export saved: /)).text.slice('Export saved: '.length), 'utf8');
    const margin = /viewBox="0 0 ([\d.]+) /.exec(svg)[1] / 2 - 50;
    const holes = [...svg.matchAll(/<circle data-stone-id="(\d+)" cx="([\d.]+)" cy="([\d.]+)" r="([\d.]+)" fill="(#[0-9a-f]{6})"/g)];
    assert.equal(holes.length, stones.length);
    for (const [, id, cx, cy, r, fill] of holes) {
      const stone = stones[Number(id)];
      assert.deepEqual([Number(cx) - margin, Number(cy) - margin, Number(r) * 2, fill],
        [stone.x, stone.y, HOLES[sizeOf(Number(id))], colours[stone.color]], `stone ${id}`);
    }
    if (await page.locator('#kv-export[open]').count() > 0) await page.click('#exportClose');

    await exportThroughPanel(page, '#exportCSV', path.join(files, 'sizes-list'));
    const csv = readFileSync((await waitForStatus(page, /^Native CSV exported: /)).text.slice('Native CSV exported: '.length), 'utf8');
    const [header, ...rows] = csv.split('\r\n');
    assert.equal(header, 'Color,Stone size,Hole diameter mm,Quantity');
    const counted = new Map();
    stones.forEach((stone, i) => {
      const key = `${colours[stone.color]},${sizeOf(i)},${HOLES[sizeOf(i)]}`;
      counted.set(key, (counted.get(key) ?? 0) + 1);
    });
    assert.deepEqual(new Map(rows.map((row) => [row.slice(0, row.lastIndexOf(',')), Number(row.slice(row.lastIndexOf(',') + 1))])), counted);
    await page.click('#exportClose');

    await exportThroughPanel(page, '#exportTestCard', path.join(files, 'sizes-cards.zip'));
    const cards = storedMembers(new Uint8Array(readFileSync(
      (await waitForStatus(page, /^Native CALIBRATION exported: /)).text.slice('Native CALIBRATION exported: '.length))));
    assert.deepEqual([...cards.keys()], [...Object.keys(HOLES).sort().map((size) => `${size}-hole-${HOLES[size]}-cut-test.svg`), 'Readme.txt']);
    for (const [size, hole] of Object.entries(HOLES)) {
      // The middle row of five holes is the layout's own hole.
      const card = new TextDecoder().decode(cards.get(`${size}-hole-${hole}-cut-test.svg`));
      const radii = [...card.matchAll(/ r="([\d.]+)"/g)].map(([, r]) => Number(r) / POINTS_PER_MM);
      assert.ok(Math.abs(radii[12] - hole / 2) < 1e-6, `${size}: ${radii[12]}`);
    }
    await page.click('#exportClose');

    await exportThroughPanel(page, '#exportGroups', path.join(files, 'sizes-materials.zip'));
    const materials = storedMembers(new Uint8Array(readFileSync(
      (await waitForStatus(page, /^Native GROUPS exported: /)).text.slice('Native GROUPS exported: '.length))));
    let cut = 0;
    for (const [key, count] of counted) {
      const [colour, size, hole] = key.split(',');
      const name = `Color-${colour.slice(1)}-${size}-hole-${hole}.svg`;
      const text = new TextDecoder().decode(materials.get(name) ?? new Uint8Array());
      const radii = [...text.matchAll(/<circle [^>]* r="([\d.]+)"/g)].map(([, r]) => Number(r) / POINTS_PER_MM);
      assert.equal(radii.length, count, name);
      assert.ok(radii.every((r) => Math.abs(r - Number(hole) / 2) < 1e-6), name);
      cut += count;
    }
    assert.equal(cut, stones.length);
    assert.equal(materials.size, counted.size + 1);
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
});

// 500 × 400 px: ten discs of ten colours on white paper, more colours than a design may hold.
const tenColours = () => writeImage(files, 'ten-colours.png', png(500, 400, (x, y) => {
  const column = Math.floor(x / 100);
  const row = Math.floor(y / 200);
  const shades = [[200, 30, 40], [30, 40, 170], [20, 150, 40], [240, 200, 20], [130, 30, 160], [250, 120, 20],
    [20, 180, 190], [120, 70, 30], [240, 120, 180], [60, 60, 60]];
  return (x - column * 100 - 50) ** 2 + (y - row * 200 - 100) ** 2 < 42 ** 2 ? [...shades[row * 5 + column], 255] : [255, 255, 255, 255];
}));

// Stones per colour text, as a file names them.
const tally = (colours) => {
  const counts = {};
  for (const colour of colours) counts[colour] = (counts[colour] ?? 0) + 1;
  return counts;
};

// Artwork of ten colours laid out in its eight, one of them then hidden: each file a person cuts or
// buys from holds the visible colours alone, every visible stone in its own colour; the undone hide
// brings the colour back to the files.
test('eight colours from the artwork, one hidden: every file holds the visible colours and their stones alone', async () => {
  const editor = await openEditor();
  const { page } = editor;
  try {
    await newProjectWithArtwork(page, tenColours());
    await choose(page, '#artwork-color_mode', 'auto');
    const project = await previewAndApply(page);
    const colourOf = (stone) => project.layers[stone.color].color;
    const all = tally(project.stones.map(colourOf));
    assert.equal(Object.keys(all).length, 8, JSON.stringify(all));

    await page.selectOption('#kv-stage-layer', '1');
    await page.click('#kv-stage-layer-visibility');
    await waitForStatus(page, /^Colour 2 hidden\.$/);
    const hidden = project.layers[1].color;
    const visible = Object.fromEntries(Object.entries(all).filter(([colour]) => colour !== hidden));

    // What each file says of its stones: their colours, one entry per stone (the PNG: its opaque
    // colours, one entry each).
    const exports = [
      ['#exportCSV', 'eight.csv', /^Native CSV exported: /, (bytes) => bytes.toString('utf8').split('\r\n').slice(1)
        .flatMap((row) => Array(Number(row.split(',')[4])).fill(row.split(',')[0]))],
      ['#exportSVG', 'eight.svg', /^Export saved: /, (bytes) => [...bytes.toString('utf8').matchAll(/<circle [^>]*fill="(#[0-9a-f]{6})"/g)]
        .map(([, fill]) => fill)],
      ['#exportPNG', 'eight-image', /^Native PNG exported: /, (bytes) => {
        const { pixels } = decodePng(bytes);
        const seen = new Set();
        for (let i = 0; i < pixels.length; i += 4) {
          if (pixels[i + 3] === 255) seen.add(`#${[...pixels.subarray(i, i + 3)].map((v) => v.toString(16).padStart(2, '0')).join('')}`);
        }
        return [...seen];
      }],
      ['#exportTiles', 'eight-sheets', /^Native tiled ZIP exported: /, (bytes) => {
        const members = storedMembers(new Uint8Array(bytes));
        const plan = JSON.parse(new TextDecoder().decode(members.get('Tile_Coordinates.json')));
        const cut = [];
        for (const [name, member] of members) {
          const colour = /_Color_([0-9a-f]{6})\.svg$/.exec(name);
          if (!colour) continue;
          const fills = [...new TextDecoder().decode(member).matchAll(/<circle [^>]*fill="(#[0-9a-f]{6})"/g)].map(([, fill]) => fill);
          assert.ok(fills.every((fill) => fill === `#${colour[1]}`), name);
          cut.push(...fills);
        }
        assert.deepEqual(tally(cut), tally(plan.tiles.flatMap((sheet) => sheet.stones.map((stone) => stone.color))));
        return cut;
      }],
    ];
    const written = async (wanted, tag) => {
      for (const [button, name, said, read] of exports) {
        await page.click('#export');
        await page.locator('#kv-export[open]').waitFor();
        await page.check('#separateTileColors');
        await queueDialogs({ path: path.join(files, `${tag}-${name}`) });
        await page.click(button);
        const shown = await waitForStatus(page, said);
        const colours = read(readFileSync(shown.text.replace(said, '')));
        if (button === '#exportPNG') assert.deepEqual(colours.sort(), Object.keys(wanted).sort(), `${tag} ${button}`);
        else assert.deepEqual(tally(colours), wanted, `${tag} ${button}`);
        if (await page.locator('#kv-export[open]').count() > 0) await page.click('#exportClose');
      }
    };
    await written(visible, 'hidden');

    await page.click('#undo');
    await waitForStatus(page, /^Undid: hide colour$/);
    await written(all, 'shown');
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
});
