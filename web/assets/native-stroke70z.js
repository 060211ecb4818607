// The Stroke-Following bridge: sends the ink mask of thin lettering or line art with the layout's
// physical settings to the host, which lays single stones along the centre lines of the strokes
// (native_stroke_generate), on the lettering bridges' shared pattern. The reply is the engine's own
// object (no envelope) with the job id written into it.
//
// Published (only when the host bridge and the shared pattern exist): QMSNativeStroke70Z
// { compute(mask, w, h, o), cancel(), offered(o, inkShare), inkShare(image), proposal(reply),
//   previewMessage(currentCount, reply), PREVIEW_WARNING, activeJobs, receipts }.
// compute resolves with the whole reply; offered, inkShare, proposal and previewMessage are pure and
// serve the layout strategy preview that offers Stroke-Following.
(() => {
  'use strict';

  const host = window.CorvensteadHost;
  const shared = window.QMSNativeLetteringBridge;
  if (!host || typeof host.invoke !== 'function' || !shared) return;
  if (Object.prototype.hasOwnProperty.call(window, 'QMSNativeStroke70Z')) return;

  const ALGORITHM = '70f-center-only-four-phase+70g-v1';
  const DEFAULT_DETAIL = 65;
  const PHYSICAL_KEYS = ['width', 'height', 'diameter', 'holeExtra', 'gap', 'density', 'spaceX', 'spaceY'];
  // The sizes Stroke-Following is offered for, each at its one diameter (mm).
  const OFFERED_SIZES = Object.freeze({ SS6: 2, SS10: 2.8, SS16: 4, SS20: 4.8 });
  const MAX_INK_SHARE = 0.15;
  const INK_ALPHA = 200;
  const PREVIEW_WARNING =
    'Experimental Stroke-Following: cutting holes may extend beyond source ink; inspect dots, joins and stroke weight.';

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

  // Ids count up from the page clock in milliseconds × 1000.
  const bridge = shared.create({
    base: Date.now() * 1000 - 1,
    timeoutText: 'Native Stroke-Following timed out; existing layout retained.',
    identityText: 'Native Stroke result identity mismatch; layout retained.',
    pageState: ['revision', 'sourceSelectionSequence'],
    snapshot: true,
    envelope: false,
  });

  // The eight normalised numbers: the page's spacing normalisation when it is there, else the
  // options' own keys (no axis spacing when the options name none).
  function physicalOf(o) {
    const spacing = window.QMSSpacing;
    const source = isObject(spacing) && typeof spacing.normalize === 'function' ? spacing.normalize(o) : o;
    const physical = {};
    for (const key of PHYSICAL_KEYS) {
      const value = isObject(source) ? source[key] : undefined;
      physical[key] = value === undefined && (key === 'spaceX' || key === 'spaceY') ? 0 : value;
    }
    return physical;
  }

  async function compute(mask, w, h, o) {
    const options = isObject(o) ? o : {};
    const jobId = bridge.nextJobId();
    const bytes = Array.from(mask);
    const request = {
      schema: 1,
      algorithm: ALGORITHM,
      width: w,
      height: h,
      mask: bytes,
      size: options.size,
      detail: options.detail === undefined || options.detail === null ? DEFAULT_DETAIL : options.detail,
      physical: physicalOf(options),
    };
    return bridge.call({
      command: 'native_stroke_generate',
      jobId,
      request,
      algorithm: ALGORITHM,
      check: (reply) => Array.isArray(reply.points),
      receipt: (reply, elapsedMS) => ({
        jobId,
        algorithm: reply.algorithm,
        points: reply.points.length,
        nativeMS: reply.nativeMs,
        totalMS: elapsedMS,
        nativeOnly: true,
        maskBytes: bytes.length,
      }),
    });
  }

  // The share of pixels whose alpha is above 200 ({width, height, data} of RGBA bytes).
  function inkShare(image) {
    const { width, height, data } = image;
    const pixels = width * height;
    if (!(pixels > 0)) return 0;
    let ink = 0;
    for (let i = 3; i < 4 * pixels; i += 4) if (data[i] > INK_ALPHA) ink += 1;
    return ink / pixels;
  }

  // Offered for single-colour image projects at one of the four sizes, density 100, no axis
  // spacing, with ink on more than none and at most 15% of the processed image.
  function offered(o, share) {
    if (!isObject(o)) return false;
    const colors = Array.isArray(o.colors) ? o.colors.length : o.colors;
    return o.kind === 'image' && colors === 1 &&
      Object.prototype.hasOwnProperty.call(OFFERED_SIZES, o.size) && o.diameter === OFFERED_SIZES[o.size] &&
      o.density === 100 && (o.spaceX === undefined || o.spaceX === 0) && (o.spaceY === undefined || o.spaceY === 0) &&
      share > 0 && share <= MAX_INK_SHARE;
  }

  // What the strategy preview keeps with the proposed stones.
  function proposal(reply) {
    const metrics = isObject(reply.metrics) ? reply.metrics : {};
    return {
      points: reply.points,
      estimatedHoleSamplesOutsideOriginal: metrics.estimatedHoleSamplesOutsideOriginal,
      diagnostic: reply.diagnostic,
      dots: reply.dots,
      warning: PREVIEW_WARNING,
    };
  }

  function previewMessage(currentCount, reply) {
    const metrics = isObject(reply.metrics) ? reply.metrics : {};
    const outside = Math.round(Number(metrics.estimatedHoleSamplesOutsideOriginal) * 100);
    return `Current stones: ${currentCount}. Proposed stones: ${reply.points.length}. ` +
      'Estimated hole samples outside source ink before detached-dot additions: ' + outside +
      '%. Thin strokes may become heavier.';
  }

  Object.defineProperty(window, 'QMSNativeStroke70Z', {
    value: Object.freeze({
      compute,
      cancel: bridge.cancel,
      offered,
      inkShare,
      proposal,
      previewMessage,
      PREVIEW_WARNING,
      get activeJobs() { return bridge.activeJobs; },
      get receipts() { return bridge.receipts; },
    }),
    enumerable: true,
  });
})();
