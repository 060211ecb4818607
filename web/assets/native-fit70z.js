// The fit driver: whether one text object can be reproduced in stones inside the available text
// rectangle, asked of the host as a short conversation on the lettering bridges' shared pattern.
// "measure" first; a text with issues and a proposed diagnostic canvas is re-rendered on it and
// studied ("projected"); a text with issues otherwise gets its verdict at once ("final"); a clean
// text is generated in the page, the host names the raster pixels it needs ("probes") and the
// page sends exactly those back with the final call. Assessments are cached per lettering
// settings, physical settings and region (colour aside, at most 48), and a hit is recoloured.
//
// Page dependencies, taken where the page has them: type65ValidateSpec(spec), type65Raster(spec,
// options) -> {boxes, and the pixels as canvas, image or {width, height, data}}, type65FontCSS(spec),
// type65Generate(spec, options) (or QMS65.generate) for the stone layout, and the typography
// bridge's measuredGlyphs(spec).
//
// Published (only when the host bridge and the shared pattern exist): QMSNativeFit70Z
// { analyze(spec, options, region, check), cancel(), activeJobs, receipts, counts }; it replaces
// fit67Analyze and QMS67.analyze where the page has them.
(() => {
  'use strict';

  const host = window.CorvensteadHost;
  const shared = window.QMSNativeLetteringBridge;
  if (!host || typeof host.invoke !== 'function' || !shared) return;
  if (Object.prototype.hasOwnProperty.call(window, 'QMSNativeFit70Z')) return;

  const ALGORITHM = 'fit67-assessment-v1';
  const STUDY_ALGORITHM = 'glyph66-study-v1';
  const PAGE_COUNTERS = ['revision', 'type65Revision', 'fit67Revision', 'sourceSelectionSequence'];
  const PHYSICAL_KEYS = ['width', 'height', 'diameter', 'holeExtra', 'gap', 'density', 'spaceX', 'spaceY'];
  const MAX_PIXELS = 3000000;
  const SLICE_PIXELS = 65536;
  const MAX_INDICES = 50000;
  const CACHE_LIMIT = 48;

  const UNAVAILABLE = 'Native fit analysis is unavailable. Existing lettering is retained.';
  const RASTER_LIMITS = 'Native fit diagnostic raster exceeds supported limits';
  const PIXEL_MISMATCH = 'Native fit pixel-address contract mismatch';

  const bridge = shared.create({
    base: 5000000000000,
    timeoutText: 'Native fit assessment timed out; committed layout retained.',
    identityText: 'Native fit assessment identity mismatch',
    pageState: PAGE_COUNTERS,
  });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const nativeBackend = () => isObject(window.QMSNativeFilled70X) && window.QMSNativeFilled70X.backend === 'native';
  const yieldToPage = () => window.KVEditorShell.yieldToPage();
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  function abortError() {
    if (typeof shared.abortError === 'function') return shared.abortError();
    const error = new Error('Generation cancelled.');
    error.name = 'AbortError';
    return error;
  }

  // Insertion order is age: the first key is the oldest entry.
  const cache = new Map();
  const counts = { reuses: 0, generations: 0 };

  // The page state one assessment started from; after every await the caller's own check runs and
  // any change of this state ends the assessment with the generation abort.
  function stamp() {
    const taken = { epoch: bridge.epoch };
    for (const name of PAGE_COUNTERS) taken[name] = window[name];
    taken.fingerprint = typeof window.fit67Fingerprint === 'function' ? window.fit67Fingerprint() : undefined;
    return taken;
  }

  function checker(callerCheck) {
    const taken = stamp();
    return () => {
      if (typeof callerCheck === 'function') callerCheck();
      const current = stamp();
      if (!Object.keys(taken).every((key) => Object.is(taken[key], current[key]))) throw abortError();
    };
  }

  function physicalOf(options) {
    const physical = {};
    for (const key of PHYSICAL_KEYS) physical[key] = isObject(options) ? options[key] : undefined;
    return physical;
  }

  function hostSpec(spec) {
    const angle = (Number(spec.rotation) || 0) * Math.PI / 180;
    return { id: spec.id, text: spec.text, font: spec.font, size: spec.size, x: spec.x, y: spec.y, co: Math.cos(angle), si: Math.sin(angle) };
  }

  function cacheKey(spec, options, region) {
    const physical = PHYSICAL_KEYS.map((key) => (isObject(options) ? options[key] : undefined));
    return `${JSON.stringify({ ...spec, color: '#000000' })}|${JSON.stringify(physical)}|${JSON.stringify(region)}`;
  }

  function remember(key, assessment) {
    cache.delete(key);
    cache.set(key, copy(assessment));
    while (cache.size > CACHE_LIMIT) cache.delete(cache.keys().next().value);
  }

  function recoloured(assessment, color) {
    const result = copy(assessment);
    if (isObject(result.spec)) result.spec.color = color;
    if (isObject(result.generated)) result.generated.hex = color;
    return result;
  }

  async function loadFont(spec) {
    const render = window.QMSLetteringRender;
    if (!isObject(render) || typeof render.loadFont !== 'function' || typeof window.type65FontCSS !== 'function') return;
    await render.loadFont(spec);
  }

  // The raster's RGBA pixels as {width, height, data}.
  function pixelsOf(raster) {
    if (!isObject(raster)) return { width: 0, height: 0, data: [] };
    const canvas = raster.canvas;
    if (isObject(canvas) && typeof canvas.getContext === 'function') {
      return canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    }
    return isObject(raster.image) ? raster.image : raster;
  }

  function rasterise(spec, options) {
    if (typeof window.type65Raster !== 'function') throw new Error(UNAVAILABLE);
    const raster = window.type65Raster(spec, options);
    return { boxes: isObject(raster) && Array.isArray(raster.boxes) ? raster.boxes : [], image: pixelsOf(raster) };
  }

  async function alphaOf(image, check) {
    const pixels = image.width * image.height;
    const alpha = new Array(pixels);
    for (let start = 0; start < pixels; start += SLICE_PIXELS) {
      await yieldToPage();
      check();
      const end = Math.min(pixels, start + SLICE_PIXELS);
      for (let p = start; p < end; p += 1) alpha[p] = image.data[4 * p + 3];
    }
    return alpha;
  }

  function generator() {
    if (typeof window.type65Generate === 'function') return window.type65Generate;
    if (isObject(window.QMS65) && typeof window.QMS65.generate === 'function') return window.QMS65.generate;
    throw new Error(UNAVAILABLE);
  }

  function measuredGlyphs(spec) {
    const typography = window.QMSNativeTypography70Z;
    return isObject(typography) && typeof typography.measuredGlyphs === 'function' ? typography.measuredGlyphs(spec) : [];
  }

  function validIndices(indices, pixels) {
    return Array.isArray(indices) && indices.length <= MAX_INDICES &&
      indices.every((index) => Number.isInteger(index) && index >= 0 && index <= pixels - 1);
  }

  async function ask(request, check) {
    const reply = await bridge.call({
      command: 'native_fit_assess',
      jobId: bridge.nextJobId(),
      request,
      algorithm: ALGORITHM,
      receipt: (answer, elapsedMS) => ({
        operation: request.operation,
        nativeOnly: true,
        elapsedMS,
        size: Array.isArray(request.samples) ? request.samples.length
          : isObject(request.study) && Array.isArray(request.study.alpha) ? request.study.alpha.length : 0,
      }),
    });
    check();
    return reply.result;
  }

  async function fit67Analyze(spec, options, region, callerCheck) {
    if (!nativeBackend()) throw new Error(UNAVAILABLE);
    const check = checker(callerCheck);
    await loadFont(spec);
    check();
    if (typeof window.type65ValidateSpec === 'function') window.type65ValidateSpec(spec);
    const first = rasterise(spec, options);
    const base = {
      schema: 1,
      algorithm: ALGORITHM,
      operation: 'measure',
      physical: physicalOf(options),
      region,
      spec: hostSpec(spec),
      originalSpec: spec,
      boxes: first.boxes,
    };
    const measured = await ask(base, check);
    const key = cacheKey(spec, options, region);
    if (cache.has(key)) {
      counts.reuses += 1;
      return recoloured(cache.get(key), spec.color);
    }

    let assessment;
    const diagnostic = isObject(measured) ? measured.diagnostic : undefined;
    const issues = isObject(measured) && isObject(measured.measured) ? measured.measured.issues : undefined;
    if (isObject(diagnostic)) {
      const diagnosticOptions = { ...options, ...diagnostic.options };
      const diagnosticSpec = { ...spec, ...diagnostic.spec };
      const { image } = rasterise(diagnosticSpec, diagnosticOptions);
      if (!(image.width * image.height <= MAX_PIXELS)) throw new Error(RASTER_LIMITS);
      const alpha = await alphaOf(image, check);
      assessment = await ask({
        ...base,
        operation: 'projected',
        study: {
          schema: 1,
          algorithm: STUDY_ALGORITHM,
          width: image.width,
          height: image.height,
          alpha,
          physical: physicalOf(diagnosticOptions),
          baseline: [],
        },
        projectedSpec: hostSpec(diagnosticSpec),
        glyphs: measuredGlyphs(diagnosticSpec),
      }, check);
    } else if (Array.isArray(issues) && issues.length > 0) {
      assessment = await ask({ ...base, operation: 'final' }, check);
    } else {
      counts.generations += 1;
      let generated;
      try {
        generated = await generator()(spec, options);
      } catch (failure) {
        if (isObject(failure) && failure.name === 'AbortError') throw failure;
        check();
        const message = isObject(failure) && typeof failure.message === 'string' ? failure.message : String(failure);
        assessment = await ask({ ...base, operation: 'final', error: message }, check);
      }
      if (assessment === undefined) {
        check();
        const { image } = rasterise(spec, options);
        const sized = { ...base, generated, width: image.width, height: image.height };
        const probes = await ask({ ...sized, operation: 'probes' }, check);
        const indices = isObject(probes) ? probes.indices : undefined;
        if (!validIndices(indices, image.width * image.height)) throw new Error(PIXEL_MISMATCH);
        const samples = indices.map((index) => [index, image.data[4 * index + 3]]);
        assessment = await ask({ ...sized, operation: 'final', samples }, check);
      }
    }
    check();
    remember(key, assessment);
    return assessment;
  }

  if (typeof window.fit67Analyze === 'function') window.fit67Analyze = fit67Analyze;
  if (isObject(window.QMS67) && typeof window.QMS67.analyze === 'function' && !Object.isFrozen(window.QMS67)) {
    window.QMS67.analyze = fit67Analyze;
  }

  Object.defineProperty(window, 'QMSNativeFit70Z', {
    value: Object.freeze({
      analyze: fit67Analyze,
      cancel: bridge.cancel,
      get activeJobs() { return bridge.activeJobs; },
      get receipts() { return bridge.receipts; },
      get counts() { return { ...counts }; },
    }),
    enumerable: true,
  });
})();
