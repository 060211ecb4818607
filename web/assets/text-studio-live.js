// The Text Studio's drawing and its live rhinestone preview: the letters drawn on a canvas (the
// editor, the lettering image that leaves the studio and the preview's source), and one host
// generation of a lettering snapshot through the prepared road with the draft's radial effects.
//
// One generation: the lettering image at 1600 pixels is framed into a source frame of the design
// area (frame inches x 25.4, to three decimals) with the design defaults below overridden by the
// lettering settings; the source goes to the host once as a prepared source owned by a detached
// preview ("text-preview-" and a random UUID), the prepared generation runs on it with the effects,
// and the source is released again.
//
// Global published here:
//   QMSTextStudioLive {
//     fontString(fontId, px), measurer(), drawLetters(context, draft, scale, measure, options),
//     letteringCanvas(draft, side, measure), letteringPNG(draft, side, measure) -> data URL,
//     available(), generate(snapshot, signal) -> preview result, drawPreview(canvas, result, background),
//     previewStatus(result), SIZES, TEXT
//   }
(() => {
  'use strict';

  const root = typeof window !== 'undefined' ? window : globalThis;
  if (Object.prototype.hasOwnProperty.call(root, 'QMSTextStudioLive')) return;

  const TEXT = Object.freeze({
    noHoles: 'No holes fit this lettering. Try smaller stones or a larger frame.',
    unavailable: 'The native lettering preview is not available on this page.',
    cancelled: 'Generation cancelled.',
    ready: 'Rorizedoro preview ready',
    baseHoles: 'base holes',
    effectHoles: 'effect holes',
    bounds: 'Base hole bounds',
  });

  // Nominal stone diameters (mm) of the sizes the Text Studio offers.
  const SIZES = Object.freeze({ SS6: 2.0, SS10: 2.8 });
  const HOLE_ALLOWANCE = 0.2;
  const GAP = 0.6;
  const IMAGE_SIDE = 1600;
  const JOB_BASE = 951000000;
  const MEASURE_PX = 100;

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const draftApi = () => root.QMSTextDraft;

  // ---- Letters on a canvas ------------------------------------------------------------------------

  function fontEntry(id) {
    const api = draftApi();
    return api ? api.font(id) : null;
  }

  function fontString(id, px) {
    const entry = fontEntry(id);
    const weight = entry && Number.isFinite(entry.weight) ? entry.weight : 400;
    const family = entry ? entry.family : 'sans-serif';
    return `${weight} ${px}px "${family}"`;
  }

  // The ink box of one character at a size, in the same units: width, height and the box centre
  // relative to the left end of the baseline. Measured once per font and character at 100 px.
  function measurer(context) {
    const cache = new Map();
    let ctx = context || null;
    return function measure(char, fontId, size) {
      const key = fontId + '\u0000' + char;
      let box = cache.get(key);
      if (box === undefined) {
        if (ctx === null) ctx = document.createElement('canvas').getContext('2d');
        const font = fontString(fontId, MEASURE_PX);
        ctx.font = font;
        const m = ctx.measureText(char);
        const left = Number.isFinite(m.actualBoundingBoxLeft) ? m.actualBoundingBoxLeft : 0;
        const right = Number.isFinite(m.actualBoundingBoxRight) ? m.actualBoundingBoxRight : m.width;
        const ascent = Number.isFinite(m.actualBoundingBoxAscent) ? m.actualBoundingBoxAscent : MEASURE_PX * 0.7;
        const descent = Number.isFinite(m.actualBoundingBoxDescent) ? m.actualBoundingBoxDescent : 0;
        const width = left + right > 0 ? left + right : Math.max(m.width, MEASURE_PX * 0.3);
        const height = ascent + descent > 0 ? ascent + descent : MEASURE_PX * 0.7;
        box = { width: width / MEASURE_PX, height: height / MEASURE_PX, cx: (right - left) / 2 / MEASURE_PX,
          cy: (descent - ascent) / 2 / MEASURE_PX };
        // A face still loading is measured in a fallback face: kept only once the face is there.
        const faces = typeof document !== 'undefined' ? document.fonts : null;
        if (!faces || typeof faces.check !== 'function' || faces.check(font, char)) cache.set(key, box);
      }
      return { width: box.width * size, height: box.height * size, cx: box.cx * size, cy: box.cy * size };
    };
  }

  // Draws the shadow (when on) and the letters of `draft` at `scale` pixels per canvas unit.
  function drawLetters(context, draft, scale, measure, options = {}) {
    const alpha = Number.isFinite(options.alpha) ? options.alpha : 1;
    const passes = draft.shadow ? [[draft.offset, draft.shadowColor], [0, null]] : [[0, null]];
    context.save();
    context.globalAlpha = alpha;
    context.textAlign = 'left';
    context.textBaseline = 'alphabetic';
    const mirrored = draftApi().mirroredLetters(draft);
    for (const [offset, shadowColor] of passes) {
      for (const letter of draft.letters) {
        const char = mirrored.get(letter) ?? letter.char;
        const box = measure(char, letter.font, letter.size);
        context.save();
        context.translate((letter.x + offset) * scale, (letter.y + offset) * scale);
        context.rotate(letter.rotation * Math.PI / 180);
        context.scale(letter.stretch / 100, 1);
        context.font = fontString(letter.font, letter.size * scale);
        context.fillStyle = shadowColor || letter.color;
        context.fillText(char, -box.cx * scale, -box.cy * scale);
        context.restore();
      }
    }
    context.restore();
  }

  // Pixel size of the lettering image whose longer side is `side`, in the frame's proportions.
  function imageSize(draft, side) {
    const w = draft.frameWidthIn;
    const h = draft.frameHeightIn;
    if (w >= h) return { width: side, height: Math.max(1, Math.round(side * h / w)) };
    return { width: Math.max(1, Math.round(side * w / h)), height: side };
  }

  function letteringCanvas(draft, side, measure) {
    const size = imageSize(draft, side);
    const canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext('2d');
    context.clearRect(0, 0, size.width, size.height);
    drawLetters(context, draft, size.width / 1000, measure || measurer());
    return canvas;
  }

  const letteringPNG = (draft, side, measure) => letteringCanvas(draft, side, measure).toDataURL('image/png');

  // ---- The live generation ----------------------------------------------------------------------------

  function available() {
    const host = root.CorvensteadHost;
    return Boolean(host && typeof host.invoke === 'function' && isObject(root.KVSourceFrame) &&
      isObject(root.QMSNativeSourceUpload70Y) && isObject(root.QMSNativePreparedGeneration70Z));
  }

  const mm = (inches) => Math.round(inches * 25.4 * 1000) / 1000;

  function abortError() {
    const error = new Error(TEXT.cancelled);
    error.name = 'AbortError';
    return error;
  }

  let profile = null;
  async function mathProfile() {
    if (profile !== null) return profile;
    const color = root.QMSNativeColor70Z;
    profile = color && typeof color.resolveProfile === 'function' ? await color.resolveProfile()
      : 'rr22-portable-rounded-rgb-research-v1';
    return profile;
  }

  function uuid() {
    const crypto = root.crypto;
    if (crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
    throw new Error('Random identities are not available on this page.');
  }

  let jobCounter = 0;

  // The colour settings the host lays a Text Studio lettering layer with: the colours found in the
  // lettering, matched to stone colours, in one colour or several and in every style. The preview
  // asks for the same, so that it shows the stones the applied layer gets rather than the letters'
  // exact colours. Their pending automatic colours resolve to the automatic mode, as the layer's do:
  // resolved to the mode the analysis finds, letters of one colour would be laid in the stand-in
  // single colour below, which for lettering means no colour chosen.
  const LETTERING_COLORS = JSON.stringify({
    foreground70d: 'artwork', mode: 'auto', maxColors: 8, onlySelected: false,
    allowedIds: ['black', 'purple', 'orange', 'green'], singleColor: '#111111', outlineColor: 'source',
    clusters: [], pendingAuto147: true,
  });
  const letteringColors = () => JSON.parse(LETTERING_COLORS);

  async function generate(snapshot, signal) {
    if (!available()) throw new Error(TEXT.unavailable);
    const stale = () => Boolean(signal && signal.aborted);
    const { draft, settings } = snapshot;
    const upload = root.QMSNativeSourceUpload70Y;
    const prepared = root.QMSNativePreparedGeneration70Z;
    const diameter = SIZES[settings.size];
    const width = mm(draft.frameWidthIn);
    const height = mm(draft.frameHeightIn);
    // The host's template of a new design's settings; the lettering overrides mode, size, diameter,
    // the frame, gap and allowance.
    const options = root.KVSourceFrame.effectiveOptions({ mode: settings.mode, size: settings.size, diameter, width,
      height, gap: GAP, holeExtra: HOLE_ALLOWANCE, ignoreWhite: false, threshold: 255 });
    const image = letteringCanvas(draft, IMAGE_SIDE, snapshot.measure);
    const frame = root.KVSourceFrame.render(image, options);
    const pixels = frame.getContext('2d').getImageData(0, 0, frame.width, frame.height).data;
    const rgba = new Uint8Array(pixels.buffer, pixels.byteOffset, pixels.byteLength);
    const math = await mathProfile();
    if (stale()) throw abortError();

    jobCounter += 1;
    const jobId = JOB_BASE + jobCounter;
    const physical = { width, height, diameter, holeExtra: HOLE_ALLOWANCE, gap: GAP, density: options.density,
      spaceX: options.spaceX, spaceY: options.spaceY };
    const sourceSettings = { threshold: options.threshold, brightness: options.brightness, contrast: options.contrast,
      white: options.white, ignoreWhite: false, invert: options.invert, minFeature: options.minFeature,
      detail: options.detail };
    const request = { schema: 1, jobId, preparation: 'source70y-v1', width: frame.width, height: frame.height,
      rgba: [], physical, settings: sourceSettings, mode: settings.mode, trace: false };
    const { jobId: _job, rgba: _pixels, trace: _trace, ...sourcePolicy } = request;
    const colors = upload.colorRequest({ mathProfile: math, width: frame.width, height: frame.height, physical,
      ignoreWhite: false, white: options.white, settings: letteringColors() });
    const policy = upload.finalPolicy({ resolveDefault: true, defaultMode: 'auto' });
    const owner = 'text-preview-' + uuid();
    const identity = upload.identity({ jobId, projectId: owner, projectRevision: 1, sourceRevision: 1,
      sourceIdentity: owner + ':lettering', framing: { outlineSize: settings.size }, sourcePolicy,
      strategy: prepared.strategyFor(settings.mode) }, colors);
    // A newer revision aborts this one: the host's job is cancelled by its id at once rather than
    // left to run until its answer is dropped.
    const cancel = () => root.CorvensteadHost.invoke('native_filled_cancel', { jobId }).catch(() => {});
    if (signal && typeof signal.addEventListener === 'function') signal.addEventListener('abort', cancel, { once: true });
    const source = await upload.prepare({ request, rgba, identity, colors, policy, isStale: stale });
    const reply = await prepared.generate({ mode: settings.mode, handle: source.handle, identity, width: frame.width,
      height: frame.height, effects: draft.effects, isCurrent: () => !stale() });
    return previewResult(reply, { width, height }, HOLE_ALLOWANCE / 2 + diameter / 2);
  }

  // The reply as the preview shows it: base stones in their palette colours and the effect layers.
  function previewResult(reply, frame, radius) {
    const palette = Array.isArray(reply.palette) ? reply.palette : [];
    const base = [];
    for (const stone of reply.stones) {
      if (!isObject(stone) || !Number.isFinite(stone.x) || !Number.isFinite(stone.y)) continue;
      const color = typeof palette[stone.color] === 'string' ? palette[stone.color] : '#7655c5';
      base.push({ x: stone.x, y: stone.y, r: radius, color });
    }
    if (base.length === 0) throw new Error(TEXT.noHoles);
    const effects = [];
    for (const layer of Array.isArray(reply.effectLayers) ? reply.effectLayers : []) {
      if (!isObject(layer) || !Array.isArray(layer.stones)) continue;
      const stones = layer.stones.filter((s) => isObject(s) && Number.isFinite(s.x) && Number.isFinite(s.y) &&
        Number.isFinite(s.radius)).map((s) => ({ x: s.x, y: s.y, r: s.radius, color: String(s.color) }));
      effects.push({ id: String(layer.id), visible: layer.visible !== false, stones });
    }
    let minX = Infinity; let minY = Infinity; let maxX = -Infinity; let maxY = -Infinity;
    for (const s of base) {
      minX = Math.min(minX, s.x - s.r); maxX = Math.max(maxX, s.x + s.r);
      minY = Math.min(minY, s.y - s.r); maxY = Math.max(maxY, s.y + s.r);
    }
    const effectCount = effects.filter((layer) => layer.visible).reduce((sum, layer) => sum + layer.stones.length, 0);
    return { frame, base, effects, baseCount: base.length, effectCount,
      bounds: { width: maxX - minX, height: maxY - minY } };
  }

  const count = (value) => Number(value).toLocaleString();

  // "Rorizedoro preview ready · N base holes[ · M effect holes]."
  function previewStatus(result) {
    let text = `${TEXT.ready} · ${count(result.baseCount)} ${TEXT.baseHoles}`;
    if (result.effectCount > 0) text += ` · ${count(result.effectCount)} ${TEXT.effectHoles}`;
    return text + '.';
  }

  const boundsText = (result) =>
    `${TEXT.bounds} ${result.bounds.width.toFixed(2)} × ${result.bounds.height.toFixed(2)} mm`;

  // The frame filled with the background, the base stones and the visible effect layers' stones.
  function drawPreview(canvas, result, background, reference) {
    const context = canvas.getContext('2d');
    const margin = 8;
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.clearRect(0, 0, canvas.width, canvas.height);
    if (!result) return;
    const scale = Math.min((canvas.width - 2 * margin) / result.frame.width,
      (canvas.height - 2 * margin) / result.frame.height);
    const ox = (canvas.width - result.frame.width * scale) / 2;
    const oy = (canvas.height - result.frame.height * scale) / 2;
    context.fillStyle = background || '#ffffff';
    context.fillRect(ox, oy, result.frame.width * scale, result.frame.height * scale);
    const disc = (stone) => {
      context.fillStyle = stone.color;
      context.beginPath();
      context.arc(ox + stone.x * scale, oy + stone.y * scale, Math.max(0.5, stone.r * scale), 0, Math.PI * 2);
      context.fill();
    };
    if (Array.isArray(reference)) {
      context.globalAlpha = 0.35;
      reference.forEach(disc);
      context.globalAlpha = 1;
    }
    result.base.forEach(disc);
    for (const layer of result.effects) if (layer.visible) layer.stones.forEach(disc);
  }

  const api = Object.freeze({
    fontString, measurer, drawLetters, imageSize, letteringCanvas, letteringPNG, available, generate, previewResult,
    previewStatus, boundsText, drawPreview, mm, SIZES, TEXT,
  });
  Object.defineProperty(root, 'QMSTextStudioLive', { value: api, enumerable: true });
})();
