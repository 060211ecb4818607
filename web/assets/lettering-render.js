// The page's lettering renderer and measurer: lettering drawn and measured with the canvas text API in
// design millimetres, the way the host reads it back.
//
// Geometry: the canvas covers the design frame at s = min(6, 1600 / max(width, height)) pixels a
// millimetre (⌈width × s⌉ × ⌈height × s⌉ pixels); the lettering's own axes start at its anchor (x, y)
// and turn by its rotation in degrees; line i of n has its middle at v = (i − (n − 1) / 2) × size ×
// 1.3, with the text baseline "middle" and the lettering's alignment. Ink is opaque black on a
// transparent canvas: the host reads the ink, the colour comes from the lettering's own setting.
//
// Letter spacing: the canvas's own `letterSpacing` where it has one. Without it, and with a spacing
// other than 0, the renderer and the measurer both place the characters one by one and add the
// spacing after each, so that the raster and the measured boxes still agree.
//
// Published (unless the page already has them): type65FontCSS(spec), type65Raster(spec, options) →
// { canvas, width, height, scale, boxes }, type65Glyphs(spec) → the measured glyphs, and
// QMSLetteringRender { rasterSize(options), lettersSpacedByCanvas(), lineMiddle(i, n, size), loadFont(spec) }.
(() => {
  'use strict';

  if (Object.prototype.hasOwnProperty.call(window, 'QMSLetteringRender')) return;

  const MAX_SCALE = 6;
  const LONG_SIDE_PIXELS = 1600;
  const LINE_PITCH = 1.3;
  const MEASURE_UNIT = 16;
  const BLANK = /^\s$/u;

  const number = (value, fallback = 0) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);

  function fontEntry(id) {
    const fonts = Array.isArray(window.QMS65Fonts) ? window.QMS65Fonts : [];
    return fonts.find((font) => font.id === id) || null;
  }

  // The canvas font text of a lettering spec: the weight (400 when the font has none), the size in
  // pixels and the font's family in double quotes.
  function fontCSS(spec) {
    const font = fontEntry(spec.font);
    const weight = font !== null && Number.isFinite(font.weight) ? font.weight : 400;
    const family = font !== null ? font.family : String(spec.font);
    return `${weight} ${spec.size}px "${family}"`;
  }

  function rasterSize(options) {
    const width = number(options.width);
    const height = number(options.height);
    const scale = Math.min(MAX_SCALE, LONG_SIDE_PIXELS / Math.max(width, height));
    return { scale, width: Math.max(0, Math.ceil(width * scale)), height: Math.max(0, Math.ceil(height * scale)) };
  }

  const lineMiddle = (i, n, size) => (i - (n - 1) / 2) * size * LINE_PITCH;

  function makeCanvas(width, height) {
    if (typeof window.offscreen === 'function') return window.offscreen(width, height);
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    return canvas;
  }

  let spacingSupport = null;
  // Whether this canvas applies letter spacing itself (said once by the desktop smoke test).
  function lettersSpacedByCanvas() {
    if (spacingSupport === null) spacingSupport = 'letterSpacing' in makeCanvas(2, 2).getContext('2d');
    return spacingSupport;
  }

  function scratchContext() {
    const canvas = makeCanvas(2, 2);
    if (canvas.width !== 2) canvas.width = 2;
    if (canvas.height !== 2) canvas.height = 2;
    return canvas.getContext('2d');
  }

  // Sets the lettering's font, the baseline "middle" and, where the canvas has it, the letter spacing on
  // `context`, with every length `unit` times the lettering's; true when the canvas spaces the letters.
  function setFont(context, spec, unit) {
    const css = typeof window.type65FontCSS === 'function' ? window.type65FontCSS : fontCSS;
    context.font = css(unit === 1 ? spec : { ...spec, size: number(spec.size) * unit });
    context.textBaseline = 'middle';
    if (!('letterSpacing' in context)) return false;
    context.letterSpacing = `${number(spec.spacing) * unit}px`;
    return true;
  }

  // A measurer of the lettering's text in millimetres. The canvas reports ink extents in whole pixels of
  // the font size it measures at, so it measures at MEASURE_UNIT times the em size and scales back:
  // at an em of a few millimetres whole pixels would put the boxes up to a millimetre off the ink.
  // `manual`: the characters are spaced by the page.
  function measurer(spec) {
    const context = scratchContext();
    const spacing = number(spec.spacing);
    const manual = !setFont(context, spec, MEASURE_UNIT) && spacing !== 0;
    const measure = (text) => {
      const m = context.measureText(text);
      return { width: m.width / MEASURE_UNIT, left: m.actualBoundingBoxLeft / MEASURE_UNIT,
        right: m.actualBoundingBoxRight / MEASURE_UNIT, ascent: m.actualBoundingBoxAscent / MEASURE_UNIT,
        descent: m.actualBoundingBoxDescent / MEASURE_UNIT };
    };
    // The advance of a run of characters as one string, plus the page's own spacing after each.
    const advance = (text) => measure(text).width + (manual ? spacing * Array.from(text).length : 0);
    return { context, manual, spacing, measure, advance };
  }

  const alignOffset = (align, total) => (align === 'center' ? -total / 2 : align === 'right' ? -total : 0);
  const linesOf = (spec) => String(spec.text ?? '').split('\n');

  // Every visible character of the lettering with its ink box in the lettering's own millimetres: blanks
  // get no record but count in `index` and in the text before the next character.
  function type65Glyphs(spec) {
    const m = measurer(spec);
    const lines = linesOf(spec);
    const size = number(spec.size);
    const glyphs = [];
    lines.forEach((line, i) => {
      const offset = alignOffset(spec.align, m.advance(line));
      const middle = lineMiddle(i, lines.length, size);
      let prefix = '';
      Array.from(line).forEach((char, j) => {
        const left = offset + m.advance(prefix);
        const own = m.measure(char);
        prefix += char;
        if (BLANK.test(char)) return;
        const advance = own.width + (m.manual ? m.spacing : 0);
        const top = middle - own.ascent;
        const bottom = middle + own.descent;
        glyphs.push({ char, line: i + 1, index: j + 1, box: { left, right: left + advance, top, bottom }, advanceMM: advance,
          inkHeightMM: bottom - top });
      });
    });
    return glyphs;
  }

  // One line drawn on `context` at its middle `v`; answers its box. Spaced by the page, each character
  // is drawn where the run before it ends, and the ink edges are those of the characters' own ink.
  function drawLine(context, m, line, v, align) {
    m.context.textAlign = m.manual ? 'left' : align;
    const whole = m.measure(line);
    const width = m.advance(line);
    let left = -whole.left;
    let right = whole.right;
    if (!m.manual) {
      context.textAlign = align;
      context.fillText(line, 0, v);
    } else {
      context.textAlign = 'left';
      const offset = alignOffset(align, width);
      let prefix = '';
      left = Infinity;
      right = -Infinity;
      for (const char of Array.from(line)) {
        const at = offset + m.advance(prefix);
        prefix += char;
        if (BLANK.test(char)) continue;
        const ink = m.measure(char);
        context.fillText(char, at, v);
        left = Math.min(left, at - ink.left);
        right = Math.max(right, at + ink.right);
      }
      if (left === Infinity) {
        left = offset;
        right = offset;
      }
    }
    return { text: line, width, inkHeight: whole.ascent + whole.descent, left, right, top: v - whole.ascent,
      bottom: v + whole.descent };
  }

  // The lettering of `spec` drawn over the design frame of `options`, with its line boxes.
  function type65Raster(spec, options) {
    const size = rasterSize(options);
    const canvas = makeCanvas(size.width, size.height);
    if (canvas.width !== size.width) canvas.width = size.width;
    if (canvas.height !== size.height) canvas.height = size.height;
    const context = canvas.getContext('2d');
    context.clearRect(0, 0, canvas.width, canvas.height);
    context.save();
    context.scale(size.scale, size.scale);
    context.translate(number(spec.x), number(spec.y));
    context.rotate((number(spec.rotation) * Math.PI) / 180);
    setFont(context, spec, 1);
    context.fillStyle = '#000000';
    const m = measurer(spec);
    const lines = linesOf(spec);
    const em = number(spec.size);
    const align = spec.align === 'center' || spec.align === 'right' ? spec.align : 'left';
    const boxes = lines.map((line, i) => drawLine(context, m, line, lineMiddle(i, lines.length, em), align));
    context.restore();
    return { canvas, width: canvas.width, height: canvas.height, scale: size.scale, boxes };
  }

  // The spec's font made ready for its text: the faces loaded for it (none for a family the page
  // declares no face of). A font file that does not load (missing or damaged) would be drawn in a
  // fallback face, which is not the font the lettering names; the browser's own words for it ("A
  // network error occurred.") say nothing of fonts, so the failure names the font. Without a font
  // loading interface there is nothing to wait for.
  async function loadFont(spec) {
    const faces = typeof document !== 'undefined' && document !== null ? document.fonts : undefined;
    if (!faces || typeof faces.load !== 'function') return [];
    const text = String(spec.text ?? '');
    try {
      return await faces.load(window.type65FontCSS(spec), text === '' ? 'A' : text);
    } catch (_) {
      const font = fontEntry(spec.font);
      throw new Error(`Font could not be loaded: ${font !== null ? font.label : String(spec.font)}. Choose another font.`);
    }
  }

  const publish = (name, value) => {
    if (typeof window[name] !== 'function') window[name] = value;
  };
  publish('type65FontCSS', fontCSS);
  publish('type65Raster', type65Raster);
  publish('type65Glyphs', type65Glyphs);
  window.QMSLetteringRender = Object.freeze({ rasterSize, lettersSpacedByCanvas, lineMiddle, loadFont });
})();
