// The typography bridge: the page's "glyph66" lettering studied and refined by the host. It measures
// the glyphs of a lettering spec with the canvas text API, turns the page's RGBA raster into an
// alpha list in slices (yielding to the page between them), sends the glyph study or the typography
// refinement as a host job on the lettering bridges' shared pattern, and guards both against stale
// page state, cancels and time-outs.
//
// It takes over the page's geometry task of type "glyph66" and its `type66Improve` only while the
// filled-generation backend is the native one, and only where the page provides those hooks; other
// calls go to the page's own functions unchanged.
//
// Published (only when the host bridge and the shared pattern exist): QMSNativeTypography70Z
// { cancel(), measuredGlyphs(spec), receipts, activeJobs }.
(() => {
  'use strict';

  const host = window.CorvensteadHost;
  const shared = window.QMSNativeLetteringBridge;
  if (!host || typeof host.invoke !== 'function' || !shared) return;
  if (Object.prototype.hasOwnProperty.call(window, 'QMSNativeTypography70Z')) return;

  const STUDY_ALGORITHM = 'glyph66-study-v1';
  const REFINE_ALGORITHM = 'typography66-refinement-v1';
  const RASTER_TEXT = 'Invalid bounded native typography raster';
  const MAX_PIXELS = 3000000;
  const SLICE_PIXELS = 65536;
  const PAGE_STATE = ['revision', 'type65Revision', 'fit67Revision', 'sourceSelectionSequence'];
  const PHYSICAL_KEYS = ['width', 'height', 'diameter', 'holeExtra', 'gap', 'density', 'spaceX', 'spaceY'];

  const bridge = shared.create({
    base: 4000000000000,
    timeoutText: 'Native typography timed out; existing layout retained.',
    identityText: 'Native typography result identity mismatch',
    pageState: PAGE_STATE,
    snapshot: true,
  });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());
  const yieldToPage = () => window.KVEditorShell.yieldToPage();

  // The page's state as the job saw it when it started; any change ends the job with the abort.
  function stamp() {
    const taken = { epoch: bridge.epoch };
    for (const name of PAGE_STATE) taken[name] = window[name];
    taken.snapshot = typeof window.snapshot === 'function' ? JSON.stringify(window.snapshot()) : null;
    return taken;
  }

  function staleness(taken) {
    return () => {
      const current = stamp();
      if (!Object.keys(taken).every((key) => Object.is(taken[key], current[key]))) throw shared.abortError();
    };
  }

  // The glyphs come from the page's one lettering measurer (the renderer's), so that the study and
  // the refinement see the same boxes as every other lettering request.
  function measuredGlyphs(spec) {
    if (typeof window.type65Glyphs !== 'function') throw new Error(RASTER_TEXT);
    return window.type65Glyphs(spec);
  }

  function checkedRaster(image, w, h) {
    const data = isObject(image) && image.data !== undefined ? image.data : image;
    const fine = Number.isInteger(w) && Number.isInteger(h) && w >= 2 && h >= 2 && w * h <= MAX_PIXELS &&
      data !== null && data !== undefined && typeof data.length === 'number' && data.length === w * h * 4;
    if (!fine) throw new Error(RASTER_TEXT);
    return data;
  }

  async function alphaOf(data, pixels, check) {
    const alpha = new Array(pixels);
    for (let start = 0; start < pixels; start += SLICE_PIXELS) {
      await yieldToPage();
      check();
      const end = Math.min(pixels, start + SLICE_PIXELS);
      for (let p = start; p < end; p += 1) alpha[p] = data[4 * p + 3];
    }
    return alpha;
  }

  const points = (list) => (Array.isArray(list) ? list.map((point) => ({ x: point.x, y: point.y })) : []);

  async function run(operation, image, w, h, o, baseline, spec) {
    const jobId = bridge.nextJobId();
    const started = now();
    const epoch = bridge.epoch;
    const check = staleness(stamp());
    try {
      check();
      const data = checkedRaster(image, w, h);
      const alpha = await alphaOf(data, w * h, check);
      const options = isObject(o) ? o : {};
      const physical = {};
      for (const key of PHYSICAL_KEYS) physical[key] = options[key];
      const study = { schema: 1, algorithm: STUDY_ALGORITHM, width: w, height: h, alpha, physical, baseline };
      let command = 'native_glyph_study';
      let algorithm = STUDY_ALGORITHM;
      let request = study;
      if (operation === 'refine') {
        const angle = (Number(spec.rotation) || 0) * Math.PI / 180;
        command = 'native_typography_refine';
        algorithm = REFINE_ALGORITHM;
        request = {
          schema: 1,
          algorithm,
          study,
          spec: { id: spec.id, text: spec.text, font: spec.font, size: spec.size, x: spec.x, y: spec.y, co: Math.cos(angle), si: Math.sin(angle) },
          glyphs: measuredGlyphs(spec),
        };
      }
      check();
      const reply = await bridge.call({
        command,
        jobId,
        request,
        algorithm,
        receipt: (answer) => ({
          jobId,
          operation,
          algorithm,
          nativeOnly: true,
          totalMS: now() - started,
          points: isObject(answer.result) && Array.isArray(answer.result.points) ? answer.result.points.length : 0,
        }),
      });
      return reply.result;
    } catch (failure) {
      if (bridge.epoch !== epoch) throw shared.abortError();
      throw failure instanceof Error ? failure : new Error(String(failure));
    }
  }

  const nativeBackend = () => isObject(window.QMSNativeFilled70X) && window.QMSNativeFilled70X.backend === 'native';

  const pageTask = window.geometryTask;
  if (typeof pageTask === 'function') {
    window.geometryTask = function geometryTask(type, image, w, h, o, ...rest) {
      if (type !== 'glyph66' || !nativeBackend()) return pageTask.call(this, type, image, w, h, o, ...rest);
      return run('study', image, w, h, o, points(isObject(o) ? o.baseline66 : undefined));
    };
  }

  const pageImprove = window.type66Improve;
  if (typeof pageImprove === 'function') {
    window.type66Improve = async function type66Improve(result, image, w, h, spec, o, ...rest) {
      if (!nativeBackend()) return pageImprove.call(this, result, image, w, h, spec, o, ...rest);
      const refined = await run('refine', image, w, h, o, points(result.stones), spec);
      if (!isObject(window.type66Audit)) window.type66Audit = {};
      window.type66Audit[spec.id] = refined.audit;
      result.audit66 = refined.audit;
      if (refined.refusal !== null && refined.refusal !== undefined) throw new Error(refined.refusal);
      result.stones = refined.points;
      return refined.audit;
    };
  }

  Object.defineProperty(window, 'QMSNativeTypography70Z', {
    value: Object.freeze({
      cancel: bridge.cancel,
      measuredGlyphs,
      get receipts() { return bridge.receipts; },
      get activeJobs() { return bridge.activeJobs; },
    }),
    enumerable: true,
  });
})();
