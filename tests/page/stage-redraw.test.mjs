// The stone view's redraws against the browser test host, each against the picture the plain way of
// drawing it gives: a pan by whole pixels moves the painted stones and selection rings and paints
// only the uncovered edges, and must show what a whole repaint at the same view shows, pixel for
// pixel; a whole repaint, however it spares itself pixels that later shapes cover, must show what
// painting every pixel of every shape in turn shows; the dashed outlines of a drag's holes must lie
// where a stroke of each hole's outline lies, dashed as it is, and change no other pixel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { files, openEditor, queueDialogs, usePageHost } from './page-harness.mjs';

const OPENED = 'Native-owned project opened. Private supported actions only.';

usePageHost({ scratch: 'stage-redraw' });

// A block of touching stones in three colours (one of them hidden), unless `protect` is false some
// protected from repair so that they wear their mark, over a frame larger than the block.
function fixture({ options = {}, source = null, protect = true } = {}) {
  const layers = ['#d62828', '#287b91', '#d4af37'].map((color, i) => ({ color, hidden: i === 2 }));
  const stones = [];
  for (let row = 0; row < 14; row += 1) {
    for (let column = 0; column < 16; column += 1) {
      stones.push({ x: 10 + 6.1 * column, y: 12 + 6.1 * row, color: (row + 2 * column) % 3,
        ...(protect && (row * 16 + column) % 5 === 0 ? { repairProtected: true } : {}) });
    }
  }
  return JSON.stringify({
    appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', name: 'Stage redraw', palette: [], source, version: 1,
    layers, stones,
    options: { width: 120, height: 90, size: 'SS20', gap: 0.3, mode: 'fill', density: 100, diameter: 5, holeExtra: 0.6, spaceX: 0, spaceY: 0,
      ...options },
  });
}

async function withFixture(body, { deviceScaleFactor = 1, ...project } = {}) {
  const editor = await openEditor({ viewport: { width: 900, height: 700 }, deviceScaleFactor });
  try {
    const file = path.join(files, 'stage-redraw.qmsproject');
    writeFileSync(file, fixture(project));
    await queueDialogs({ path: file });
    await editor.page.click('#open');
    await editor.page.locator('#kv-status').filter({ hasText: OPENED }).waitFor();
    await editor.page.waitForFunction(() => window.KVEditorStage.view.width > 0);
    await body(editor);
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await editor.page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
}

test('a pan by whole pixels shows the stones, marks and selection rings a whole repaint shows', async () => {
  await withFixture(async ({ page }) => {
    // Every other stone selected, so rings and bare stones meet at the edges a pan uncovers.
    await page.evaluate(() => {
      const stage = window.KVEditorStage;
      stage.select(window.QMSProjectAuthorityG139.project.stones.map((_, i) => i).filter((i) => i % 2 === 0));
      stage.setView(6.5, 40.25, 30.5);
      stage.drawNow();
    });
    // Small and large moves each way, one past the canvas, and one of part of a pixel.
    const pans = [[5, 3], [-17, 0], [0, -40], [333, 251], [-2000, 7], [12.5, 0], [-1, -1]];
    for (const [dx, dy] of pans) {
      const differing = await page.evaluate(([dx, dy]) => {
        const stage = window.KVEditorStage;
        const context = stage.canvas.getContext('2d');
        const shot = () => {
          stage.drawNow();
          return context.getImageData(0, 0, stage.canvas.width, stage.canvas.height).data;
        };
        const { zoom, panX, panY } = stage.view;
        stage.setView(zoom, panX + dx, panY + dy);
        const panned = shot();
        // Another zoom and back again: both layers are painted whole at the same view.
        stage.setView(zoom * 2, panX + dx, panY + dy);
        shot();
        stage.setView(zoom, panX + dx, panY + dy);
        const whole = shot();
        let count = 0;
        for (let i = 0; i < whole.length; i += 1) if (panned[i] !== whole[i]) count += 1;
        return count;
      }, [dx, dy]);
      assert.equal(differing, 0, `a pan by (${dx}, ${dy})`);
    }
    // The picture is not blank: stones, rings and the frame are on it.
    const colours = await page.evaluate(() => {
      const stage = window.KVEditorStage;
      stage.fit();
      stage.drawNow();
      const data = stage.canvas.getContext('2d').getImageData(0, 0, stage.canvas.width, stage.canvas.height).data;
      const seen = new Set();
      for (let i = 0; i < data.length; i += 4) seen.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
      return ['#d62828', '#287b91', '#ffffff', '#1d1430', '#ffd43b'].map((hex) => seen.has(parseInt(hex.slice(1), 16)));
    });
    assert.deepEqual(colours, [true, true, true, true, true]);
  });
});

// How many bytes of the canvas, drawn as the stage stands, differ from a whole repaint of both
// layers at the same view: another zoom, at a pan of part of a pixel away, and back again paint
// them whole, whatever the layers take for a change of what they show.
const differsFromWholeRepaint = (page) => page.evaluate(() => {
  const stage = window.KVEditorStage;
  const context = stage.canvas.getContext('2d');
  const shot = () => {
    stage.drawNow();
    return context.getImageData(0, 0, stage.canvas.width, stage.canvas.height).data;
  };
  const drawn = shot();
  const { zoom, panX, panY } = stage.view;
  stage.setView(zoom * 2, panX + 0.37, panY + 0.37);
  shot();
  stage.setView(zoom, panX, panY);
  const whole = shot();
  let count = 0;
  for (let i = 0; i < whole.length; i += 1) if (drawn[i] !== whole[i]) count += 1;
  return count;
});

// Waits for the host to answer an edit the page has sent.
async function edited(page, send) {
  const before = await page.evaluate(() => window.QMSProjectAuthorityG139.status.revision);
  await send();
  await page.waitForFunction((before) => window.QMSProjectAuthorityG139.busy === false &&
    window.QMSProjectAuthorityG139.status.revision !== before, before);
}

// Runs `steps` with the stage drawing only when told, then draws: what they change (a pan and an
// edit, say) is drawn in one frame. A change the page draws at once is drawn before the rest.
async function inOneFrame(page, steps) {
  await page.evaluate(() => {
    window.heldFrames = window.requestAnimationFrame;
    window.requestAnimationFrame = () => 0;
  });
  try {
    await steps();
  } finally {
    await page.evaluate(() => {
      window.requestAnimationFrame = window.heldFrames;
      window.KVEditorStage.drawNow();
    });
  }
}

// Each step changes what a layer shows, or how it is placed, in the frame of a pan by whole device
// pixels: moved pixels must never outlive the view, selection, colours or size they were painted
// for.
const PAN_STEPS = [
  { name: 'pans one after another', run: async (pan) => {
    await pan(1, 0);
    await pan(2, -3);
    await pan(-7, 5);
  } },
  { name: 'a new selection', run: async (pan, page) => {
    await pan(3, 1);
    await inOneFrame(page, async () => {
      await pan(2, 0, false);
      await page.evaluate(() => window.KVEditorStage.select([1, 2, 3, 50, 51, 100]));
    });
  } },
  { name: 'a pan by part of a pixel, then whole ones', run: async (pan) => {
    await pan(0.3, 0.7);
    await pan(1, 1);
    await pan(4, 0);
  } },
  { name: 'a zoom', run: async (pan, page) => {
    await pan(1, 0);
    await page.evaluate(() => {
      const stage = window.KVEditorStage;
      const { zoom, panX, panY, ratio } = stage.view;
      stage.setView(zoom * 1.25, panX + 2 / ratio, panY);
      stage.drawNow();
    });
    await pan(5, 0);
  } },
  { name: 'a colour hidden', run: async (pan, page) => {
    await pan(1, 1);
    await page.selectOption('#kv-stage-layer', '0');
    await inOneFrame(page, async () => {
      await pan(3, 0, false);
      await edited(page, () => page.click('#kv-stage-layer-visibility'));
    });
  } },
  { name: 'a resize', run: async (pan, page) => {
    await pan(1, 0);
    await inOneFrame(page, async () => {
      await pan(2, 0, false);
      await page.setViewportSize({ width: 850, height: 690 });
      await page.waitForFunction(() => window.innerWidth === 850);
    });
  } },
  { name: 'a delete', run: async (pan, page) => {
    await pan(2, 0);
    await page.evaluate(() => window.KVEditorStage.select([53, 67]));
    await inOneFrame(page, async () => {
      await edited(page, () => page.evaluate(() => window.QMSProjectAuthorityG139.deleteSelection()));
      await pan(2, 1, false);
    });
  } },
];

test('pans by whole device pixels with changes of the view show what a whole repaint shows', async () => {
  for (const deviceScaleFactor of [1.5, 2]) {
    await withFixture(async ({ page }) => {
      assert.equal(await page.evaluate(() => window.KVEditorStage.view.ratio), deviceScaleFactor);
      await page.evaluate(() => {
        const stage = window.KVEditorStage;
        stage.select(window.QMSProjectAuthorityG139.project.stones.map((_, i) => i).filter((i) => i % 3 === 0));
        stage.setView(6.5, 40.25, 30.5);
        stage.drawNow();
      });
      // A pan by (dx, dy) device pixels, drawn unless `draw` is false.
      const pan = (dx, dy, draw = true) => page.evaluate(([dx, dy, draw]) => {
        const stage = window.KVEditorStage;
        const { zoom, panX, panY, ratio } = stage.view;
        stage.setView(zoom, panX + dx / ratio, panY + dy / ratio);
        if (draw) stage.drawNow();
      }, [dx, dy, draw]);
      for (const step of PAN_STEPS) {
        await step.run(pan, page);
        assert.equal(await differsFromWholeRepaint(page), 0, `${step.name} at ${deviceScaleFactor} device pixels a pixel`);
      }
    }, { deviceScaleFactor, options: { diameter: 7 } });
  }
});

// The canvas is sized from the stage's box only when that box has changed: the window made smaller
// or larger must still give the canvas the stage's size in device pixels, and keep a fitted design
// fitted in the new size.
test('a resized window gives the canvas the stage\'s new size and keeps the design fitted', async () => {
  const measure = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
    const stage = window.KVEditorStage;
    const box = document.getElementById('kv-stage');
    resolve({ canvas: [stage.canvas.width, stage.canvas.height],
      box: [Math.round(box.clientWidth * stage.view.ratio), Math.round(box.clientHeight * stage.view.ratio)],
      view: [stage.view.width, stage.view.height], stageBox: [box.clientWidth, box.clientHeight],
      // A view still fitted is the one a new fit gives.
      fitted: (() => {
        const { zoom, panX, panY } = stage.view;
        stage.fit();
        const again = stage.view;
        return again.zoom === zoom && again.panX === panX && again.panY === panY;
      })() });
  }))));
  for (const deviceScaleFactor of [1, 2]) {
    await withFixture(async ({ page }) => {
      await page.evaluate(() => window.KVEditorStage.fit());
      const before = await measure(page);
      for (const viewport of [{ width: 700, height: 560 }, { width: 1100, height: 820 }]) {
        await page.setViewportSize(viewport);
        await page.waitForFunction((width) => window.innerWidth === width, viewport.width);
        const shown = await measure(page);
        const name = `${viewport.width} × ${viewport.height} at ${deviceScaleFactor}`;
        assert.notDeepEqual(shown.stageBox, before.stageBox, name);
        assert.deepEqual(shown.canvas, shown.box, name);
        assert.deepEqual(shown.view, shown.stageBox, name);
        assert.equal(shown.fitted, true, name);
      }
    }, { deviceScaleFactor });
  }
});

test('an edit of a few stones shows the stones, marks and selection rings a whole repaint shows', async () => {
  // Stones wider than their pitch, so that a changed stone's square holds its neighbours' rims.
  await withFixture(async ({ page }) => {
    await page.evaluate(() => {
      window.KVEditorStage.setView(6.5, 40.25, 30.5);
      window.KVEditorStage.drawNow();
    });
    // The stones changed are named by index in the list as it stands before each step: the
    // neighbours of a protected stone (every fifth is), the protected one itself, a stone of the
    // hidden colour, one far from the others, the last.
    const STEPS = [
      { name: 'a delete', chosen: [19, 21, 22], run: (session) => session.deleteSelection() },
      { name: 'its undo', run: (session) => session.undo() },
      { name: 'a recolour', chosen: [20, 21, 140], run: (session) => session.recolorSelection('#287b91') },
      { name: 'a protection', chosen: [21, 22], run: (session) => session.toggleRepairProtection() },
      { name: 'a delete of a hidden stone', chosen: [3, 4], run: (session) => session.deleteSelection() },
      { name: 'an undo', run: (session) => session.undo() },
      { name: 'another undo', run: (session) => session.undo() },
      { name: 'a delete of stones far apart', chosen: [31, 181], run: (session) => session.deleteSelection() },
      { name: 'the last stone deleted', chosen: [221], run: (session) => session.deleteSelection() },
    ];
    for (const [index, step] of STEPS.entries()) {
      const before = await page.evaluate(() => window.QMSProjectAuthorityG139.status.revision);
      await page.evaluate((chosen) => {
        if (chosen) window.KVEditorStage.select(chosen);
        window.KVEditorStage.drawNow();
      }, step.chosen ?? null);
      await page.evaluate(`(${step.run.toString()})(window.QMSProjectAuthorityG139)`);
      await page.waitForFunction((before) => window.QMSProjectAuthorityG139.busy === false &&
        window.QMSProjectAuthorityG139.status.revision !== before, before);
      assert.equal(await differsFromWholeRepaint(page), 0, `${step.name} (step ${index + 1})`);
    }
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.project.stones.length), 221);
  }, { options: { diameter: 7 } });
});

// The plain painter, in the page: every pixel of each shape's square in turn, blended a byte at a
// time; the stage's layers composed over the background as the stage composes them.
function plainPicture() {
  const stage = window.KVEditorStage;
  const { project } = window.QMSProjectAuthorityG139;
  const { zoom, panX, panY, ratio } = stage.view;
  const { width, height } = stage.canvas;
  const scale = zoom * ratio;
  const offsetX = panX * ratio;
  const offsetY = panY * ratio;
  const rgbOf = (hex) => ({ r: parseInt(hex.slice(1, 3), 16), g: parseInt(hex.slice(3, 5), 16), b: parseInt(hex.slice(5, 7), 16) });
  const layer = () => new ImageData(width, height);
  function shape(image, x, y, radius, rgb, ringHalf) {
    const { data } = image;
    const ring = ringHalf >= 0;
    const reach = radius + (ring ? ringHalf : 0) + 0.5;
    const inner = ring ? Math.max(0, radius - ringHalf - 0.5) : Math.max(0, radius - 0.5);
    const baseX = Math.floor(offsetX);
    const baseY = Math.floor(offsetY);
    const sx = x * scale + offsetX - baseX;
    const sy = y * scale + offsetY - baseY;
    for (let py = Math.max(0, Math.floor(sy - reach) + baseY); py <= Math.min(height - 1, Math.floor(sy + reach) + baseY); py += 1) {
      for (let px = Math.max(0, Math.floor(sx - reach) + baseX); px <= Math.min(width - 1, Math.floor(sx + reach) + baseX); px += 1) {
        const dx = px - baseX + 0.5 - sx;
        const dy = py - baseY + 0.5 - sy;
        const d2 = dx * dx + dy * dy;
        if (d2 >= reach * reach) continue;
        let cover;
        if (ring) {
          if (d2 < inner * inner) continue;
          cover = ringHalf + 0.5 - Math.abs(Math.sqrt(d2) - radius);
          if (cover <= 0) continue;
        } else {
          cover = d2 < inner * inner ? 1 : reach - Math.sqrt(d2);
        }
        const at = 4 * (py * width + px);
        if (cover >= 1) {
          data.set([rgb.r, rgb.g, rgb.b, 255], at);
          continue;
        }
        const under = data[at + 3] * (1 - cover);
        const alpha = cover * 255 + under;
        const kept = under / alpha;
        const laid = 1 - kept;
        data[at] = (rgb.r * laid + data[at] * kept + 0.5) | 0;
        data[at + 1] = (rgb.g * laid + data[at + 1] * kept + 0.5) | 0;
        data[at + 2] = (rgb.b * laid + data[at + 2] * kept + 0.5) | 0;
        data[at + 3] = (alpha + 0.5) | 0;
      }
    }
  }
  const { diameter, holeExtra, width: frameWidth, height: frameHeight } = project.options;
  const drawn = project.stones.map((stone) => !project.layers[stone.color].hidden);
  const stones = layer();
  // The frame: a band a device pixel wide inside its edges.
  const frame = rgbOf('#8d87a0');
  const [l, t, r, b] = [offsetX, offsetY, frameWidth * scale + offsetX, frameHeight * scale + offsetY].map(Math.round);
  for (let y = Math.max(0, t); y < Math.min(height, b); y += 1) {
    for (let x = Math.max(0, l); x < Math.min(width, r); x += 1) {
      if (y === t || y === b - 1 || x === l || x === r - 1) stones.data.set([frame.r, frame.g, frame.b, 255], 4 * (y * width + x));
    }
  }
  const rim = (diameter / 2) * scale;
  project.layers.forEach((colour, index) => {
    project.stones.forEach((stone, i) => {
      if (stone.color === index && drawn[i]) shape(stones, stone.x, stone.y, rim, rgbOf(colour.color), -1);
    });
  });
  const half = Math.max(0.5 * ratio, 0.12 * rim);
  const edged = half + 0.75 * ratio;
  if (0.55 * rim + edged + 0.5 <= rim) {
    for (const [colour, width] of [['#1d1430', edged], ['#ffd43b', half]]) {
      project.stones.forEach((stone, i) => {
        if (drawn[i] && stone.repairProtected) shape(stones, stone.x, stone.y, 0.55 * rim, rgbOf(colour), width);
      });
    }
  }
  const rings = layer();
  const hole = ((diameter + holeExtra) / 2) * scale;
  const chosen = stage.selection.filter((i) => drawn[i]);
  for (const index of chosen) shape(rings, project.stones[index].x, project.stones[index].y, hole + 2 * ratio, rgbOf('#1d1430'), ratio);
  for (const index of chosen) shape(rings, project.stones[index].x, project.stones[index].y, hole, rgbOf('#ffffff'), ratio);
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d', { alpha: false });
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, width, height);
  for (const image of chosen.length > 0 ? [stones, rings] : [stones]) {
    const held = document.createElement('canvas');
    held.width = width;
    held.height = height;
    held.getContext('2d').putImageData(image, 0, 0);
    context.drawImage(held, 0, 0);
  }
  return context.getImageData(0, 0, width, height).data;
}

test('zoomed out, fitted and zoomed in, with rings over rings, the stones, marks and rings are those of painting each in turn', async () => {
  // Rings and holes wider than the pitch when zoomed out, so that every pixel lies under many rings.
  await withFixture(async ({ page }) => {
    const VIEWS = [
      { name: 'zoomed far out, all selected', zoom: 0.45, pan: [30.5, 40.25], every: 1 },
      { name: 'zoomed out, all selected', zoom: 1.1, pan: [12.3, 7.7], every: 1 },
      { name: 'zoomed out, every third selected', zoom: 1.7, pan: [0.4, 0.6], every: 3 },
      { name: 'fitted, all selected', zoom: null, every: 1 },
      { name: 'zoomed in, every other selected, part off the canvas', zoom: 9.75, pan: [-120.25, -60.5], every: 2 },
      { name: 'none selected', zoom: 3.3, pan: [5, 5], every: 0 },
    ];
    for (const view of VIEWS) {
      const compared = await page.evaluate(`(() => {
        const view = ${JSON.stringify(view)};
        const stage = window.KVEditorStage;
        const stones = window.QMSProjectAuthorityG139.project.stones;
        stage.select(view.every === 0 ? [] : stones.map((_, i) => i).filter((i) => i % view.every === 0).reverse());
        if (view.zoom === null) stage.fit();
        else stage.setView(view.zoom, view.pan[0], view.pan[1]);
        stage.drawNow();
        const shown = stage.canvas.getContext('2d').getImageData(0, 0, stage.canvas.width, stage.canvas.height).data;
        const plain = (${plainPicture.toString()})();
        let differing = 0;
        let ringed = 0;
        for (let i = 0; i < shown.length; i += 4) {
          if (shown[i] !== plain[i] || shown[i + 1] !== plain[i + 1] || shown[i + 2] !== plain[i + 2]) differing += 1;
          if (plain[i] === 0x1d && plain[i + 1] === 0x14 && plain[i + 2] === 0x30) ringed += 1;
        }
        return { differing, ringed };
      })()`);
      assert.equal(compared.differing, 0, view.name);
      assert.equal(compared.ringed > 100, view.every !== 0, `${view.name}: ${compared.ringed} pixels of outer ring`);
    }
  }, { options: { holeExtra: 2 } });
});

// Light and dark (a portrait's) outlines, over holes with a gap between them and over holes whose
// outlines cross, in the fitted view (outlines a few pixels across, sharing pixels with their
// neighbours), zoomed out and in (holes cut by the canvas's edges), small holes and large, on a
// screen of one and of two device pixels a CSS pixel.
const DRAGS = [
  { name: 'light, holes apart, fitted', options: {}, zoom: 1 },
  { name: 'light, holes apart, zoomed out', options: {}, zoom: 0.35 },
  { name: 'dark, holes overlapping, zoomed out', options: { holeExtra: 2 }, source: { type: 'image', data: '', divereraraMI02: { schema: 1 } }, zoom: 0.35 },
  { name: 'light, holes overlapping, zoomed in', options: { holeExtra: 2 }, zoom: 3 },
  { name: 'dark, holes overlapping, fitted', options: { holeExtra: 2 }, source: { type: 'image', data: '', divereraraMI02: { schema: 1 } }, zoom: 1 },
  { name: 'dark, holes apart, zoomed in', options: {}, source: { type: 'image', data: '', divereraraMI02: { schema: 1 } }, zoom: 3 },
  { name: 'light, small holes, zoomed in, some cut by the edges', options: { diameter: 2, holeExtra: 0.2 }, zoom: 1.5 },
  { name: 'light, holes apart, zoomed out, two device pixels a CSS pixel', options: {}, zoom: 0.35, deviceScaleFactor: 2 },
  { name: 'light, holes apart, zoomed in, two device pixels a CSS pixel', options: {}, zoom: 3, deviceScaleFactor: 2 },
];

// Selects every shown stone, zooms the view by `zoom` about its middle, keeps the session's handle of
// the next move gesture as `window.heldMove`, and drags the stone in the middle of the block by
// (13, 9) CSS px in three moves; returns where the press began, on the page.
async function dragShownStones(page, zoom = 1) {
  await page.evaluate((zoom) => {
    const stage = window.KVEditorStage;
    const session = window.QMSProjectAuthorityG139;
    stage.select(session.project.stones.map((_, i) => i).filter((i) => session.project.stones[i].color !== 2));
    stage.zoomBy(zoom, stage.view.width / 2, stage.view.height / 2);
    stage.drawNow();
    const begin = session.beginMove;
    session.beginMove = (...args) => {
      window.heldMove = begin(...args);
      return window.heldMove;
    };
  }, zoom);
  const box = await page.locator('#kv-stage-canvas').boundingBox();
  const from = await page.evaluate(() => {
    const stone = window.QMSProjectAuthorityG139.project.stones[16 * 6 + 8];
    return window.KVEditorStage.toScreen(stone.x, stone.y);
  });
  const start = { x: box.x + from.x, y: box.y + from.y };
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  await page.mouse.move(start.x + 13, start.y + 9, { steps: 3 });
  return start;
}

// The outlines a drag shows where its holes will go are measured against the canvas's own dashed
// stroke of each hole's outline, laid over the picture at rest: a line one CSS pixel wide on the
// hole's rim, dashes 4 CSS pixels on and 3 off from its right-most point clockwise.
test('a drag outlines each dragged hole where it will go, at its size, dashed as a stroke of it is', async () => {
  for (const { name, options, source = null, zoom, deviceScaleFactor = 1 } of DRAGS) {
    await withFixture(async ({ page }) => {
      // More stones than the host previews a move for, none protected so that the host keeps the
      // gesture: the outlines alone follow the pointer.
      await dragShownStones(page, zoom);
      // The page may take the pointer's last moves after the mouse has reported them sent: the
      // outlines are read once they follow the pointer to its end.
      await page.waitForFunction(() => {
        const { zoom } = window.KVEditorStage.view;
        const { active, offset } = window.heldMove;
        return !active || (Math.abs(offset.dx * zoom - 13) < 0.01 && Math.abs(offset.dy * zoom - 9) < 0.01);
      });
      const held = await page.evaluate(() => {
        const stage = window.KVEditorStage;
        stage.drawNow();
        window.dragged = stage.canvas.getContext('2d').getImageData(0, 0, stage.canvas.width, stage.canvas.height).data;
        const { active, offset, selected, preview } = window.heldMove;
        return { active, offset: { ...offset }, selected: [...selected], preview };
      });
      assert.ok(held.active && held.selected.length > 128 && held.preview === null,
        `${name}: ${held.active} ${held.selected.length} ${JSON.stringify(held.preview)}`);
      await page.keyboard.press('Escape');
      await page.mouse.up();
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      const compared = await page.evaluate(({ offset, selected }) => {
        const stage = window.KVEditorStage;
        const { options, stones } = window.QMSProjectAuthorityG139.project;
        stage.drawNow();
        const context = stage.canvas.getContext('2d');
        const { width, height } = stage.canvas;
        const rest = context.getImageData(0, 0, width, height).data;
        const { zoom, panX, panY, ratio } = stage.view;
        const radius = (options.diameter + options.holeExtra) / 2;
        context.setTransform(zoom * ratio, 0, 0, zoom * ratio, panX * ratio, panY * ratio);
        context.lineWidth = 1 / zoom;
        context.setLineDash([4 / zoom, 3 / zoom]);
        context.strokeStyle = stage.background === '#080808' ? '#e6dcff' : '#5a3d9c';
        for (const index of selected) {
          context.beginPath();
          context.arc(stones[index].x + offset.dx, stones[index].y + offset.dy, radius, 0, 2 * Math.PI);
          context.stroke();
        }
        context.setTransform(1, 0, 0, 1, 0, 0);
        context.setLineDash([]);
        const stroked = context.getImageData(0, 0, width, height).data;
        const { dragged } = window;
        // A pixel's ink: how far its most changed channel lies from the picture at rest.
        const ink = (picture, pixel) => Math.max(Math.abs(picture[4 * pixel] - rest[4 * pixel]),
          Math.abs(picture[4 * pixel + 1] - rest[4 * pixel + 1]), Math.abs(picture[4 * pixel + 2] - rest[4 * pixel + 2]));
        // The pixels within a pixel and a half of the line of some dragged hole's rim.
        const rim = radius * zoom * ratio;
        const reach = ratio / 2 + 1.5;
        const near = new Uint8Array(width * height);
        const centres = selected.map((index) => [(stones[index].x + offset.dx) * zoom * ratio + panX * ratio,
          (stones[index].y + offset.dy) * zoom * ratio + panY * ratio]);
        for (const [cx, cy] of centres) {
          for (let y = Math.max(0, Math.floor(cy - rim - reach)); y <= Math.min(height - 1, cy + rim + reach); y += 1) {
            for (let x = Math.max(0, Math.floor(cx - rim - reach)); x <= Math.min(width - 1, cx + rim + reach); x += 1) {
              if (Math.abs(Math.hypot(x + 0.5 - cx, y + 0.5 - cy) - rim) <= reach) near[y * width + x] = 1;
            }
          }
        }
        let stray = 0;
        let inkDragged = 0;
        let inkStroked = 0;
        for (let pixel = 0; pixel < width * height; pixel += 1) {
          const drawn = ink(dragged, pixel);
          if (drawn > 0 && near[pixel] === 0) stray += 1;
          inkDragged += drawn;
          inkStroked += ink(stroked, pixel);
        }
        // How much of a pixel the line covers: the pixel's change from the picture at rest in the
        // channel where the line's colour stands out most from it, as a share of the whole change.
        // Where the line hardly stands out (a dark portrait's light line over a white selection
        // ring), neither picture can tell.
        const line = stage.background === '#080808' ? [0xe6, 0xdc, 0xff] : [0x5a, 0x3d, 0x9c];
        const cover = (picture, pixel) => {
          let channel = 0;
          for (let c = 1; c < 3; c += 1) {
            if (Math.abs(line[c] - rest[4 * pixel + c]) > Math.abs(line[channel] - rest[4 * pixel + channel])) channel = c;
          }
          const whole = line[channel] - rest[4 * pixel + channel];
          return Math.abs(whole) < 64 ? null : (picture[4 * pixel + channel] - rest[4 * pixel + channel]) / whole;
        };
        // Along the middle of each rim wholly on the canvas, every half pixel: inked or not, in the
        // drag's picture and in the strokes'.
        // Inked (a rim between two rows of pixels covers each by half), bare, or (smoothed at the
        // end of a dash, or unknown) neither: only samples both pictures are sure of are compared.
        const kind = (share) => (share === null ? -1 : share >= 0.4 ? 1 : share < 0.12 ? 0 : -1);
        let samples = 0;
        let agreeing = 0;
        let holes = 0;
        const unlike = [];
        centres.forEach(([cx, cy], i) => {
          if (cx - rim - reach < 0 || cy - rim - reach < 0 || cx + rim + reach > width || cy + rim + reach > height) return;
          holes += 1;
          const seen = { dragged: [false, false], stroked: [false, false] };
          const steps = Math.ceil(4 * Math.PI * rim);
          for (let step = 0; step < steps; step += 1) {
            const angle = (2 * Math.PI * step) / steps;
            const pixel = Math.floor(cy + rim * Math.sin(angle)) * width + Math.floor(cx + rim * Math.cos(angle));
            const a = kind(cover(dragged, pixel));
            const b = kind(cover(stroked, pixel));
            if (a >= 0) seen.dragged[a] = true;
            if (b >= 0) seen.stroked[b] = true;
            if (a < 0 || b < 0) continue;
            samples += 1;
            if (a === b) agreeing += 1;
          }
          // A rim of the strokes with dashes and gaps on it shows both in the drag.
          if (seen.dragged.join() !== seen.stroked.join() && unlike.length < 5) unlike.push({ hole: selected[i], ...seen });
        });
        return { stray, inkDragged, inkStroked, holes, agreement: agreeing / samples, unlike };
      }, held);
      // Nothing but the outlines changed, and every hole on the canvas shows dashes and gaps where
      // the strokes do; along the rims the drag's dashes lie where the strokes' lie (96 to 100 % of
      // the samples agree; dashes run the other way round agree on a fifth), and all the outlines
      // carry about the strokes' ink (the width of the line, its colour and the share of dash; the
      // canvas's hairline of a small hole carries up to 13 % less).
      const shown = `${name}: ${JSON.stringify(compared)}`;
      assert.ok(compared.holes > 20, shown);
      assert.equal(compared.stray, 0, shown);
      assert.deepEqual(compared.unlike, [], shown);
      assert.ok(compared.agreement >= 0.9, shown);
      assert.ok(Math.abs(compared.inkDragged - compared.inkStroked) <= 0.15 * compared.inkStroked, shown);
    }, { options, source, deviceScaleFactor, protect: false });
  }
});

// Stones protected from repair may not move: the host refuses the gesture, and its outlines go.
test('a drag of stones that may not move shows no outlines once the host refuses it', async () => {
  await withFixture(async ({ page }) => {
    const start = await dragShownStones(page);
    await page.locator('#kv-status').filter({ hasText: 'Protected or hidden stones cannot be moved' }).waitFor();
    await page.waitForFunction(() => window.heldMove.active === false);
    // Pixels of the canvas, drawn afresh, unlike those of its first drawing here.
    const changed = async () => page.evaluate(() => {
      const stage = window.KVEditorStage;
      stage.drawNow();
      const picture = stage.canvas.getContext('2d').getImageData(0, 0, stage.canvas.width, stage.canvas.height).data;
      if (!window.firstDrawn) {
        window.firstDrawn = picture;
        return 0;
      }
      let differing = 0;
      for (let at = 0; at < picture.length; at += 4) {
        if (picture[at] !== window.firstDrawn[at] || picture[at + 1] !== window.firstDrawn[at + 1] ||
          picture[at + 2] !== window.firstDrawn[at + 2]) differing += 1;
      }
      return differing;
    });
    await changed();
    await page.mouse.move(start.x + 40, start.y + 25, { steps: 3 });
    await page.mouse.up();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    // Held and released, the stones at rest look the same: nothing of the refused drag stayed.
    assert.equal(await changed(), 0);
  });
});

// The stage's box or the screen's pixel ratio can change without the window changing size: a panel
// beside the stage shown or hidden, the stage hidden and shown again, the page put on a screen of
// another pixel ratio. The canvas must come to match the stage in device pixels without an edit.
test('the canvas follows the stage\'s box and the pixel ratio when the window keeps its size', async () => {
  const stageStyle = (page, style) => page.evaluate((given) => Object.assign(document.getElementById('kv-stage').style, given), style);
  const cases = [
    { name: 'narrowed beside a panel', change: (page) => stageStyle(page, { marginRight: '140px' }) },
    { name: 'hidden and shown again', change: async (page) => {
      await stageStyle(page, { display: 'none' });
      await page.waitForFunction(() => document.getElementById('kv-stage').clientWidth === 0);
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      await stageStyle(page, { display: '' });
    } },
    { name: 'put on a screen of twice the pixel ratio', change: async (page) => {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Emulation.setDeviceMetricsOverride', { width: 900, height: 700, deviceScaleFactor: 2, mobile: false });
      await page.waitForFunction(() => window.devicePixelRatio === 2);
    } },
  ];
  for (const { name, change } of cases) {
    await withFixture(async ({ page }) => {
      const before = await page.evaluate(() => window.KVEditorStage.canvas.width);
      await change(page);
      const matches = () => {
        const box = document.getElementById('kv-stage');
        const { width, height } = window.KVEditorStage.canvas;
        return width === Math.round(box.clientWidth * window.devicePixelRatio) &&
          height === Math.round(box.clientHeight * window.devicePixelRatio);
      };
      await page.waitForFunction(matches, null, { timeout: 3000 }).catch(() => undefined);
      const after = await page.evaluate(() => window.KVEditorStage.canvas.width);
      assert.equal(await page.evaluate(matches), true, `${name}: canvas ${before} → ${after}`);
    });
  }
});
