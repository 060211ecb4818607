// The page's lettering fonts, renderer and measurer on START.html against the browser test host: the
// twelve fonts load from the page's own assets and draw, the canvas font text names each font's own
// family, the raster covers the design frame at the host's scale with the lines where the host puts
// them, the glyphs are measured by code point, and the page's own letter spacing agrees with the
// canvas's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { host, openEditor, usePageHost } from './page-harness.mjs';

usePageHost();

const IDS = ['sans', 'sansbold', 'lora', 'lorabold', 'cormorantgaramond', 'cinzel', 'breeserif', 'barlowcondensed',
  'bebasneue', 'dancingscript', 'pacifico', 'greatvibes'];
const PLAN = Object.freeze({ text: 'AB\nC', font: 'sans', size: 20, x: 127, y: 127, rotation: 0, align: 'center', spacing: 0 });
const FRAME = Object.freeze({ width: 254, height: 254 });

async function withPage(body) {
  const editor = await openEditor();
  try {
    await body(editor.page);
    const { pageErrors, consoleErrors, failedAssets, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, failedAssets, violations },
      { pageErrors: [], consoleErrors: [], failedAssets: [], violations: [] });
  } finally {
    await editor.context.close();
  }
}

test('the twelve fonts load from the page assets and draw; the font text is the entry\'s weight and family', async () => {
  await withPage(async (page) => {
    const fonts = await page.evaluate(async () => Promise.all(window.QMS65Fonts.map(async (font) => {
      const css = window.type65FontCSS({ font: font.id, size: 20 });
      const loaded = await document.fonts.load(css, 'A');
      const context = document.createElement('canvas').getContext('2d');
      context.font = css;
      return { id: font.id, family: font.family, weight: font.weight ?? null, css, loaded: loaded.length,
        width: context.measureText('A').width, points: font.codePoints.length, label: typeof font.label };
    })));
    assert.deepEqual(fonts.map((font) => font.id), IDS);
    assert.equal(new Set(fonts.map((font) => font.family)).size, 12, 'one family per font');
    for (const font of fonts) {
      assert.equal(font.loaded, 1, `${font.id} loads its one face`);
      assert.ok(font.width > 0, `${font.id} draws A`);
      assert.ok(font.points > 200, `${font.id} carries its code points`);
      assert.equal(font.label, 'string');
      assert.equal(font.weight, font.id === 'sansbold' || font.id === 'lorabold' ? 700 : null, font.id);
    }
    const bold = fonts.find((font) => font.id === 'sansbold');
    assert.equal(bold.css, `700 20px "${bold.family}"`);
    const plain = fonts.find((font) => font.id === 'lora');
    assert.equal(plain.css, `400 20px "${plain.family}"`);
  });
  const served = await fetch(host.base + 'assets/fonts65/breeserif.otf');
  assert.equal(served.status, 200);
  assert.equal(served.headers.get('content-type'), 'font/otf');
});

// Renders `spec` over `frame` in the page once its font has loaded: the raster's size, its boxes,
// the ink's bounding box in pixels, whether the border holds any ink, and the measured glyphs.
function render(page, spec, frame) {
  return page.evaluate(async ({ spec, frame }) => {
    await document.fonts.load(window.type65FontCSS(spec), spec.text);
    const raster = window.type65Raster(spec, frame);
    const { width, height } = raster;
    const data = raster.canvas.getContext('2d').getImageData(0, 0, width, height).data;
    let minX = Infinity; let minY = Infinity; let maxX = -Infinity; let maxY = -Infinity; let border = 0;
    for (let y = 0; y < height; y += 1) {
      for (let x = 0; x < width; x += 1) {
        const alpha = data[4 * (x + y * width) + 3];
        if (alpha === 0) continue;
        minX = Math.min(minX, x); maxX = Math.max(maxX, x); minY = Math.min(minY, y); maxY = Math.max(maxY, y);
        if (x === 0 || y === 0 || x === width - 1 || y === height - 1) border += 1;
      }
    }
    // The lines' own ascents, measured apart from the renderer (at 100 times the size: the canvas
    // gives ink extents in whole pixels).
    const context = document.createElement('canvas').getContext('2d');
    context.font = window.type65FontCSS({ ...spec, size: spec.size * 100 });
    context.textBaseline = 'middle';
    const ascents = spec.text.split('\n').map((line) => context.measureText(line).actualBoundingBoxAscent / 100);
    return { width, height, scale: raster.scale, boxes: raster.boxes, ink: { minX, minY, maxX, maxY }, border, ascents,
      glyphs: window.type65Glyphs(spec) };
  }, { spec, frame });
}

test('the raster covers the frame at the host scale; lines sit 1.3 em apart; glyphs count code points', async () => {
  await withPage(async (page) => {
    const result = await render(page, PLAN, FRAME);
    assert.deepEqual([result.width, result.height, result.scale], [1524, 1524, 6]);
    assert.deepEqual(result.boxes.map((box) => box.text), ['AB', 'C']);
    assert.deepEqual(result.boxes.map((box) => Object.keys(box)), Array(2).fill(['text', 'width', 'inkHeight', 'left',
      'right', 'top', 'bottom']));
    result.boxes.forEach((box, i) => {
      const middle = i === 0 ? -13 : 13;
      assert.ok(Math.abs(box.top + result.ascents[i] - middle) < 0.07, `line ${i + 1} middle`);
      assert.ok(Math.abs(box.bottom - box.top - box.inkHeight) < 1e-9);
      // Centred: the ink straddles the anchor.
      assert.ok(box.left < 0 && box.right > 0 && box.width > 0);
    });
    assert.deepEqual(result.glyphs.map((glyph) => [glyph.char, glyph.line, glyph.index]), [['A', 1, 1], ['B', 1, 2], ['C', 2, 1]]);
    assert.equal(result.border, 0, 'the border pixels are transparent');
    assert.ok(result.ink.minX > 600 && result.ink.maxX < 924, 'the ink lies around the anchor');

    const spaced = await render(page, { ...PLAN, text: 'A B' }, FRAME);
    assert.deepEqual(spaced.glyphs.map((glyph) => [glyph.char, glyph.index]), [['A', 1], ['B', 3]]);
    // The glyph after the blank starts where "A " ends.
    const [a, b] = spaced.glyphs;
    assert.ok(b.box.left > a.box.right);
  });
});

test('turned by 90 degrees, the ink fills the turned line boxes to within a pixel', async () => {
  await withPage(async (page) => {
    const spec = { ...PLAN, rotation: 90, x: 100, y: 120 };
    const result = await render(page, spec, FRAME);
    const corners = result.boxes.flatMap((box) => [[box.left, box.top], [box.right, box.top], [box.left, box.bottom],
      [box.right, box.bottom]]).map(([u, v]) => [(spec.x - v) * result.scale, (spec.y + u) * result.scale]);
    const xs = corners.map(([x]) => x);
    const ys = corners.map(([, y]) => y);
    const near = (pixel, edge) => Math.abs(pixel - edge) <= 1;
    assert.ok(near(result.ink.minX, Math.min(...xs)), `left ${result.ink.minX} ${Math.min(...xs)}`);
    assert.ok(near(result.ink.maxX + 1, Math.max(...xs)), `right ${result.ink.maxX} ${Math.max(...xs)}`);
    assert.ok(near(result.ink.minY, Math.min(...ys)), `top ${result.ink.minY} ${Math.min(...ys)}`);
    assert.ok(near(result.ink.maxY + 1, Math.max(...ys)), `bottom ${result.ink.maxY} ${Math.max(...ys)}`);
  });
});

test('without the canvas letter spacing the page spaces the characters itself, and the boxes agree', async () => {
  const spec = { ...PLAN, text: 'AVA W', spacing: 1.5, align: 'right' };
  let native;
  await withPage(async (page) => { native = await render(page, spec, FRAME); });
  await withPage(async (page) => {
    await page.evaluate(() => {
      for (const prototype of [CanvasRenderingContext2D.prototype, OffscreenCanvasRenderingContext2D.prototype]) {
        delete prototype.letterSpacing;
      }
    });
    assert.equal(await page.evaluate(() => 'letterSpacing' in document.createElement('canvas').getContext('2d')), false);
    const manual = await render(page, spec, FRAME);
    const close = (a, b) => Math.abs(a - b) < 0.05;
    assert.ok(close(manual.boxes[0].width, native.boxes[0].width), `${manual.boxes[0].width} ${native.boxes[0].width}`);
    assert.deepEqual(manual.glyphs.map((glyph) => glyph.index), native.glyphs.map((glyph) => glyph.index));
    manual.glyphs.forEach((glyph, i) => assert.ok(close(glyph.box.left, native.glyphs[i].box.left), glyph.char));
    // The page's ink reaches as far as the canvas's, a pixel either way.
    assert.ok(Math.abs(manual.ink.minX - native.ink.minX) <= 2 && Math.abs(manual.ink.maxX - native.ink.maxX) <= 2);
  });
});
